/*
 * Looks a name up through Winsock's wide-character resolver and gives its IPv4 addresses, with
 * Winsock started and cleaned up around each lookup.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/wintext.h"
#include "sys/resolve.h"

namespace sys {

base::Result<std::vector<base::IPAddr>> lookupIPv4(const std::string& name) {
  if (name.find('\0') != std::string::npos) return base::fail("invalid name");
  // Winsock counts its users; this start and cleanup pair is self-contained.
  WSADATA wsa;
  if (int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return base::fail(base::systemErrorText(rc));
  ADDRINFOW hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = GetAddrInfoW(base::widen(name).c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    WSACleanup();
    // The text comes from rc, not from the thread's last error, so the cleanup before it cannot
    // change it.
    return base::fail(base::systemErrorText(static_cast<unsigned long>(rc)));
  }
  std::vector<base::IPAddr> out;
  for (ADDRINFOW* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || p->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, p->ai_addr, sizeof sin);
    auto b = reinterpret_cast<const unsigned char*>(&sin.sin_addr.s_addr);
    out.push_back(base::IPAddr::v4(b[0], b[1], b[2], b[3]));
  }
  FreeAddrInfoW(res);
  WSACleanup();
  return out;
}

}  // namespace sys
