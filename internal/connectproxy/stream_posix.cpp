/*
 * Implements the streams and the loopback listener on non-blocking POSIX sockets. Reads and writes
 * try the system call first, go to poll only when the socket would block, and then try again. The
 * single-socket waits go through waitFor, whose false result the callers turn into "i/o timeout".
 * The Impl owns the descriptor, so an early return from connect or listenLoopback also closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/netip.h"
#include "connectproxy/stream.h"

namespace connectproxy {

namespace {

std::string sysText(int err) { return std::strerror(err); }

// Clamps to 0 up to 1 << 30 ms (about 12 days), which fits poll's int. A limit of -5 becomes 0,
// where poll would take a negative number as an endless wait.
int millis(Millis m) { return static_cast<int>(std::max<long long>(0, std::min<long long>(m.count(), 1 << 30))); }

// Waits for events on fd; false when the time ran out.
base::Result<bool> waitFor(int fd, short events, Millis timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, millis(timeout));
    // Errors and hang-ups count as ready too, since poll reports them unasked; the caller's next
    // socket call brings out the reason.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return base::fail("poll: " + sysText(errno));
  }
}

}  // namespace

struct Stream::Impl {
  // -1 means no descriptor; 0 is a valid one, hence the >= 0 tests.
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
// False for a default-made or moved-from Stream, whose impl_ is null; reads, writes and
// shutdownWrite test this before they touch the descriptor.
bool Stream::open() const { return impl_ && impl_->fd >= 0; }

base::Result<Stream> Stream::connect(const std::string& ip, std::uint16_t port, Millis timeout) {
  auto addr = base::IPAddr::parse(ip);
  if (!addr) return base::fail("not an IP address: " + ip);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr->is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr->bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr->bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  auto impl = std::make_unique<Impl>();
  // Setting both flags in the creating call leaves no moment in which a child process started by
  // another thread could inherit the descriptor.
  impl->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->fd < 0) return base::fail("socket: " + sysText(errno));
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the socket turns writable once
    // the attempt has ended, well or badly.
    if (errno != EINPROGRESS) return base::fail("connect: " + sysText(errno));
    auto w = waitFor(impl->fd, POLLOUT, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
    // Writable says only that the attempt is over. SO_ERROR tells how it went, for example
    // ECONNREFUSED when nothing listens on the port.
    int err = 0;
    socklen_t el = sizeof(err);
    ::getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return base::fail("connect: " + sysText(err));
  }
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return Stream(std::move(impl));
}

base::Result<std::size_t> Stream::readSome(std::span<std::uint8_t> buf, Millis timeout) {
  if (!open()) return base::fail("closed");
  for (;;) {
    ssize_t n = ::recv(impl_->fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail("read: " + sysText(errno));
    auto w = waitFor(impl_->fd, POLLIN, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
  }
}

base::Result<void> Stream::writeAll(std::span<const std::uint8_t> data, Millis timeout) {
  if (!open()) return base::fail("closed");
  while (!data.empty()) {
    // With MSG_NOSIGNAL a write to a broken connection gives EPIPE; without it SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // The kernel may take only part: if it accepts 300 of 1000 bytes, the loop goes on with the
      // other 700.
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::fail("write: " + sysText(errno));
    // The limit covers one wait for buffer room, not the whole write, so a slow peer that keeps
    // reading can take longer in total.
    auto w = waitFor(impl_->fd, POLLOUT, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
  }
  return {};
}

void Stream::shutdownWrite() {
  if (open()) ::shutdown(impl_->fd, SHUT_WR);
}

namespace detail {

base::Result<void> waitReadable(Stream& a, bool wantA, Stream& b, bool wantB, Millis timeout, bool& aReady,
                                bool& bReady) {
  // poll skips a negative descriptor and leaves its revents 0, so an unwanted side keeps its slot
  // and reports not ready. A wanted stream must have an Impl.
  pollfd p[2] = {{wantA ? a.impl()->fd : -1, POLLIN, 0}, {wantB ? b.impl()->fd : -1, POLLIN, 0}};
  int n = ::poll(p, 2, millis(timeout));
  // An interrupted poll is not a failure: both flags come back false, and relay looks at stop and
  // idle before it waits again.
  if (n < 0 && errno != EINTR) return base::fail("poll: " + sysText(errno));
  aReady = n > 0 && p[0].revents != 0;
  bReady = n > 0 && p[1].revents != 0;
  return {};
}

}  // namespace detail

struct Listener::Impl {
  int fd = -1;
  std::uint16_t port = 0;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

base::Result<Listener> Listener::listenLoopback() {
  Listener l;
  l.impl_ = std::make_unique<Impl>();
  l.impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l.impl_->fd < 0) return base::fail("socket: " + sysText(errno));
  // The zeroed port asks bind for a free one, which getsockname reads back below.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.impl_->fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    return base::fail("bind: " + sysText(errno));
  }
  if (::listen(l.impl_->fd, 64) != 0) return base::fail("listen: " + sysText(errno));
  socklen_t len = sizeof(sin);
  ::getsockname(l.impl_->fd, reinterpret_cast<sockaddr*>(&sin), &len);
  l.impl_->port = ntohs(sin.sin_port);
  return l;
}

base::Result<Stream> Listener::accept(Millis timeout) {
  if (!impl_) return base::fail("closed");
  auto w = waitFor(impl_->fd, POLLIN, timeout);
  if (!w) return std::unexpected(w.error());
  if (!*w) return base::fail("i/o timeout");
  int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // The connection can vanish between poll and accept4. That is told as a time-out, so the
    // caller can handle it like any wait that brought nothing.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      return base::fail("i/o timeout");
    }
    return base::fail("accept: " + sysText(errno));
  }
  auto impl = std::make_unique<Stream::Impl>();
  impl->fd = fd;
  return Stream(std::move(impl));
}

}  // namespace connectproxy
