#include <winsock2.h>

#include "httpserver/socket.h"

namespace httpserver::detail {

// select() rather than WSAPoll: it behaves the same on every Windows
// version and under compatibility layers, and one socket never meets the
// fd_set size limit.
namespace {
Readiness waitFor(NativeSocket s, bool write, int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(s), &set);
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  int n = write ? ::select(0, nullptr, &set, nullptr, &tv) : ::select(0, &set, nullptr, nullptr, &tv);
  if (n == SOCKET_ERROR) return Readiness::error;
  if (n == 0) return Readiness::timeout;
  return Readiness::ready;
}
}  // namespace

Readiness waitReadable(NativeSocket s, int timeoutMs) { return waitFor(s, false, timeoutMs); }

Readiness waitWritable(NativeSocket s, int timeoutMs) { return waitFor(s, true, timeoutMs); }

Peer watchPeer(NativeSocket s, int timeoutMs) {
  switch (waitReadable(s, timeoutMs)) {
    case Readiness::timeout:
      return Peer::quiet;
    case Readiness::error:
      return Peer::gone;
    case Readiness::ready:
      break;
  }
  // Readable, so a peek does not block.
  char c = 0;
  int n = ::recv(static_cast<SOCKET>(s), &c, 1, MSG_PEEK);
  if (n > 0) return Peer::data;
  if (n == 0) return Peer::gone;
  return WSAGetLastError() == WSAEWOULDBLOCK ? Peer::quiet : Peer::gone;
}

}  // namespace httpserver::detail
