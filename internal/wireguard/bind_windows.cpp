#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/wintext.h"
#include "wireguard/bind.h"
#include "wireguard/sockaddr.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace wireguard {

namespace {

std::string wsaText(const std::string& what, int err) {
  return what + ": " + base::systemErrorText(static_cast<unsigned long>(err));
}

class UDPBind final : public Bind {
 public:
  UDPBind() {
    WSADATA wsa;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }
  ~UDPBind() override {
    Close();
    if (started_) ::WSACleanup();
  }

  base::Result<std::uint16_t> Open(std::uint16_t port) override {
    std::unique_lock lk(mu_);
    if (!started_) return base::fail("udp: winsock is not available");
    if (open_) return base::fail("udp: already open");
    for (int attempt = 0;; ++attempt) {
      auto r = openBoth(port);
      if (r) return *r;
      if (port != 0 || attempt >= 10 || !retryable_) return r;
    }
  }

  std::size_t Receivers() const override {
    std::shared_lock lk(mu_);
    return socks_.size();
  }

  base::Result<std::size_t> Receive(std::size_t which, std::span<std::uint8_t> buf,
                                    base::AddrPort& from) override {
    SOCKET s;
    HANDLE events[2];
    {
      std::shared_lock lk(mu_);
      if (!open_ || which >= socks_.size()) return base::fail("udp: closed");
      s = socks_[which].s;
      events[0] = socks_[which].ev;
      events[1] = closeEv_;
      std::lock_guard al(activeMu_);
      ++active_;
    }
    struct Leave {
      UDPBind* b;
      ~Leave() {
        std::lock_guard al(b->activeMu_);
        if (--b->active_ == 0) b->activeCv_.notify_all();
      }
    } leave{this};
    for (;;) {
      if (!open_.load()) return base::fail("udp: closed");
      sockaddr_storage ss{};
      int sl = sizeof ss;
      int n = ::recvfrom(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                         reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n >= 0) {
        from = sockaddrs::fromStorage(ss);
        return static_cast<std::size_t>(n);
      }
      int err = ::WSAGetLastError();
      if (err == WSAEMSGSIZE) {
        from = sockaddrs::fromStorage(ss);
        return buf.size();
      }
      if (err == WSAECONNRESET || err == WSAENETRESET) continue;
      if (err != WSAEWOULDBLOCK) return base::fail(wsaText("udp: receive", err));
      DWORD w = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
      if (w == WSA_WAIT_EVENT_0 + 1) return base::fail("udp: closed");
      if (w == WSA_WAIT_EVENT_0) ::WSAResetEvent(events[0]);
      else if (w == WSA_WAIT_FAILED) return base::fail(wsaText("udp: wait", ::WSAGetLastError()));
    }
  }

  base::Result<void> Send(std::span<const std::uint8_t> data, const base::AddrPort& to) override {
    std::shared_lock lk(mu_);
    if (!open_) return base::fail("udp: closed");
    sockaddr_storage ss{};
    const base::IPAddr addr = to.addr.unmap();
    const std::string& zone = addr.zone();
    const auto scope = zone.empty() ? 0u : static_cast<std::uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
    const int sl = sockaddrs::toStorage(to, scope, ss);
    SOCKET s = ss.ss_family == AF_INET ? s4_ : ss.ss_family == AF_INET6 ? s6_ : INVALID_SOCKET;
    if (s == INVALID_SOCKET) return base::fail("udp: no socket for the address family of " + to.toString());
    int n = ::sendto(s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                     reinterpret_cast<sockaddr*>(&ss), sl);
    if (n == SOCKET_ERROR) return base::fail(wsaText("udp: send to " + to.toString(), ::WSAGetLastError()));
    return {};
  }

  void Close() override {
    {
      std::unique_lock lk(mu_);
      if (!open_.exchange(false)) return;
      ::WSASetEvent(closeEv_);
    }
    {
      std::unique_lock al(activeMu_);
      activeCv_.wait(al, [&] { return active_ == 0; });
    }
    std::unique_lock lk(mu_);
    closeAll();
  }

 private:
  struct Sock {
    SOCKET s;
    WSAEVENT ev;
  };

  // Opens one socket; INVALID_SOCKET with `err` set on failure;
  // `unsupported` when the family does not exist here.
  static SOCKET openOne(int family, std::uint16_t& port, int& err, bool& unsupported) {
    unsupported = false;
    SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      err = ::WSAGetLastError();
      unsupported = err == WSAEAFNOSUPPORT || err == WSAEPROTONOSUPPORT;
      return INVALID_SOCKET;
    }
    // A port-unreachable answer to one send must not fail later receives.
    BOOL off = FALSE;
    DWORD got = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
    DWORD one = 1;
    if (family == AF_INET6) {
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    // No other program may bind the same port under us.
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    int size = kSocketBufferSize;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    sockaddr_storage ss{};
    int sl;
    if (family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      sl = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      sl = sizeof *sa;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      err = ::WSAGetLastError();
      ::closesocket(s);
      unsupported = family == AF_INET6 && err == WSAEADDRNOTAVAIL;
      return INVALID_SOCKET;
    }
    sl = sizeof ss;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
      err = ::WSAGetLastError();
      ::closesocket(s);
      return INVALID_SOCKET;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return s;
  }

  base::Result<std::uint16_t> openBoth(std::uint16_t port) {
    retryable_ = false;
    std::uint16_t p = port;
    int err = 0;
    bool unsupported = false;
    SOCKET s4 = openOne(AF_INET, p, err, unsupported);
    if (s4 == INVALID_SOCKET && !unsupported) {
      return base::fail(wsaText("udp: listen on port " + std::to_string(port), err));
    }
    SOCKET s6 = openOne(AF_INET6, p, err, unsupported);
    if (s6 == INVALID_SOCKET && !unsupported) {
      if (s4 != INVALID_SOCKET) ::closesocket(s4);
      retryable_ = err == WSAEADDRINUSE || err == WSAEACCES;
      return base::fail(wsaText("udp: listen on port " + std::to_string(p) + " (IPv6)", err));
    }
    if (s4 == INVALID_SOCKET && s6 == INVALID_SOCKET) return base::fail("udp: neither IPv4 nor IPv6 is available");
    closeEv_ = ::WSACreateEvent();
    s4_ = s4;
    s6_ = s6;
    socks_.clear();
    for (SOCKET s : {s4, s6}) {
      if (s == INVALID_SOCKET) continue;
      WSAEVENT ev = ::WSACreateEvent();
      ::WSAEventSelect(s, ev, FD_READ);
      socks_.push_back({s, ev});
    }
    open_ = true;
    return p;
  }

  void closeAll() {
    for (auto& k : socks_) {
      ::closesocket(k.s);
      ::WSACloseEvent(k.ev);
    }
    socks_.clear();
    if (closeEv_ != WSA_INVALID_EVENT) ::WSACloseEvent(closeEv_);
    closeEv_ = WSA_INVALID_EVENT;
    s4_ = s6_ = INVALID_SOCKET;
  }

  bool started_ = false;
  mutable std::shared_mutex mu_;
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;
  std::atomic<bool> open_{false};
  bool retryable_ = false;
  SOCKET s4_ = INVALID_SOCKET;
  SOCKET s6_ = INVALID_SOCKET;
  WSAEVENT closeEv_ = WSA_INVALID_EVENT;
  std::vector<Sock> socks_;
};

}  // namespace

std::unique_ptr<Bind> newUDPBind() { return std::make_unique<UDPBind>(); }

}  // namespace wireguard
