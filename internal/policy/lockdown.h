// The lockdown firewall rule sets: with the default policy of every
// profile set to block inbound and outbound, these allow rules are all
// that lets traffic pass. Each state of the machine gets the whole set
// that fits it; the names are fixed, so deleting by name removes a set
// completely however often it was installed.
//
// Command shapes (program, then arguments; a capital letter is a value):
//
//   netsh advfirewall firewall add rule name=IRVO lockdown loopback dir=out action=allow remoteip=127.0.0.0/8,::1
//   netsh advfirewall firewall add rule name=IRVO lockdown loopback dir=in action=allow remoteip=127.0.0.0/8,::1
//   netsh advfirewall firewall add rule name=IRVO lockdown DHCP dir=out action=allow protocol=UDP localport=68 remoteport=67
//   netsh advfirewall firewall add rule name=IRVO lockdown DHCP dir=in action=allow protocol=UDP localport=68 remoteport=67
//   netsh advfirewall firewall add rule name=IRVO lockdown tunnel dir=out action=allow localip=A
//   netsh advfirewall firewall add rule name=IRVO lockdown exit dir=out action=allow protocol=UDP remoteip=E remoteport=P
//   netsh advfirewall firewall add rule name=IRVO lockdown control plane dir=out action=allow protocol=TCP [program=S] remoteip=C[,C...] remoteport=Q
//   netsh advfirewall firewall add rule name=IRVO lockdown Tor dir=out action=allow protocol=TCP [program=T] remoteip=0.0.0.0-255.255.255.255
//   netsh advfirewall firewall add rule name=IRVO lockdown no IPv6 dir=out action=block remoteip=::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff
//   netsh advfirewall firewall add rule name=IRVO lockdown no IPv6 dir=in action=block remoteip=::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff
//   netsh advfirewall firewall add rule name=IRVO lockdown no DNS dir=out action=block protocol=UDP remoteport=53 remoteip=R
//   netsh advfirewall firewall add rule name=IRVO lockdown no DNS dir=out action=block protocol=TCP remoteport=53 remoteip=R
//   netsh advfirewall firewall add rule name=IRVO lockdown all else dir=out action=block protocol=TCP [localip=L] remoteip=XC
//   netsh advfirewall firewall add rule name=IRVO lockdown all else dir=out action=block protocol=TCP remoteport=NQ [localip=L] remoteip=C[,C...]
//   netsh advfirewall firewall add rule name=IRVO lockdown all else dir=out action=block protocol=UDP remoteport=1-66,68-65535 [localip=L] remoteip=XE
//   netsh advfirewall firewall add rule name=IRVO lockdown all else dir=out action=block protocol=UDP remoteport=NP [localip=L] remoteip=E
//   netsh advfirewall firewall add rule name=IRVO lockdown all else dir=out action=block protocol=ICMPv4 [localip=L] remoteip=X
//   netsh advfirewall firewall delete rule name=IRVO lockdown NAME      (one per name above)
//
// A: the tunnel interface's address (the traffic of the tunnel interface is
// the traffic from that address; what comes back to it is let in as the
// reply it is, and nothing unsolicited). E, P: the exit endpoint's address
// and UDP port. C, Q: the control plane's addresses and TCP port. R: every
// IPv4 address but loopback and the tunnel's DNS server, as ranges
// ("0.0.0.0-10.64.0.0,10.64.0.2-126.255.255.255,128.0.0.0-255.255.255.255").
// L: every IPv4 address but loopback and the tunnel's (only with a tunnel).
// X: every IPv4 address but loopback; XC: nor the control plane's; XE: nor
// the exit's. NQ: every port but Q; NP: every port but P and DHCP's 67. So
// the openings let through their own protocol and port, and nothing else
// of that address. The rules for C and E come only with those openings.
// S: the full path of the service's own program, so that no other program
// without a rule of its own reaches the control plane. A program rule
// matches the traffic of the processes whose image is that file ("Use netsh
// advfirewall firewall instead of netsh firewall to control Windows Firewall
// behavior", KB 947709; "INetFwRule::ApplicationName").
// The TCP ones are left out when direct TCP is open (Tor mode): a block rule
// cannot spare one program, and it would win over the Tor client's allow
// rule. T: the full path of the Tor client's program, so that under the
// block-by-default policy it alone of the programs without a rule of their
// own goes out directly.
// Every name is one argument ("name=IRVO lockdown control plane").
//
// The two block rules are there because Windows ships enabled allow rules
// of its own (the DNS client's queries to any server, IPv6 neighbour and
// router discovery, DHCPv6) that a block-by-default policy lets through;
// a block rule wins over them. IPv6 is not blocked when the exit itself has
// an IPv6 address, since that block would stop the tunnel's own packets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace policy {

// What a lockdown lets through besides loopback and DHCP, which it always
// lets through. Empty fields open nothing.
struct LockdownOpening {
  std::string tunnelAddress;                  // in and out, any protocol
  std::string exitAddress;                    // UDP out to exitAddress:exitPort
  std::string exitPort;
  std::vector<std::string> controlAddresses;  // TCP out to each, on controlPort
  std::string controlPort;
  std::string controlProgram;                 // ... for this program only (a full path), when given
  bool directTCP4 = false;                    // TCP out to any IPv4 address
  std::string directTCP4Program;              // ... for this program only (a full path), when given
  std::string tunnelDNS;                      // the one DNS server port 53 may reach (IPv4)
};

// The "netsh advfirewall firewall add rule" commands of the opening, each
// as the program name followed by its arguments: loopback and DHCP first,
// then the tunnel, the exit, the control plane and direct TCP as asked, then
// the blocks of IPv6 and of DNS outside the tunnel.
// Rules come in two generations with names of their own (the second's end
// in " #2"), so that a change adds the new set beside the old one before it
// deletes the old one by name: no moment without the rules of either.
std::vector<std::vector<std::string>> WindowsLockdownRules(const LockdownOpening& opening, int generation = 0);

// Every lockdown rule name, whichever opening and generation added it.
std::vector<std::string> lockdownRuleNames();
// The names of one generation (0 or 1), in a fixed order.
std::vector<std::string> lockdownRuleNames(int generation);

// The firewall policy of one profile ("blockinbound,allowoutbound") found
// in what "netsh advfirewall show PROFILE firewallpolicy" printed: the one
// field made of an inbound and an outbound keyword, in lower case. The
// surrounding labels are translated on other Windows languages; the
// keywords are not.
base::Result<std::string> parseFirewallPolicy(std::string_view netshOutput);

// The three profiles in the order in which their policies are recorded.
inline constexpr const char* kFirewallProfiles[3] = {"domainprofile", "privateprofile", "publicprofile"};

// The record of the policies that a lockdown replaced, one per profile in
// the order above: "domainprofile=P;privateprofile=P;publicprofile=P".
std::string formatPolicyRecord(const std::vector<std::string>& policies);
// Reads a record back; fails on anything that formatPolicyRecord cannot
// have written, so a damaged record never reaches netsh.
base::Result<std::vector<std::string>> parsePolicyRecord(std::string_view record);

// The state of one profile's firewall ("on" or "off") found in what "netsh
// advfirewall show PROFILE state" printed: the one field that reads ON or
// OFF, in any case. Fails when there is none, or both.
base::Result<std::string> parseFirewallState(std::string_view netshOutput);

// The record of each profile's firewall state before the first lockdown,
// in the order above: "domainprofile=on;privateprofile=on;publicprofile=off".
std::string formatStateRecord(const std::vector<std::string>& states);
base::Result<std::vector<std::string>> parseStateRecord(std::string_view record);

// What Group Policy settings of one profile, as "reg query" printed the
// profile's key under HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall,
// take from lockdown, in words for the status ("keeps the local firewall
// rules from applying"), or empty when nothing: local rules that are not
// merged (AllowLocalPolicyMerge 0), a firewall that Group Policy turns off
// (EnableFirewall 0), or an outbound default that Group Policy sets
// (DefaultOutboundAction, whatever its value: it wins over the local one).
std::string groupPolicyOverride(std::string_view regQueryOutput);

// The key names of the profiles' Group Policy settings, in the order of
// kFirewallProfiles.
inline constexpr const char* kGroupPolicyProfiles[3] = {"DomainProfile", "PrivateProfile", "PublicProfile"};

// The record of the addresses of the names that lockdown needs to reach
// (the control plane, the exit), kept while lockdown holds so that they stay
// reachable when the names cannot be looked up: "NAME=A[,A...][;NAME=...]",
// IPv4 addresses only (lockdown blocks IPv6 outside the tunnel).
using NameAddresses = std::vector<std::pair<std::string, std::vector<std::string>>>;
std::string formatNameRecord(const NameAddresses& names);
// Fails on anything formatNameRecord cannot have written (a name that is
// not a plain DNS name, an address that is not IPv4 in its plain form), so
// a damaged record never reaches netsh or a connection.
base::Result<NameAddresses> parseNameRecord(std::string_view record);

}  // namespace policy
