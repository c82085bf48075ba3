#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "httpserver/socket.h"

namespace httpserver::detail {

namespace {
Readiness waitFor(NativeSocket s, short events, int timeoutMs) {
  pollfd p{};
  p.fd = static_cast<int>(s);
  p.events = events;
  int n = ::poll(&p, 1, timeoutMs);
  if (n < 0) return errno == EINTR ? Readiness::timeout : Readiness::error;
  if (n == 0) return Readiness::timeout;
  if (p.revents & POLLNVAL) return Readiness::error;
  return Readiness::ready;
}
}  // namespace

Readiness waitReadable(NativeSocket s, int timeoutMs) { return waitFor(s, POLLIN, timeoutMs); }

Readiness waitWritable(NativeSocket s, int timeoutMs) { return waitFor(s, POLLOUT, timeoutMs); }

Peer watchPeer(NativeSocket s, int timeoutMs) {
  switch (waitReadable(s, timeoutMs)) {
    case Readiness::timeout:
      return Peer::quiet;
    case Readiness::error:
      return Peer::gone;
    case Readiness::ready:
      break;
  }
  char c = 0;
  ssize_t n = ::recv(static_cast<int>(s), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::data;
  if (n == 0) return Peer::gone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Peer::quiet;
  return Peer::gone;
}

}  // namespace httpserver::detail
