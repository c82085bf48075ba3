// The system applier: puts the machine into VPN mode, Tor mode, the kill
// switch or back to nothing, only by running netsh, route and reg.
#pragma once

#include <atomic>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secure.h"
#include "connectproxy/proxy.h"
#include "sys/ifindex.h"
#include "sys/lockdown.h"
#include "sys/run.h"
#include "tor/tor.h"
#include "tunnel/engine.h"
#include "wgconfig/config.h"

namespace sys {

// Starts a WireGuard engine on a system adapter: name, MTU, private key,
// listen port (0: any) and peers, as tunnel::StartTUN takes them.
using StartTUNFunc = std::function<base::Result<std::unique_ptr<tunnel::Engine>>(
    const std::string& name, int mtu, const base::SharedBytes& privateKey, int listenPort,
    const std::vector<wgconfig::Peer>& peers)>;

// The index of the interface that holds an IPv4 address; 0 for none.
using InterfaceIndexFunc = std::function<std::uint32_t(std::string_view address)>;

class Windows : public app::Applier {
 public:
  // The service passes tunnel::StartTUN, the real elevation test and the
  // system's interface table; tests pass doubles.
  // With lockdown on, every state that the applier enters blocks whatever
  // it does not need (see Off, Prepare and the labels below).
  explicit Windows(StartTUNFunc startTUN, std::function<bool()> elevated = &isElevated,
                   LockdownSettings lockdown = {}, InterfaceIndexFunc interfaceIndex = &interfaceIndexOf);

  base::Result<app::Result> ApplyTor(const base::Context& ctx, const tor::Availability& a) override;
  base::Result<app::Result> ApplyIrvo(const base::Context& ctx, const wgconfig::Config& cfg) override;
  base::Result<app::Result> Blackhole(const base::Context& ctx, const std::string& reason) override;
  base::Result<void> Clear(const base::Context& ctx) override;
  // With lockdown (or one left behind): the kill switch's block, with the
  // control plane reachable, from the start of every change.
  void Prepare(const base::Context& ctx) override;
  // With lockdown (or one left behind) lift it, then Clear.
  base::Result<void> Off(const base::Context& ctx) override;
  base::Result<void> RenewIrvo(const base::Context& ctx, const wgconfig::Config& cfg) override;
  // Looks up the exit's host name, if the grant gives one, so that
  // RenewIrvo (under the controller's lock) never waits on DNS.
  base::Result<void> ReadyGrant(const base::Context& ctx, wgconfig::Config& cfg) override;
  std::optional<app::TunnelActivity> Activity() override;
  // Looks up the default route ("route print -4"); when its gateway or its
  // interface is not the one the exit's host route uses, or the host route
  // has gone from the table, the route is deleted and added again through
  // the new gateway.
  base::Result<void> FollowGateway(const base::Context& ctx) override;

  // Deletes VPN mode's blocks of IPv6 and of DNS outside the tunnel. A
  // process that was killed in VPN mode leaves them (firewall rules
  // persist), and with no tunnel they would leave the machine without name
  // lookups while the next service says "off"; so it runs at start too.
  void RemoveVPNBlocks();

  // Puts the DNS-block rules in again when an earlier run was killed while
  // it replaced them, so that a rule it had deleted is back; otherwise it
  // changes nothing. For the start, before any mode.
  base::Result<void> CompleteDNSBlocks(const base::Context& ctx);

  // Whether an earlier run left lockdown in force. From then on the
  // applier keeps it, even with lockdown off, until a mode is chosen: "off"
  // lifts it, and so does any mode when lockdown is off.
  bool LockdownLeftBehind(const base::Context& ctx);

  // The running tunnel engine, or none. The applier is its only owner.
  std::unique_ptr<tunnel::Engine> engine;
  // The exit endpoint's address text that has a host route through the
  // physical gateway; empty when none is recorded.
  std::string endpoint;
  // What the running tunnel was given, so that a new grant changes only
  // what differs: the gateway of the endpoint's host route and the address
  // of the adapter it leaves through, the tunnel's address, its DNS server
  // and the exit's port.
  std::string gateway;
  std::string gatewayInterface;
  std::string address;
  std::string dns;
  std::string exitPort;

  // Under lockdown, where the control plane's client connects instead of
  // looking the name up: the addresses that the firewall lets it reach.
  // Otherwise none. May be called from any thread.
  std::vector<std::string> ControlPlaneAddresses(const base::Context& ctx);

  // The port of the local proxy that hands Tor mode's http and https to the
  // Tor client by name; 0 before the first Tor mode. It runs on from then
  // (for the same SOCKS address), so the proxy value stays the same.
  std::uint16_t TorProxyPort() const;

  // The Backend label of VPN mode.
  static constexpr const char* kIrvoBackend = "irvo-wireguard-wintun";
  // The Enforcement labels under lockdown.
  static constexpr const char* kLockdownIrvo = "route-and-lockdown";
  static constexpr const char* kLockdownBlockAll = "lockdown-block-all";
  static constexpr const char* kLockdownTor = "system-proxy-socks-and-lockdown";
  // What lockdown lets through in Tor mode, said in the status: the Tor
  // client's program (a block rule cannot spare one program, so no block
  // covers TCP) and programs with an allow rule of their own; a warning
  // when ordinary users can write that program or its folder.
  static std::string lockdownTorNote(const std::string& program, bool openToUsers);

 private:
  void closeEngine();
  base::Result<void> installDNSBlocks(const base::Context& ctx);
  // IPv6 and port 53 outside the tunnel blocked (policy/blocks.h).
  base::Result<void> installVPNBlocks(const base::Context& ctx);
  // Lockdown is kept: asked for, or left behind and no mode chosen yet.
  bool locked() const { return lockdown_.on() || leftBehind_; }
  base::Result<void> blockAll(const base::Context& ctx);
  // How the exit's name is found: the system resolver, or under lockdown
  // the addresses that lockdown keeps for it.
  LookupFunc exitLookup();
  // Under lockdown: the opening for the tunnel's address, DNS server and
  // exit port, with the exit at exitAddress.
  base::Result<void> holdTunnelOpening(const base::Context& ctx, const std::string& exitAddress);

  // The exit's host route through the physical gateway, on the adapter
  // that holds the given address.
  base::Result<void> addHostRoute(const base::Context& ctx, const std::string& e, const std::string& gateway,
                                  const std::string& adapterAddress);

  StartTUNFunc startTUN_;
  std::function<bool()> elevated_;
  InterfaceIndexFunc interfaceIndex_;
  // The generation of names that VPN mode's blocks have now; none when they
  // are not in place (a new tunnel's take the plain names).
  std::optional<int> vpnBlocks_;
  Lockdown lockdown_;
  std::atomic<bool> leftBehind_{false};
  // Tor mode's proxy, and the SOCKS address it was started for.
  std::unique_ptr<connectproxy::Server> torProxy_;
  std::string torProxyTarget_;
};

}  // namespace sys
