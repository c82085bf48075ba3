/*
 * Implements the streams and the loopback listener on Winsock. Sockets are made non-blocking, so a
 * call that cannot proceed returns WSAEWOULDBLOCK and the code waits in WSAPoll before it tries
 * again. Each Impl owns one socket together with one use of Winsock, and closes both when its
 * Stream or Listener goes away. Errors are read from WSAGetLastError, which has to happen before
 * another Winsock call can replace the value.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/netip.h"
#include "base/wintext.h"
#include "connectproxy/stream.h"

namespace connectproxy {

namespace {

std::string wsaText(int code) { return base::systemErrorText(static_cast<unsigned long>(code)); }

// WSAPoll takes a negative limit as an endless wait, so anything below 0 becomes 0; the upper
// bound keeps the cast to int from overflowing.
int millis(Millis m) { return static_cast<int>(std::max<long long>(0, std::min<long long>(m.count(), 1 << 30))); }

// Winsock counts its users: each socket holder starts and ends its own use.
struct WinsockUse {
  // Remembered so that only a successful WSAStartup is paired with a WSACleanup.
  bool started = false;
  WinsockUse() {
    WSADATA wsa;
    started = WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }
  ~WinsockUse() {
    if (started) WSACleanup();
  }
  // A copy would call WSACleanup twice for one start, which could end Winsock while other sockets
  // still use it.
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
};

// Non-blocking, so that every wait is a WSAPoll with a limit.
bool makeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

base::Result<bool> waitFor(SOCKET s, short events, Millis timeout) {
  WSAPOLLFD p{s, events, 0};
  int n = WSAPoll(&p, 1, millis(timeout));
  if (n > 0) return true;
  if (n == 0) return false;
  return base::fail("poll: " + wsaText(WSAGetLastError()));
}

}  // namespace

struct Stream::Impl {
  // The destructor's body runs before members are destroyed, so closesocket comes first and
  // WSACleanup after it. Moving the close into a member declared above this one would turn that
  // order round.
  WinsockUse winsock;
  // SOCKET is unsigned, so "no socket" is tested against INVALID_SOCKET and not as a negative
  // number.
  SOCKET s = INVALID_SOCKET;
  ~Impl() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
bool Stream::open() const { return impl_ && impl_->s != INVALID_SOCKET; }

base::Result<Stream> Stream::connect(const std::string& ip, std::uint16_t port, Millis timeout) {
  auto addr = base::IPAddr::parse(ip);
  if (!addr) return base::fail("not an IP address: " + ip);
  sockaddr_storage ss{};
  int len = 0;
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
  // Has to come before the first socket call, as those fail without a successful WSAStartup.
  if (!impl->winsock.started) return base::fail("winsock could not start");
  // The flag keeps child processes from inheriting the socket; an inherited handle could hold the
  // connection open after closesocket here.
  impl->s = WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  // If makeNonBlocking fails, the error text is built before impl is destroyed, so closesocket
  // cannot change the code being reported.
  if (impl->s == INVALID_SOCKET || !makeNonBlocking(impl->s)) return base::fail("socket: " + wsaText(WSAGetLastError()));
  if (::connect(impl->s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = WSAGetLastError();
    // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX systems use EINPROGRESS.
    if (err != WSAEWOULDBLOCK) return base::fail("connect: " + wsaText(err));
    // A refused connection shows as an error on the socket, not as writable.
    WSAPOLLFD p{impl->s, POLLWRNORM, 0};
    int n = WSAPoll(&p, 1, millis(timeout));
    if (n < 0) return base::fail("poll: " + wsaText(WSAGetLastError()));
    if (n == 0) return base::fail("i/o timeout");
    // SO_ERROR is asked first because it names the reason; the revents test below catches a failed
    // attempt for which it reads 0.
    int soErr = 0;
    int el = sizeof(soErr);
    getsockopt(impl->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &el);
    if (soErr != 0) return base::fail("connect: " + wsaText(soErr));
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return base::fail("connect: refused");
  }
  BOOL one = TRUE;
  setsockopt(impl->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return Stream(std::move(impl));
}

base::Result<std::size_t> Stream::readSome(std::span<std::uint8_t> buf, Millis timeout) {
  if (!open()) return base::fail("closed");
  for (;;) {
    // Winsock takes the length as an int. Without the cap a 3 GiB buffer would turn negative in
    // the cast; with it, one call asks for at most 1 MiB.
    int n = ::recv(impl_->s, reinterpret_cast<char*>(buf.data()), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 20)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return base::fail("read: " + wsaText(err));
    auto w = waitFor(impl_->s, POLLRDNORM, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
  }
}

base::Result<void> Stream::writeAll(std::span<const std::uint8_t> data, Millis timeout) {
  if (!open()) return base::fail("closed");
  while (!data.empty()) {
    // Capped like the read, and the loop sends the rest: 2.5 MiB needs at least three calls.
    int n = ::send(impl_->s, reinterpret_cast<const char*>(data.data()), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    int err = WSAGetLastError();
    if (n < 0 && err != WSAEWOULDBLOCK) return base::fail("write: " + wsaText(err));
    // Each wait for buffer room gets the full timeout again, so the limit is on a stall and not on
    // the whole write.
    auto w = waitFor(impl_->s, POLLWRNORM, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
  }
  return {};
}

void Stream::shutdownWrite() {
  // Only sending ends; the socket stays open, so the peer's remaining bytes can still be read.
  if (open()) ::shutdown(impl_->s, SD_SEND);
}

namespace detail {

base::Result<void> waitReadable(Stream& a, bool wantA, Stream& b, bool wantB, Millis timeout, bool& aReady,
                                bool& bReady) {
  // WSAPoll takes no negative socket as "skip", so only the wanted ones go in.
  WSAPOLLFD p[2];
  // ia and ib remember which slot each stream got, -1 for none. With only b wanted, b takes slot
  // 0, so ib is 0 and ia stays -1.
  int count = 0, ia = -1, ib = -1;
  if (wantA) p[ia = count++] = WSAPOLLFD{a.impl()->s, POLLRDNORM, 0};
  if (wantB) p[ib = count++] = WSAPOLLFD{b.impl()->s, POLLRDNORM, 0};
  aReady = bReady = false;
  // WSAPoll rejects an empty set. This returns at once without waiting; relay does not get here,
  // as its loop ends when both sides have closed.
  if (count == 0) return {};
  int n = WSAPoll(p, static_cast<ULONG>(count), millis(timeout));
  if (n < 0) return base::fail("poll: " + wsaText(WSAGetLastError()));
  // The index is tested first, so the slot of an unwanted stream is never read. An error or
  // hang-up also counts as ready, and relay's read then finds out which it is.
  aReady = ia >= 0 && p[ia].revents != 0;
  bReady = ib >= 0 && p[ib].revents != 0;
  return {};
}

}  // namespace detail

struct Listener::Impl {
  // Started before the socket is made and released after it is closed, as in Stream::Impl.
  WinsockUse winsock;
  SOCKET s = INVALID_SOCKET;
  std::uint16_t port = 0;
  ~Impl() {
    if (s != INVALID_SOCKET) closesocket(s);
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
  if (!l.impl_->winsock.started) return base::fail("winsock could not start");
  l.impl_->s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (l.impl_->s == INVALID_SOCKET) return base::fail("socket: " + wsaText(WSAGetLastError()));
  // No other program may take over the port while we hold it ("Using
  // SO_REUSEADDR and SO_EXCLUSIVEADDRUSE").
  BOOL exclusive = TRUE;
  setsockopt(l.impl_->s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.impl_->s, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    return base::fail("bind: " + wsaText(WSAGetLastError()));
  }
  // The listener must not block either: a connection that disappears after the poll would
  // otherwise leave accept waiting without a limit.
  if (::listen(l.impl_->s, 64) != 0 || !makeNonBlocking(l.impl_->s)) {
    return base::fail("listen: " + wsaText(WSAGetLastError()));
  }
  int len = sizeof(sin);
  // bind was given port 0, so the number the system picked is known only from here.
  getsockname(l.impl_->s, reinterpret_cast<sockaddr*>(&sin), &len);
  l.impl_->port = ntohs(sin.sin_port);
  return l;
}

base::Result<Stream> Listener::accept(Millis timeout) {
  if (!impl_) return base::fail("closed");
  auto w = waitFor(impl_->s, POLLRDNORM, timeout);
  if (!w) return std::unexpected(w.error());
  if (!*w) return base::fail("i/o timeout");
  SOCKET s = ::accept(impl_->s, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    // The waiting connection was reset or gone by the time of accept; the caller sees the same
    // result as when none came.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) return base::fail("i/o timeout");
    return base::fail("accept: " + wsaText(err));
  }
  auto impl = std::make_unique<Stream::Impl>();
  // impl takes the socket before makeNonBlocking can fail, so that failure closes it as well.
  impl->s = s;
  if (!makeNonBlocking(s)) return base::fail("accept: " + wsaText(WSAGetLastError()));
  return Stream(std::move(impl));
}

}  // namespace connectproxy
