#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "tun/offload.h"
#include "tun/tun.h"

namespace tun {

namespace {

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Sets the MTU and brings the interface up through an ordinary socket.
base::Result<void> configureLink(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::fail(errnoText("tun: socket", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (::ioctl(s, SIOCSIFMTU, &ifr) < 0) {
    int err = errno;
    ::close(s);
    return base::fail(errnoText("tun: set mtu", err));
  }
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
    int err = errno;
    ::close(s);
    return base::fail(errnoText("tun: get flags", err));
  }
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
    int err = errno;
    ::close(s);
    return base::fail(errnoText("tun: set up", err));
  }
  ::close(s);
  return {};
}

// With offload the system hands over TCP segments of up to 64 KiB behind
// one set of headers and takes merged ones; every frame then carries a
// small header in front (see offload.h).
class LinuxTUN final : public Device {
 public:
  LinuxTUN(int fd, int wake, std::string name, int mtu, bool vnet, bool offload)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), vnet_(vnet), offload_(offload) {
    if (vnet_) frame_.resize(offload::kFrameHeaderSize + 65536);
  }
  ~LinuxTUN() override {
    Close();
    ::close(wake_);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::size_t size = 0;
    const std::span<std::uint8_t> one[1] = {buf};
    auto n = ReadBatch(one, {&size, 1});
    if (!n) return std::unexpected(n.error());
    return size;
  }

  base::Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> sizes) override {
    if (bufs.empty() || sizes.size() < bufs.size()) return base::fail("tun: no buffer to read into");
    Use use(*this);
    if (!use.ok) return base::fail("tun device is closed");
    if (!vnet_) {
      auto n = readFrame(bufs[0]);
      if (!n) return std::unexpected(n.error());
      sizes[0] = *n;
      return 1;
    }
    std::lock_guard rl(readMu_);
    std::size_t count = 0;
    for (;;) {
      if (splitter_.remaining() == 0) {
        // With room left, the batch goes on into the next frame when the
        // system already has one (a large segment seldom fills the batch
        // exactly, and a fuller batch leaves in fewer system calls); it
        // waits for one only while it is empty.
        base::Result<std::size_t> n = count == 0 ? readFrame(frame_) : readFrameIfReady(frame_);
        if (!n || *n == 0) {
          if (count > 0) return count;
          if (!n) return std::unexpected(n.error());
          continue;
        }
        if (*n < offload::kFrameHeaderSize) continue;
        auto h = offload::decodeHeader(std::span<const std::uint8_t, offload::kFrameHeaderSize>(frame_.data(), offload::kFrameHeaderSize));
        auto body = std::span<std::uint8_t>(frame_.data() + offload::kFrameHeaderSize, *n - offload::kFrameHeaderSize);
        if (!splitter_.reset(h, body)) continue;  // a frame we cannot take apart is dropped
      }
      while (count < bufs.size() && splitter_.remaining() > 0) {
        auto r = splitter_.next(bufs[count]);
        if (!r) {
          if (count == 0) return std::unexpected(r.error());
          continue;
        }
        sizes[count++] = *r;
      }
      if (count == bufs.size()) return count;
    }
  }

  base::Result<void> Write(std::span<const std::uint8_t> packet) override {
    Use use(*this);
    if (!use.ok) return base::fail("tun device is closed");
    return writeOne(packet);
  }

  base::Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets) override {
    Use use(*this);
    if (!use.ok) return base::fail("tun device is closed");
    base::Result<void> result;
    for (std::size_t i = 0; i < packets.size();) {
      const std::size_t n = offload_ && merge_.load(std::memory_order_relaxed) ? offload::mergeable(packets.subspan(i)) : 1;
      if (n >= 2) {
        std::uint8_t head[offload::kFrameHeaderSize + 128];
        const std::size_t headLen = offload::mergedHeaders(packets.subspan(i), n, head);
        const std::size_t hdrLen = headLen - offload::kFrameHeaderSize;
        iovec iov[65];
        iov[0] = {head, headLen};
        for (std::size_t k = 0; k < n; ++k) {
          const auto& p = packets[i + k];
          iov[k + 1] = {const_cast<std::uint8_t*>(p.data() + hdrLen), p.size() - hdrLen};
        }
        auto w = writeVec(iov, static_cast<int>(n + 1));
        if (w) {
          i += n;
          continue;
        }
        if (w.error().text.find(std::strerror(EINVAL)) == std::string::npos) {
          result = w;
          i += n;
          continue;
        }
        // The system refuses merged frames: send packets one by one from now on.
        merge_.store(false);
      }
      if (auto w = writeOne(packets[i]); !w) result = w;
      ++i;
    }
    return result;
  }

  int MTU() const override { return mtu_; }
  base::Result<std::string> Name() const override { return name_; }

  // Wakes blocked readers and writers, waits for them to leave, then
  // closes the descriptor: the interface goes away with it.
  void Close() override {
    std::unique_lock lk(mu_);
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    idle_.wait(lk, [&] { return users_ == 0; });
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Marks a Read or Write in progress, so Close never closes the
  // descriptor under it.
  struct Use {
    explicit Use(LinuxTUN& t) : tun(t) {
      std::lock_guard lk(tun.mu_);
      ok = !tun.closed_.load();
      if (ok) ++tun.users_;
    }
    ~Use() {
      if (!ok) return;
      std::lock_guard lk(tun.mu_);
      if (--tun.users_ == 0) tun.idle_.notify_all();
    }
    LinuxTUN& tun;
    bool ok = false;
  };

  // One frame as the system hands it over; waits only when none is ready.
  base::Result<std::size_t> readFrame(std::span<std::uint8_t> buf) {
    for (;;) {
      if (closed_.load()) return base::fail("tun device is closed");
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(errnoText("tun: read", errno));
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(errnoText("tun: poll", errno));
      }
      if (fds[1].revents != 0 || closed_.load()) return base::fail("tun device is closed");
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return base::fail("tun: device error");
    }
  }

  // One frame if the system has one ready, else 0 (never waits).
  base::Result<std::size_t> readFrameIfReady(std::span<std::uint8_t> buf) {
    for (;;) {
      if (closed_.load()) return base::fail("tun device is closed");
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0 || errno == EAGAIN) return 0;
      if (errno == EINTR) continue;
      return base::fail(errnoText("tun: read", errno));
    }
  }

  base::Result<void> writeOne(std::span<const std::uint8_t> packet) {
    if (!vnet_) {
      iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
      return writeVec(&iov, 1);
    }
    // No offload asked for: the system checks the packet as it is.
    std::uint8_t none[offload::kFrameHeaderSize] = {};
    iovec iov[2] = {{none, sizeof none}, {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    return writeVec(iov, 2);
  }

  base::Result<void> writeVec(iovec* iov, int count) {
    for (;;) {
      if (closed_.load()) return base::fail("tun device is closed");
      ssize_t n = ::writev(fd_, iov, count);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return base::fail(errnoText("tun: write", errno));
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  int fd_;
  int wake_;
  std::string name_;
  int mtu_;
  const bool vnet_;
  const bool offload_;
  std::atomic<bool> merge_{true};
  std::atomic<bool> closed_{false};
  std::mutex readMu_;  // the frame being taken apart
  std::vector<std::uint8_t> frame_;
  offload::Splitter splitter_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::fail("tun: invalid interface name \"" + name + "\"");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(errnoText("tun: open /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // Frames with a header in front, so the system may pass large TCP
  // segments both ways; without that, plain packets.
  bool vnet = true;
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    vnet = false;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(errnoText("tun: create interface", err));
    }
  }
  int hdrSize = static_cast<int>(offload::kFrameHeaderSize);
  const bool offload = vnet && ::ioctl(fd, TUNSETVNETHDRSZ, &hdrSize) == 0 &&
                       ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  std::string actual = ifr.ifr_name;
  if (auto r = configureLink(actual, mtu); !r) {
    ::close(fd);
    return std::unexpected(r.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::fail(errnoText("tun: eventfd", err));
  }
  return std::unique_ptr<Device>(new LinuxTUN(fd, wake, actual, mtu, vnet, offload));
}

}  // namespace tun
