#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/wintext.h"
#include "tunnel/selftest.h"

namespace tunnel {

base::Result<int> freeUDP() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return base::fail("WSAStartup failed");
  struct Cleanup {
    SOCKET s = INVALID_SOCKET;
    ~Cleanup() {
      if (s != INVALID_SOCKET) closesocket(s);
      WSACleanup();
    }
  } c;
  c.s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (c.s == INVALID_SOCKET) return base::fail("socket: " + base::systemErrorText(WSAGetLastError()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(c.s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::fail("listen udp 127.0.0.1:0: " + base::systemErrorText(WSAGetLastError()));
  }
  sockaddr_storage got{};
  int len = sizeof got;
  if (getsockname(c.s, reinterpret_cast<sockaddr*>(&got), &len) != 0 || got.ss_family != AF_INET) {
    return base::fail("udp address");
  }
  return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port));
}

}  // namespace tunnel
