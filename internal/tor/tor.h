// What a probe of the local Tor client found, and the probe itself.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

// Asks the Tor client at socksAddr ("host:port"; empty means
// "127.0.0.1:9050") for a SOCKS5 no-auth session, then checks with plain TCP
// connections, one after the other, whether its TransPort and DNSPort are
// open. An empty TransPort or DNSPort address is not probed and counts as
// closed. Only the SOCKS probe can fail the call; the ports only decide
// whether the result is transparent. Each call probes afresh and takes at
// most about 5 seconds; cancelling ctx ends it promptly.
base::Result<Availability> Inspect(const base::Context& ctx, const std::string& socksAddr,
                                   const std::string& transAddr, const std::string& dnsAddr);

// Succeeds when addr answers the SOCKS5 method negotiation offering only
// "no authentication" with that method. No connect request is sent.
base::Result<void> ProbeSOCKS(const base::Context& ctx, const std::string& addr);

}  // namespace tor
