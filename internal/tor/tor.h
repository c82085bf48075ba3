// What a probe of the local Tor client found.
#pragma once

#include <string>
#include <vector>

namespace tor {

struct Availability {
  bool SOCKS = false;        // the SOCKS address accepted a no-auth SOCKS5 greeting
  bool Transparent = false;  // both TransPort and DNSPort accepted a TCP connection
  std::string SOCKSAddr;     // the SOCKS address probed, host:port
  std::string TransAddr;     // the TransPort address given; may be empty
  std::string DNSAddr;       // the DNSPort address given; may be empty
  std::string Coverage;      // "tcp-and-dns-redirected" or "socks-fail-closed"
  std::vector<std::string> HonestLimits;  // what Tor mode does not protect, for the user
};

}  // namespace tor
