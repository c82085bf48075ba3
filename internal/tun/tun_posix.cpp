#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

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

class LinuxTUN final : public Device {
 public:
  LinuxTUN(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTUN() override {
    Close();
    ::close(wake_);
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    Use use(*this);
    if (!use.ok) return base::fail("tun device is closed");
    for (;;) {
      if (closed_.load()) return base::fail("tun device is closed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(errnoText("tun: poll", errno));
      }
      if (fds[1].revents != 0 || closed_.load()) return base::fail("tun device is closed");
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return base::fail("tun: device error");
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::fail(errnoText("tun: read", errno));
      }
      return static_cast<std::size_t>(got);
    }
  }

  base::Result<void> Write(std::span<const std::uint8_t> packet) override {
    Use use(*this);
    if (!use.ok) return base::fail("tun device is closed");
    for (;;) {
      if (closed_.load()) return base::fail("tun device is closed");
      ssize_t n = ::write(fd_, packet.data(), packet.size());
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

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  int fd_;
  int wake_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::fail("tun: invalid interface name \"" + name + "\"");
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(errnoText("tun: open /dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return base::fail(errnoText("tun: create interface", err));
  }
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
  return std::unique_ptr<Device>(new LinuxTUN(fd, wake, actual, mtu));
}

}  // namespace tun
