#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

#include "base/wintext.h"
#include "connectproxy/stream_platform.h"

namespace connectproxy {

namespace {

std::string wsaText(int code) { return base::systemErrorText(static_cast<unsigned long>(code)); }

int millis(Millis m) { return static_cast<int>(std::clamp<long long>(m.count(), 0, 1 << 30)); }

SOCKET socketOf(const Stream& s) { return static_cast<SOCKET>(s.impl()->handle); }

base::Result<bool> pollOne(SOCKET s, short events, Millis timeout) {
  WSAPOLLFD p{s, events, 0};
  int n = WSAPoll(&p, 1, millis(timeout));
  if (n < 0) return base::fail("poll: " + wsaText(WSAGetLastError()));
  return n > 0;
}

detail::Io outcome(int n) {
  if (n >= 0) return {static_cast<std::size_t>(n), false, {}};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {0, true, {}};
  return {0, false, wsaText(err)};
}

bool makeNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Winsock counts its users: each socket starts its own use, and its Impl
// ends it ("WSAStartup function", "WSACleanup function").
std::unique_ptr<Stream::Impl> adopt(SOCKET s) {
  auto impl = std::make_unique<Stream::Impl>();
  impl->handle = static_cast<std::uintptr_t>(s);
  return impl;
}

}  // namespace

Stream::Impl::~Impl() {
  if (handle == kNone) return;
  closesocket(static_cast<SOCKET>(handle));
  WSACleanup();
}

void Stream::shutdownWrite() {
  if (open()) ::shutdown(socketOf(*this), SD_SEND);
}

namespace detail {

base::Result<std::unique_ptr<Stream::Impl>> openSocket(int family) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return base::fail("winsock could not start");
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET || !makeNonBlocking(s)) {
    const int err = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return base::fail("socket: " + wsaText(err));
  }
  return adopt(s);
}

base::Result<Stream> startConnect(const std::string& ip, std::uint16_t port, bool& done) {
  // Winsock must be started before getaddrinfo; the socket's own use does
  // it, so the address is read with a use held for the call.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return base::fail("winsock could not start");
  ADDRINFOA hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOA* found = nullptr;
  const bool parsed = getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) == 0 && found;
  auto impl = parsed ? openSocket(found->ai_family) : base::fail("not an IP address: " + ip);
  WSACleanup();
  if (!impl) {
    if (found) freeaddrinfo(found);
    return std::unexpected(impl.error());
  }
  const int rc = ::connect(static_cast<SOCKET>((*impl)->handle), found->ai_addr, static_cast<int>(found->ai_addrlen));
  const int err = WSAGetLastError();
  freeaddrinfo(found);
  if (rc != 0 && err != WSAEWOULDBLOCK) return base::fail("connect: " + wsaText(err));
  done = rc == 0;
  return Stream(std::move(*impl));
}

base::Result<void> connectResult(Stream& s) {
  int err = 0;
  int len = sizeof(err);
  getsockopt(socketOf(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) return base::fail("connect: " + wsaText(err));
  return {};
}

Io receive(Stream& s, std::span<std::uint8_t> buf) {
  const int n = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 20));
  return outcome(::recv(socketOf(s), reinterpret_cast<char*>(buf.data()), n, 0));
}

Io send(Stream& s, std::span<const std::uint8_t> data) {
  const int n = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
  return outcome(::send(socketOf(s), reinterpret_cast<const char*>(data.data()), n, 0));
}

base::Result<bool> wait(Stream& s, Wait what, Millis timeout) {
  // A refused connection shows as an error on the socket, which WSAPoll
  // reports too; connectResult then reads it.
  return pollOne(socketOf(s), what == Wait::read ? POLLRDNORM : POLLWRNORM, timeout);
}

void setNoDelay(Stream& s) {
  BOOL one = TRUE;
  setsockopt(socketOf(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

base::Result<void> waitReadable(Stream& a, bool wantA, Stream& b, bool wantB, Millis timeout, bool& aReady,
                                bool& bReady) {
  // WSAPoll takes no negative socket as "skip", so only the wanted ones go in.
  WSAPOLLFD p[2];
  int count = 0, ia = -1, ib = -1;
  if (wantA) p[ia = count++] = WSAPOLLFD{socketOf(a), POLLRDNORM, 0};
  if (wantB) p[ib = count++] = WSAPOLLFD{socketOf(b), POLLRDNORM, 0};
  aReady = bReady = false;
  if (count == 0) return {};
  int n = WSAPoll(p, static_cast<ULONG>(count), millis(timeout));
  if (n < 0) return base::fail("poll: " + wsaText(WSAGetLastError()));
  aReady = ia >= 0 && p[ia].revents != 0;
  bReady = ib >= 0 && p[ib].revents != 0;
  return {};
}

}  // namespace detail

base::Result<Listener> Listener::listenLoopback() {
  auto socket = detail::openSocket(AF_INET);
  if (!socket) return std::unexpected(socket.error());
  const SOCKET s = static_cast<SOCKET>((*socket)->handle);
  Listener l;
  l.impl_ = std::make_unique<Impl>();
  l.impl_->socket = Stream(std::move(*socket));
  // No other program may take over the port while we hold it ("Using
  // SO_REUSEADDR and SO_EXCLUSIVEADDRUSE").
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof(sin);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(s, 64) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return base::fail("listen: " + wsaText(WSAGetLastError()));
  }
  l.impl_->port = ntohs(sin.sin_port);
  return l;
}

base::Result<Stream> Listener::accept(Millis timeout) {
  if (!impl_) return base::fail("closed");
  const SOCKET listening = socketOf(impl_->socket);
  auto w = pollOne(listening, POLLRDNORM, timeout);
  if (!w) return std::unexpected(w.error());
  if (!*w) return base::fail("i/o timeout");
  SOCKET s = ::accept(listening, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    // The connection may have gone before it was taken: nothing to serve.
    const int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET) return base::fail("i/o timeout");
    return base::fail("accept: " + wsaText(err));
  }
  // The accepted socket is a user of Winsock of its own, like every other.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    closesocket(s);
    return base::fail("winsock could not start");
  }
  auto impl = adopt(s);
  if (!makeNonBlocking(s)) return base::fail("accept: " + wsaText(WSAGetLastError()));
  return Stream(std::move(impl));
}

}  // namespace connectproxy
