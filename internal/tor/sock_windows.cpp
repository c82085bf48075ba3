#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "base/wintext.h"
#include "tor/sock.h"

namespace tor {

namespace {

std::string wsaText(int code) { return base::systemErrorText(static_cast<unsigned long>(code)); }

}  // namespace

struct Socket::Impl {
  // Winsock counts its users, so each socket starts and cleans up its own use.
  bool started = false;
  int startErr = 0;
  SOCKET s = INVALID_SOCKET;
  // The socket's network events, and the event that interrupt() sets; every
  // wait watches both.
  WSAEVENT net = WSA_INVALID_EVENT;
  HANDLE cancel = nullptr;
  std::atomic<bool> interrupted{false};

  Impl() {
    WSADATA wsa;
    startErr = WSAStartup(MAKEWORD(2, 2), &wsa);
    started = startErr == 0;
    net = WSACreateEvent();
    cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Impl() {
    closeSocket();
    if (net != WSA_INVALID_EVENT) WSACloseEvent(net);
    if (cancel != nullptr) CloseHandle(cancel);
    if (started) WSACleanup();
  }

  int closeSocket() {
    if (s == INVALID_SOCKET) return 0;
    SOCKET old = s;
    s = INVALID_SOCKET;
    return closesocket(old) == 0 ? 0 : WSAGetLastError();
  }

  // Waits until the socket reports one of the network events in mask.
  base::Result<WSANETWORKEVENTS> waitFor(long mask, Clock::time_point deadline) {
    for (;;) {
      if (interrupted.load()) return base::fail(kCanceledText);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::fail(kTimeoutText);
      HANDLE hs[2] = {net, cancel};
      DWORD w = WaitForMultipleObjects(2, hs, FALSE, static_cast<DWORD>(std::min<long long>(left, 60'000)));
      if (w == WAIT_OBJECT_0 + 1) return base::fail(kCanceledText);
      if (w == WAIT_TIMEOUT) continue;
      if (w != WAIT_OBJECT_0) return base::fail("wait: " + wsaText(static_cast<int>(GetLastError())));
      WSANETWORKEVENTS ne{};
      if (WSAEnumNetworkEvents(s, net, &ne) != 0) return base::fail("wait: " + wsaText(WSAGetLastError()));
      if ((ne.lNetworkEvents & mask) != 0) return ne;
    }
  }

  base::Result<void> connectOne(const ADDRINFOW* ai, Clock::time_point deadline) {
    s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return base::fail("socket: " + wsaText(WSAGetLastError()));
    // Also makes the socket non-blocking.
    if (WSAEventSelect(s, net, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      return base::fail("socket: " + wsaText(WSAGetLastError()));
    }
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return {};
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return base::fail("connect: " + wsaText(err));
    auto ne = waitFor(FD_CONNECT, deadline);
    if (!ne) return std::unexpected(ne.error());
    if (int e = ne->iErrorCode[FD_CONNECT_BIT]; e != 0) return base::fail("connect: " + wsaText(e));
    return {};
  }
};

Socket::Socket() : impl_(std::make_unique<Impl>()) {}
Socket::~Socket() = default;

void Socket::interrupt() {
  if (impl_->interrupted.exchange(true)) return;
  if (impl_->cancel != nullptr) SetEvent(impl_->cancel);
}

base::Result<void> Socket::connect(const std::string& host, const std::string& port, Clock::time_point deadline) {
  Impl& m = *impl_;
  if (!m.started) return base::fail("WSAStartup: " + wsaText(m.startErr));
  if (m.net == WSA_INVALID_EVENT || m.cancel == nullptr) return base::fail("socket events could not be created");
  if (m.s != INVALID_SOCKET) return base::fail("already connected");
  if (m.interrupted.load()) return base::fail(kCanceledText);

  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* list = nullptr;
  std::wstring whost = base::widen(host);
  std::wstring wport = base::widen(port);
  int rc = GetAddrInfoW(host.empty() ? nullptr : whost.c_str(), wport.c_str(), &hints, &list);
  if (rc != 0) return base::fail("lookup " + host + ": " + wsaText(rc));
  base::Result<void> last = base::fail("no addresses");
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    last = m.connectOne(ai, deadline);
    if (last) break;
    m.closeSocket();
    if (m.interrupted.load() || Clock::now() >= deadline) break;
  }
  FreeAddrInfoW(list);
  return last;
}

base::Result<void> Socket::writeAll(std::span<const std::uint8_t> data, Clock::time_point deadline) {
  Impl& m = *impl_;
  if (m.s == INVALID_SOCKET) return base::fail("not connected");
  while (!data.empty()) {
    if (m.interrupted.load()) return base::fail(kCanceledText);
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    int n = ::send(m.s, reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    int err = WSAGetLastError();
    if (n == SOCKET_ERROR && err == WSAEWOULDBLOCK) {
      if (auto w = m.waitFor(FD_WRITE | FD_CLOSE, deadline); !w) return std::unexpected(w.error());
      continue;
    }
    return base::fail("write: " + wsaText(err));
  }
  return {};
}

base::Result<void> Socket::readFull(std::span<std::uint8_t> buf, Clock::time_point deadline) {
  Impl& m = *impl_;
  if (m.s == INVALID_SOCKET) return base::fail("not connected");
  while (!buf.empty()) {
    if (m.interrupted.load()) return base::fail(kCanceledText);
    int chunk = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 20));
    int n = ::recv(m.s, reinterpret_cast<char*>(buf.data()), chunk, 0);
    if (n > 0) {
      buf = buf.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return base::fail("EOF");
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      // recv re-arms FD_READ, so data or a close that arrives from now on wakes the wait.
      if (auto w = m.waitFor(FD_READ | FD_CLOSE, deadline); !w) return std::unexpected(w.error());
      continue;
    }
    return base::fail("read: " + wsaText(err));
  }
  return {};
}

base::Result<void> Socket::close() {
  if (int err = impl_->closeSocket(); err != 0) return base::fail("close: " + wsaText(err));
  return {};
}

}  // namespace tor
