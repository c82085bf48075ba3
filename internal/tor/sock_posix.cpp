#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "tor/sock.h"

namespace tor {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

struct Socket::Impl {
  int fd = -1;
  // interrupt() writes to wake[1]; every wait also polls wake[0].
  int wake[2] = {-1, -1};
  int wakeErr = 0;
  std::atomic<bool> interrupted{false};

  Impl() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      wakeErr = errno;
      wake[0] = wake[1] = -1;
    }
  }
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Waits until fd reports one of events; the error is the reason it stopped.
  base::Result<void> waitFor(short events, Clock::time_point deadline) {
    for (;;) {
      if (interrupted.load()) return base::fail(kCanceledText);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::fail(kTimeoutText);
      pollfd p[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail("poll: " + errnoText(errno));
      }
      if (p[1].revents != 0) return base::fail(kCanceledText);
      if (p[0].revents != 0) return {};
    }
  }

  base::Result<void> connectOne(const addrinfo* ai, Clock::time_point deadline) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return base::fail("socket: " + errnoText(errno));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS && errno != EINTR) return base::fail("connect: " + errnoText(errno));
    if (auto w = waitFor(POLLOUT, deadline); !w) return w;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return base::fail("connect: " + errnoText(err));
    return {};
  }
};

Socket::Socket() : impl_(std::make_unique<Impl>()) {}
Socket::~Socket() = default;

void Socket::interrupt() {
  if (impl_->interrupted.exchange(true)) return;
  if (impl_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake[1], &b, 1);
  }
}

base::Result<void> Socket::connect(const std::string& host, const std::string& port, Clock::time_point deadline) {
  Impl& m = *impl_;
  if (m.wake[0] < 0) return base::fail("pipe: " + errnoText(m.wakeErr));
  if (m.fd >= 0) return base::fail("already connected");
  if (m.interrupted.load()) return base::fail(kCanceledText);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string text = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return base::fail("lookup " + host + ": " + text);
  }
  base::Result<void> last = base::fail("no addresses");
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = m.connectOne(ai, deadline);
    if (last) break;
    if (m.fd >= 0) {
      ::close(m.fd);
      m.fd = -1;
    }
    if (m.interrupted.load() || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return last;
}

base::Result<void> Socket::writeAll(std::span<const std::uint8_t> data, Clock::time_point deadline) {
  Impl& m = *impl_;
  if (m.fd < 0) return base::fail("not connected");
  while (!data.empty()) {
    if (m.interrupted.load()) return base::fail(kCanceledText);
    ssize_t n = ::send(m.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = m.waitFor(POLLOUT, deadline); !w) return w;
      continue;
    }
    return base::fail("write: " + errnoText(n < 0 ? errno : EIO));
  }
  return {};
}

base::Result<void> Socket::readFull(std::span<std::uint8_t> buf, Clock::time_point deadline) {
  Impl& m = *impl_;
  if (m.fd < 0) return base::fail("not connected");
  while (!buf.empty()) {
    if (m.interrupted.load()) return base::fail(kCanceledText);
    ssize_t n = ::recv(m.fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return base::fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = m.waitFor(POLLIN, deadline); !w) return w;
      continue;
    }
    return base::fail("read: " + errnoText(errno));
  }
  return {};
}

base::Result<void> Socket::close() {
  Impl& m = *impl_;
  if (m.fd < 0) return {};
  int fd = m.fd;
  m.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::fail("close: " + errnoText(errno));
  return {};
}

}  // namespace tor
