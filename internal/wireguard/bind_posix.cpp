#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/sockaddr.h"

namespace wireguard {

namespace {

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A zone is an interface index or an interface name.
std::uint32_t scopeOf(const std::string& zone) {
  if (zone.empty()) return 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(zone.c_str(), &end, 10);
  if (end && *end == 0) return static_cast<std::uint32_t>(v);
  return ::if_nametoindex(zone.c_str());
}

class UDPBind final : public Bind {
 public:
  ~UDPBind() override { Close(); }

  base::Result<std::uint16_t> Open(std::uint16_t port) override {
    std::unique_lock lk(mu_);
    if (open_) return base::fail("udp: already open");
    // With port 0 the IPv4 socket picks one; the IPv6 socket must get the
    // same, which another program may hold: try again a few times.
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
    Receiving rx(*this, which);
    if (!rx.counted()) return base::fail("udp: closed");
    const int fd = rx.fd;
    for (;;) {
      if (!open_.load()) return base::fail("udp: closed");
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
      if (n >= 0) {
        from = sockaddrs::fromStorage(ss);
        return static_cast<std::size_t>(n);
      }
      if (auto w = rx.awaitAfter(errno); !w) return std::unexpected(w.error());
    }
  }

  base::Result<void> Send(std::span<const std::uint8_t> data, const base::AddrPort& to) override {
    std::shared_lock lk(mu_);
    if (!open_) return base::fail("udp: closed");
    Target t;
    if (!target(to, t)) return base::fail("udp: no socket for the address family of " + to.toString());
    for (;;) {
      ssize_t n = ::sendto(t.fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&t.ss), t.sl);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == ENOBUFS) {
        pollfd p{t.fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        return base::fail("udp: send buffer full");
      }
      return base::fail(errnoText("udp: send to " + to.toString(), errno));
    }
  }

  base::Result<std::size_t> ReceiveBatch(std::size_t which, std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<Received> out) override {
    if (bufs.empty() || out.size() < bufs.size()) return base::fail("udp: no buffer to receive into");
    Receiving rx(*this, which);
    if (!rx.counted()) return base::fail("udp: closed");
    const int fd = rx.fd;
    // Merged datagrams from here on, when the system offers them.
    if (!groAsked_[which].exchange(true)) {
      int one = 1;
      ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    }
    constexpr std::size_t kMax = 64;
    const std::size_t n = std::min(bufs.size(), kMax);
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    sockaddr_storage addrs[kMax];
    alignas(cmsghdr) char ctrl[kMax][CMSG_SPACE(sizeof(int))];
    for (;;) {
      if (!open_.load()) return base::fail("udp: closed");
      for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got > 0) {
        for (int i = 0; i < got; ++i) {
          Received& r = out[i];
          r.len = std::min<std::size_t>(msgs[i].msg_len, bufs[i].size());
          r.segment = r.len;
          for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int seg = 0;
              std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
              if (seg > 0) r.segment = static_cast<std::size_t>(seg);
            }
          }
          r.from = sockaddrs::fromStorage(addrs[i]);
        }
        return static_cast<std::size_t>(got);
      }
      if (got == 0) continue;
      if (auto w = rx.awaitAfter(errno); !w) return std::unexpected(w.error());
    }
  }

  base::Result<void> SendBatch(std::span<const std::span<const std::uint8_t>> datagrams,
                               const base::AddrPort& to) override {
    std::shared_lock lk(mu_);
    if (!open_) return base::fail("udp: closed");
    Target t;
    if (!target(to, t)) return base::fail("udp: no socket for the address family of " + to.toString());
    std::atomic<bool>& gso = t.fd == fd4_ ? gso4_ : gso6_;
    base::Result<void> result;
    std::size_t i = 0;
    while (i < datagrams.size()) {
      // A run of datagrams of one size (the last may be shorter) leaves
      // in one system call that the system cuts up.
      std::size_t j = i + 1;
      const std::size_t seg = datagrams[i].size();
      std::size_t total = seg;
      if (gso.load(std::memory_order_relaxed) && seg > 0) {
        while (j < datagrams.size() && j - i < kMaxSegments && total + datagrams[j].size() <= kMaxGsoBytes &&
               datagrams[j].size() == seg) {
          total += seg;
          ++j;
        }
        if (j < datagrams.size() && j - i < kMaxSegments && datagrams[j].size() > 0 && datagrams[j].size() < seg &&
            total + datagrams[j].size() <= kMaxGsoBytes) {
          ++j;
        }
      }
      if (j - i >= 2) {
        int err = sendRun(t, datagrams.subspan(i, j - i), seg);
        if (err == 0) {
          i = j;
          continue;
        }
        if (err == EIO || err == EINVAL || err == EOPNOTSUPP) {
          gso.store(false);  // the path cannot take it: one by one from now on
          continue;
        }
        result = base::fail(errnoText("udp: send to " + to.toString(), err));
        i = j;
        continue;
      }
      // One by one, as many per system call as fit.
      j = i;
      while (j < datagrams.size() && j - i < kMaxSegments) ++j;
      if (gso.load(std::memory_order_relaxed)) j = i + 1;
      int err = sendEach(t, datagrams.subspan(i, j - i));
      if (err != 0) result = base::fail(errnoText("udp: send to " + to.toString(), err));
      i = j;
    }
    return result;
  }

  void Close() override {
    {
      std::unique_lock lk(mu_);
      if (!open_.exchange(false)) return;
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    {
      std::unique_lock al(activeMu_);
      activeCv_.wait(al, [&] { return active_ == 0; });
    }
    std::unique_lock lk(mu_);
    closeAll();
  }

 private:
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxGsoBytes = 65000;

  // A receiver, counted while it uses a socket: the descriptors stay valid
  // until it leaves, because Close waits for every counted receiver first.
  class Receiving {
   public:
    Receiving(UDPBind& b, std::size_t which) : b_(b) {
      std::shared_lock lk(b.mu_);
      if (!b.open_ || which >= b.socks_.size()) return;
      fd = b.socks_[which];
      wake_ = b.wake_;
      std::lock_guard al(b.activeMu_);
      ++b.active_;
      counted_ = true;
    }
    ~Receiving() {
      if (!counted_) return;
      std::lock_guard al(b_.activeMu_);
      if (--b_.active_ == 0) b_.activeCv_.notify_all();
    }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

    bool counted() const { return counted_; }

    // After a receive that got nothing with error `err`: waits for data or
    // Close when the socket is merely empty. An error value ends the
    // receive; success means try again.
    base::Result<void> awaitAfter(int err) const {
      if (err == EINTR) return {};
      if (err != EAGAIN && err != EWOULDBLOCK) {
        // Errors queued from ICMP (port or host unreachable) concern one
        // earlier send, not the socket: each is reported once.
        if (err == EBADF || err == ENOTSOCK) return base::fail(errnoText("udp: receive", err));
        return {};
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return base::fail(errnoText("udp: poll", errno));
      if (p[1].revents) return base::fail("udp: closed");
      return {};
    }

    int fd = -1;

   private:
    UDPBind& b_;
    int wake_ = -1;
    bool counted_ = false;
  };

  struct Target {
    int fd = -1;
    sockaddr_storage ss{};
    socklen_t sl = 0;
  };

  // The socket and address for a destination; false when no socket of its
  // family is open. Called with mu_ held.
  bool target(const base::AddrPort& to, Target& t) const {
    t.sl = static_cast<socklen_t>(sockaddrs::toStorage(to, scopeOf(to.addr.unmap().zone()), t.ss));
    if (t.ss.ss_family == AF_INET) t.fd = fd4_;
    if (t.ss.ss_family == AF_INET6) t.fd = fd6_;
    return t.fd >= 0;
  }

  // Waits a little for room in the send buffer; false when none came.
  static bool waitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  // Sends datagrams of `segment` bytes (the last may be shorter) in one
  // call for the system to cut up; 0 or the errno.
  static int sendRun(const Target& t, std::span<const std::span<const std::uint8_t>> run, std::size_t segment) {
    iovec iov[kMaxSegments];
    for (std::size_t k = 0; k < run.size(); ++k) iov[k] = {const_cast<std::uint8_t*>(run[k].data()), run[k].size()};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr m{};
    m.msg_name = const_cast<sockaddr_storage*>(&t.ss);
    m.msg_namelen = t.sl;
    m.msg_iov = iov;
    m.msg_iovlen = run.size();
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const std::uint16_t size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    for (int tries = 0;; ++tries) {
      if (::sendmsg(t.fd, &m, 0) >= 0) return 0;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == ENOBUFS) && tries < 3 && waitWritable(t.fd)) continue;
      return errno;
    }
  }

  // Sends each datagram as its own, several per call; 0 or the last errno
  // (a datagram that fails is skipped).
  static int sendEach(const Target& t, std::span<const std::span<const std::uint8_t>> ds) {
    mmsghdr msgs[kMaxSegments];
    iovec iov[kMaxSegments];
    const std::size_t n = std::min(ds.size(), kMaxSegments);
    for (std::size_t k = 0; k < n; ++k) {
      iov[k] = {const_cast<std::uint8_t*>(ds[k].data()), ds[k].size()};
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&t.ss);
      msgs[k].msg_hdr.msg_namelen = t.sl;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int last = 0;
    std::size_t done = 0;
    int tries = 0;
    while (done < n) {
      int r = ::sendmmsg(t.fd, msgs + done, static_cast<unsigned>(n - done), 0);
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == ENOBUFS) && ++tries <= 3 && waitWritable(t.fd)) continue;
      last = errno;
      ++done;  // skip the one that failed
    }
    return last;
  }

  static void setBuffers(int fd) {
    int size = kSocketBufferSize;
    // The forcing variants pass the system limit when we may (root).
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }

  // Opens one socket; -1 with `err` set on failure, -2 when the family is
  // not supported by the system.
  static int openOne(int family, std::uint16_t& port, int& err) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      return (err == EAFNOSUPPORT || err == EPROTONOSUPPORT) ? -2 : -1;
    }
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setBuffers(fd);
    sockaddr_storage ss{};
    socklen_t sl;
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      err = errno;
      ::close(fd);
      return (family == AF_INET6 && err == EADDRNOTAVAIL) ? -2 : -1;
    }
    sl = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) {
      err = errno;
      ::close(fd);
      return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
  }

  base::Result<std::uint16_t> openBoth(std::uint16_t port) {
    retryable_ = false;
    std::uint16_t p = port;
    int err = 0;
    int fd4 = openOne(AF_INET, p, err);
    if (fd4 == -2) fd4 = -1, err = 0;  // no IPv4: IPv6 alone
    else if (fd4 < 0) return base::fail(errnoText("udp: listen on port " + std::to_string(port), err));
    int fd6 = openOne(AF_INET6, p, err);
    if (fd6 == -1) {
      if (fd4 >= 0) ::close(fd4);
      retryable_ = err == EADDRINUSE;
      return base::fail(errnoText("udp: listen on port " + std::to_string(p) + " (IPv6)", err));
    }
    if (fd6 == -2) fd6 = -1;
    if (fd4 < 0 && fd6 < 0) return base::fail("udp: neither IPv4 nor IPv6 is available");
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int e = errno;
      if (fd4 >= 0) ::close(fd4);
      if (fd6 >= 0) ::close(fd6);
      return base::fail(errnoText("udp: eventfd", e));
    }
    fd4_ = fd4;
    fd6_ = fd6;
    wake_ = wake;
    socks_.clear();
    groAsked_[0] = false;
    groAsked_[1] = false;
    if (fd4 >= 0) socks_.push_back(fd4);
    if (fd6 >= 0) socks_.push_back(fd6);
    open_ = true;
    return p;
  }

  void closeAll() {
    if (fd4_ >= 0) ::close(fd4_);
    if (fd6_ >= 0) ::close(fd6_);
    if (wake_ >= 0) ::close(wake_);
    fd4_ = fd6_ = wake_ = -1;
    socks_.clear();
  }

  mutable std::shared_mutex mu_;
  std::mutex activeMu_;
  std::condition_variable activeCv_;
  int active_ = 0;
  std::atomic<bool> open_{false};
  // Whether sending in runs the system cuts up works, per family.
  std::atomic<bool> gso4_{true}, gso6_{true};
  // Whether a receive queue was switched to merged datagrams.
  std::atomic<bool> groAsked_[2] = {false, false};
  bool retryable_ = false;
  int fd4_ = -1;
  int fd6_ = -1;
  int wake_ = -1;
  std::vector<int> socks_;
};

}  // namespace

std::unique_ptr<Bind> newUDPBind() { return std::make_unique<UDPBind>(); }

}  // namespace wireguard
