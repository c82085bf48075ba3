// Firewall rules that keep a tunnel's traffic inside it, and the pieces the
// rule sets of this module are built from.
//
// Command shapes (program, then arguments; a capital letter is a value):
//
//   netsh advfirewall firewall add rule name=N6 dir=out action=block remoteip=S
//   netsh advfirewall firewall add rule name=N6 dir=in action=block remoteip=S
//   netsh advfirewall firewall add rule name=ND dir=out action=block protocol=UDP remoteport=53 remoteip=R
//   netsh advfirewall firewall add rule name=ND dir=out action=block protocol=TCP remoteport=53 remoteip=R
//
// N6, ND: the names of the IPv6 and the DNS block. S: every IPv6 address but
// the unspecified one, loopback and the exit's own address when it is IPv6
// ("::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff" for an IPv4 exit). R: every
// IPv4 address but loopback and the tunnel's DNS server, as ranges
// ("0.0.0.0-10.64.0.0,10.64.0.2-126.255.255.255,128.0.0.0-255.255.255.255").
//
// Why they are needed: the split routes cover IPv4 only, so IPv6 leaves
// through the physical adapter; and Windows' DNS client asks the servers of
// every adapter at once (smart multi-homed name resolution), among them the
// home router's resolver on the PC's own link, which no route of the tunnel
// covers. A block rule wins over any allow rule, Windows' own included.
#pragma once

#include <string>
#include <vector>

namespace policy {

// One "netsh advfirewall firewall add rule" command: action ("allow" or
// "block"), name, direction ("in" or "out"), then the matching arguments.
std::vector<std::string> firewallRule(const char* action, const std::string& name, const char* dir,
                                      std::vector<std::string> match);

// Every address of one family but the loopback block (and, for IPv6, the
// unspecified address) and the given address when it is of that family, as
// netsh ranges separated by commas.
std::string ipv4Except(const std::string& one);
std::string ipv4ExceptAll(const std::vector<std::string>& some);
std::string ipv6Except(const std::string& one);

// A rule's name in one of the two generations that let a new set go in
// before the old one goes: the first keeps the plain name, the second's
// ends in " #2".
std::string generationName(const std::string& base, int generation);

// The IPv6 block (unless skipIPv6) and the DNS block above, under the names
// given.
std::vector<std::vector<std::string>> WindowsTunnelBlocks(const std::string& ipv6Name, const std::string& dnsName,
                                                          const std::string& tunnelDNS, const std::string& exitAddress,
                                                          bool skipIPv6 = false);

// VPN mode's own blocks, "IRVO VPN no IPv6" and "IRVO VPN no DNS": added with
// the tunnel and deleted by name when it goes. Like lockdown's, they come in
// two generations of names (the second's end in " #2"), so that a new grant
// with another DNS server puts its blocks in before the old ones go.
std::vector<std::vector<std::string>> WindowsVPNBlocks(const std::string& tunnelDNS, const std::string& exitAddress,
                                                       int generation = 0);
// One generation's names, IPv6 first; and both generations'.
std::vector<std::string> vpnBlockRuleNames(int generation);
std::vector<std::string> vpnBlockRuleNames();

}  // namespace policy
