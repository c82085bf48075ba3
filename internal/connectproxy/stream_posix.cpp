#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connectproxy/stream_platform.h"

namespace connectproxy {

namespace {

std::string sysText(int err) { return std::strerror(err); }

int millis(Millis m) { return static_cast<int>(std::clamp<long long>(m.count(), 0, 1 << 30)); }

int fdOf(const Stream& s) { return static_cast<int>(s.impl()->handle); }

base::Result<bool> pollOne(int fd, short events, Millis timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, millis(timeout));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return base::fail("poll: " + sysText(errno));
  }
}

detail::Io outcome(ssize_t n) {
  if (n >= 0) return {static_cast<std::size_t>(n), false, {}};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, true, {}};
  return {0, false, sysText(errno)};
}

}  // namespace

Stream::Impl::~Impl() {
  if (handle != kNone) ::close(static_cast<int>(handle));
}

void Stream::shutdownWrite() {
  if (open()) ::shutdown(fdOf(*this), SHUT_WR);
}

namespace detail {

base::Result<std::unique_ptr<Stream::Impl>> openSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail("socket: " + sysText(errno));
  auto impl = std::make_unique<Stream::Impl>();
  impl->handle = static_cast<std::uintptr_t>(fd);
  return impl;
}

base::Result<Stream> startConnect(const std::string& ip, std::uint16_t port, bool& done) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    return base::fail("not an IP address: " + ip);
  }
  auto impl = openSocket(found->ai_family);
  const int rc = impl ? ::connect(static_cast<int>((*impl)->handle), found->ai_addr, found->ai_addrlen) : -1;
  const int err = errno;
  ::freeaddrinfo(found);
  if (!impl) return std::unexpected(impl.error());
  if (rc != 0 && err != EINPROGRESS) return base::fail("connect: " + sysText(err));
  done = rc == 0;
  return Stream(std::move(*impl));
}

base::Result<void> connectResult(Stream& s) {
  int err = 0;
  socklen_t len = sizeof(err);
  ::getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return base::fail("connect: " + sysText(err));
  return {};
}

Io receive(Stream& s, std::span<std::uint8_t> buf) { return outcome(::recv(fdOf(s), buf.data(), buf.size(), 0)); }

Io send(Stream& s, std::span<const std::uint8_t> data) {
  return outcome(::send(fdOf(s), data.data(), data.size(), MSG_NOSIGNAL));
}

base::Result<bool> wait(Stream& s, Wait what, Millis timeout) {
  return pollOne(fdOf(s), what == Wait::read ? POLLIN : POLLOUT, timeout);
}

void setNoDelay(Stream& s) {
  int one = 1;
  ::setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

base::Result<void> waitReadable(Stream& a, bool wantA, Stream& b, bool wantB, Millis timeout, bool& aReady,
                                bool& bReady) {
  pollfd p[2] = {{wantA ? fdOf(a) : -1, POLLIN, 0}, {wantB ? fdOf(b) : -1, POLLIN, 0}};
  int n = ::poll(p, 2, millis(timeout));
  if (n < 0 && errno != EINTR) return base::fail("poll: " + sysText(errno));
  aReady = n > 0 && p[0].revents != 0;
  bReady = n > 0 && p[1].revents != 0;
  return {};
}

}  // namespace detail

base::Result<Listener> Listener::listenLoopback() {
  auto socket = detail::openSocket(AF_INET);
  if (!socket) return std::unexpected(socket.error());
  const int fd = static_cast<int>((*socket)->handle);
  Listener l;
  l.impl_ = std::make_unique<Impl>();
  l.impl_->socket = Stream(std::move(*socket));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return base::fail("listen: " + sysText(errno));
  }
  l.impl_->port = ntohs(sin.sin_port);
  return l;
}

base::Result<Stream> Listener::accept(Millis timeout) {
  if (!impl_) return base::fail("closed");
  const int listening = fdOf(impl_->socket);
  auto w = pollOne(listening, POLLIN, timeout);
  if (!w) return std::unexpected(w.error());
  if (!*w) return base::fail("i/o timeout");
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The connection may have gone before it was taken: nothing to serve.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return base::fail("i/o timeout");
    }
    return base::fail("accept: " + sysText(errno));
  }
  auto impl = std::make_unique<Stream::Impl>();
  impl->handle = static_cast<std::uintptr_t>(fd);
  return Stream(std::move(impl));
}

}  // namespace connectproxy
