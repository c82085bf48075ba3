#include <winsock2.h>
#include <ws2tcpip.h>

#include "loopback.h"

namespace tortest::net {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

bool readable(SOCKET s, int waitMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

bool start() {
  WSADATA wsa;
  return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
}
void finish() { WSACleanup(); }

Handle listenLoopback(int backlog, std::uint16_t& port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in sa = loopback(port);
  int len = sizeof sa;
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::closesocket(s);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return static_cast<Handle>(s);
}

Handle acceptWithin(Handle listener, int waitMs) {
  if (!readable(sock(listener), waitMs)) return -1;
  SOCKET c = ::accept(sock(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? -1 : static_cast<Handle>(c);
}

int recvWithin(Handle conn, char* buf, int len, int waitMs) {
  if (!readable(sock(conn), waitMs)) return -2;
  int n = ::recv(sock(conn), buf, len, 0);
  return n < 0 ? -1 : n;
}

bool sendAll(Handle conn, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    int n = ::send(sock(conn), data.data() + off, static_cast<int>(data.size() - off), 0);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

Handle connectLoopback(std::uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in sa = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<Handle>(s);
}

void closeHandle(Handle h) {
  if (h >= 0) ::closesocket(sock(h));
}

}  // namespace tortest::net
