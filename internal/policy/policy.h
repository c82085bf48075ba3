// The DNS-block firewall rule set: outbound blocks of plain DNS and
// DNS-over-TLS to well-known public resolvers, so that name lookups cannot
// leave the machine beside the tunnel or the Tor proxy.
#pragma once

#include <string>
#include <vector>

namespace policy {

// The twenty "netsh advfirewall firewall add rule" commands, each as the
// program name followed by its arguments, ordered by resolver, then
// protocol, then port.
std::vector<std::vector<std::string>> WindowsDNSBlocks();

// The rule names in the same order ("IRVO block UDP/53 8.8.8.8", ...).
std::vector<std::string> dnsBlockRuleNames();

}  // namespace policy
