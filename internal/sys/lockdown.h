// Lockdown: every profile's default firewall policy set to block inbound
// and outbound, with a set of allow rules for what the machine's state
// needs (policy/lockdown.h). Firewall policies and rules persist when the
// process dies and across a reboot, so the block holds while no service
// runs. The policies that lockdown replaced are recorded in the registry
// before the first change and put back when lockdown is lifted; the record
// doubles as the mark that lockdown is in force.
//
// Command shapes, besides the rules of policy/lockdown.h (K is the key
// "HKLM\SOFTWARE\Calvestra\IRVO Desktop", one argument; P a policy such
// as blockinbound,allowoutbound):
//
//   reg query K /v LockdownPolicy                         output read; failure: no record
//   reg query HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall\PublicProfile  output read (also
//                                                         DomainProfile, PrivateProfile); failure: no Group Policy
//   netsh advfirewall show domainprofile firewallpolicy   output read (also privateprofile, publicprofile)
//   netsh advfirewall show domainprofile state            output read (also privateprofile, publicprofile)
//   reg add K /v LockdownFirewallState /d domainprofile=S;privateprofile=S;publicprofile=S /f
//   reg add K /v LockdownPolicy /d domainprofile=P;privateprofile=P;publicprofile=P /f
//   netsh advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound
//   netsh advfirewall set domainprofile state on           (each profile that is not on)
//   netsh advfirewall set domainprofile firewallpolicy P  (also privateprofile, publicprofile)
//   reg query K /v LockdownFirewallState                  output read
//   netsh advfirewall set domainprofile state off          (each profile that was off before)
//   reg add K /v LockdownNames /d NAME=A[,A...][;NAME=...] /f  (addresses found anew: control plane, exit)
//   reg query K /v LockdownNames                          output read, when a name cannot be looked up
//   reg delete K /v LockdownFirewallState /f
//   reg delete K /v LockdownNames /f
//   reg delete K /v LockdownPolicy /f
//
// S: on or off. A profile's firewall that is off applies no rule and no
// policy, so lockdown turns it on and records that it was off.
//
// What this relies on in Windows Firewall: with the default outbound policy
// set to block, only traffic that an allow rule matches leaves; a block rule
// wins over any allow rule; replies to an allowed outbound connection come
// back in although inbound is blocked (the firewall is stateful).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "policy/lockdown.h"
#include "sys/listener.h"
#include "sys/resolve.h"

namespace sys {

// The service's choice: lockdown off, or on with the control plane's host
// (a name or an IP address without brackets) and TCP port.
struct LockdownSettings {
  bool on = false;
  std::string controlHost;
  std::string controlPort;
  // How the control plane's name is looked up (tests pass a double).
  LookupFunc lookup = &lookupIPv4Until;
  // Which program listens on the Tor client's SOCKS address, and whether
  // ordinary users may write it (tests pass doubles).
  std::function<base::Result<std::string>(const std::string&, std::uint16_t)> listenerProgram = &programListeningOn;
  std::function<bool(const std::string&)> openToUsers = &writableByOrdinaryUsers;
  // The service's own program, the only one let through to the control
  // plane (none: any program).
  std::string program = ownProgram();
};

class Lockdown {
 public:
  explicit Lockdown(LockdownSettings settings) : s_(std::move(settings)) {}

  bool on() const { return s_.on; }
  const LockdownSettings& settings() const { return s_; }

  // Whether lockdown is in force from an earlier run: its record is there.
  bool inForce(const base::Context& ctx);
  // Whether this process knows lockdown to be in force (it recorded it, or
  // inForce found the record), without asking the registry. Thread-safe.
  bool known() const { return recorded_.load(); }

  // Records the replaced policies unless a record exists, blocks every
  // profile, then replaces every lockdown rule by those of the opening,
  // the new ones in place before the old ones go.
  // A failure leaves the machine as blocked as it got.
  base::Result<void> hold(const base::Context& ctx, const policy::LockdownOpening& opening);

  // What reaching the control plane needs: its addresses and port. Empty
  // when it has no host or no address is known.
  policy::LockdownOpening controlPlane(const base::Context& ctx);

  // The control plane's addresses while lockdown holds (addressesOf its
  // host, or the host itself when it is an address).
  std::vector<std::string> controlAddresses(const base::Context& ctx);

  // The IPv4 addresses of a name that lockdown must let the service reach
  // (the control plane, the exit): looked up now, and each answer recorded
  // in the registry (LockdownNames); when the lookup fails (lockdown blocks
  // port 53 outside the tunnel, so it does once the cache expires, and
  // always after a reboot) the addresses last found, in this process or
  // recorded by an earlier one. Thread-safe: the control plane's client
  // asks too.
  std::vector<std::string> addressesOf(const base::Context& ctx, const std::string& name);

  // Puts the recorded policies back (the Windows default when the record is
  // damaged), removes every lockdown rule and then the record.
  base::Result<void> lift(const base::Context& ctx);

 private:
  // states: each profile's firewall state as read now (none: unreadable).
  base::Result<void> record(const base::Context& ctx, const std::vector<std::optional<std::string>>& states);
  // Adds the opening's rules as the next generation, then deletes the
  // current one.
  base::Result<void> replaceRules(const base::Context& ctx, const policy::LockdownOpening& opening);

  LockdownSettings s_;
  std::mutex pinMu_;
  // The addresses last found for the control plane's host and for the last
  // other name (the exit), and what the registry holds of them as far as
  // known; guarded by pinMu_.
  policy::NameAddresses pins_;
  bool pinsRead_ = false;  // the record of an earlier run was read into pins_
  std::string pinRecord_;
  std::atomic<bool> recorded_{false};  // the record is known to be in the registry
  int generation_ = 0;     // of the rules in place
  bool rulesKnown_ = false;  // only generation_'s rules are in place, all of them
};

}  // namespace sys
