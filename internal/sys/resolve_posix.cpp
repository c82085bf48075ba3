/*
 * Turns a host name into its IPv4 addresses through getaddrinfo, blocking until the system
 * resolver answers.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "sys/resolve.h"

namespace sys {

base::Result<std::vector<base::IPAddr>> lookupIPv4(const std::string& name) {
  // c_str() would end at the NUL, and a shorter name than the one given would be looked up.
  if (name.find('\0') != std::string::npos) return base::fail("invalid name");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // With no socket type set, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail(::gai_strerror(rc));
  std::vector<base::IPAddr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, p->ai_addr, sizeof sin);
    auto b = reinterpret_cast<const unsigned char*>(&sin.sin_addr.s_addr);
    out.push_back(base::IPAddr::v4(b[0], b[1], b[2], b[3]));
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace sys
