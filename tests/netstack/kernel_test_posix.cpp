// Our stack against the Linux kernel's TCP through a TUN interface. The
// whole test process moves into a network namespace of its own before any
// test runs (needs root and /dev/net/tun, else every test is skipped); the
// namespace, and with it every interface and address made here, goes away
// when the process ends, whichever way it ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netstack/netstack.h"
#include "pump.h"
#include "tun/tun.h"

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::IPAddr;

// Why the kernel tests cannot run here; empty when they can.
std::string& skipReason() {
  static std::string reason = "namespace not set up";
  return reason;
}

void enterNamespace() {
  if (::geteuid() != 0) {
    skipReason() = "needs root";
    return;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    skipReason() = "no /dev/net/tun";
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    skipReason() = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return;
  }
  if (std::system("ip link set lo up") != 0) {
    skipReason() = "ip link set lo up failed";
    return;
  }
  skipReason().clear();
}

constexpr const char* kTun = "nstk0";
constexpr int kMTU = 1400;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// ---- kernel sockets ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_storage sockAddr(const std::string& ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  return ss;
}

void setTimeouts(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd kernelConnect(const std::string& ip, std::uint16_t port) {
  socklen_t len;
  auto sa = sockAddr(ip, port, len);
  Fd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return Fd();
  return fd;
}

bool writeAllFd(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool readAllFd(int fd, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// A kernel echo server: accepts until stopped, echoes each connection.
class KernelEcho {
 public:
  KernelEcho(const std::string& ip, std::uint16_t port) {
    socklen_t len;
    auto sa = sockAddr(ip, port, len);
    fd_ = Fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd_.get(), 128) == 0;
    if (!ok_) return;
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lk(mu_);
        echoes_.emplace_back([c] {
          Fd conn(c);
          setTimeouts(c);
          std::vector<std::uint8_t> buf(128 * 1024);
          for (;;) {
            ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (!writeAllFd(c, std::span(buf.data(), static_cast<std::size_t>(n)))) break;
          }
        });
      }
    });
  }
  ~KernelEcho() {
    if (ok_) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      acceptor_.join();
    }
    std::lock_guard lk(mu_);
    for (auto& t : echoes_) t.join();
  }
  bool ok() const { return ok_; }

 private:
  Fd fd_;
  bool ok_ = false;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> echoes_;
};

// Echoes every connection accepted on one of our listeners.
class StackEcho {
 public:
  explicit StackEcho(std::shared_ptr<netstack::Listener> l) : l_(std::move(l)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        echoes_.emplace_back([c = *c] {
          c->SetDeadline(Context::Clock::now() + 60s);
          std::vector<std::uint8_t> buf(128 * 1024);
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            if (!c->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~StackEcho() {
    l_->Close();
    acceptor_.join();
    for (auto& t : echoes_) t.join();
  }

 private:
  std::shared_ptr<netstack::Listener> l_;
  std::thread acceptor_;
  std::vector<std::thread> echoes_;
};

// Kernel side 10.99.0.1 / fd00:99::1 on the TUN interface; our stack
// 10.99.0.2 / fd00:99::2 behind it.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skipReason().empty()) GTEST_SKIP() << skipReason();
  }
  // Makes the interface, the addresses and the stack. A lossy path uses
  // netem on the kernel's side when the kernel has it, else the same
  // impairment in our pump, in both directions.
  void start(bool lossy) {
    auto t = tun::CreateTUN(kTun, kMTU);
    ASSERT_TRUE(t) << t.error().text;
    tun_ = std::move(*t);
    ASSERT_TRUE(run(std::string("ip addr add 10.99.0.1/24 dev ") + kTun));
    ASSERT_TRUE(run(std::string("ip -6 addr add fd00:99::1/64 dev ") + kTun + " nodad"));
    nstest::Impairment imp;
    if (lossy) {
      if (run(std::string("tc qdisc add dev ") + kTun + " root netem loss 2% reorder 10% duplicate 1% delay 1ms")) {
        std::cout << "[ path     ] netem on " << kTun << "\n";
      } else {
        std::cout << "[ path     ] netem unavailable: loss 2%, reorder 10%, duplicate 1% in the pump\n";
        imp = {0.02, 0.10, 0.01};
      }
    }
    auto s = netstack::Create({*IPAddr::parse("10.99.0.2"), *IPAddr::parse("fd00:99::2")}, {}, kMTU);
    ASSERT_TRUE(s) << s.error().text;
    stack_ = std::move(*s);
    in_ = std::make_unique<nstest::Pump>(*tun_, *stack_.dev, imp, 11);
    out_ = std::make_unique<nstest::Pump>(*stack_.dev, *tun_, imp, 12);
  }
  void TearDown() override {
    if (stack_.dev) stack_.dev->Close();
    if (tun_) tun_->Close();
    in_.reset();
    out_.reset();
    tun_.reset();  // closing the descriptor removes the interface
  }
  netstack::Net& net() { return *stack_.net; }

  std::unique_ptr<tun::Device> tun_;
  netstack::Created stack_;
  std::unique_ptr<nstest::Pump> in_, out_;
};

// One echo request from a raw kernel socket; true once the reply with the
// same identifier and payload comes back.
bool kernelPing(const std::string& ip) {
  socklen_t len;
  auto sa = sockAddr(ip, 0, len);
  bool v6 = sa.ss_family == AF_INET6;
  Fd fd(::socket(sa.ss_family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP}));
  if (fd.get() < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t req[16] = {static_cast<std::uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x4e, 0x53, 0, 1,
                          'i', 'r', 'v', 'o', '-', 'p', 'n', 'g'};
  if (!v6) {
    // The kernel fills in the ICMPv6 checksum itself, not the ICMP one.
    std::uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) sum += static_cast<std::uint32_t>(req[i] << 8 | req[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = static_cast<std::uint8_t>(~sum >> 8);
    req[3] = static_cast<std::uint8_t>(~sum);
  }
  if (::sendto(fd.get(), req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), len) != sizeof req) return false;
  for (int tries = 0; tries < 10; ++tries) {
    std::uint8_t buf[256];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) return false;
    std::size_t off = v6 ? 0 : static_cast<std::size_t>(buf[0] & 0x0f) * 4;
    if (static_cast<std::size_t>(n) < off + sizeof req) continue;
    const std::uint8_t* m = buf + off;
    if (m[0] == (v6 ? 129 : 0) && std::memcmp(m + 4, req + 4, sizeof req - 4) == 0) return true;
  }
  return false;
}

// Sends data from the kernel to our echo server and returns what came back.
std::string kernelRoundTrip(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  Fd c = kernelConnect(ip, port);
  if (c.get() < 0) return std::string("kernel connect: ") + std::strerror(errno);
  std::vector<std::uint8_t> back;
  auto reader = std::async(std::launch::async, [&] { return readAllFd(c.get(), back); });
  bool wrote = writeAllFd(c.get(), data);
  ::shutdown(c.get(), SHUT_WR);
  bool read = reader.get();
  if (!wrote) return "kernel write failed";
  if (!read) return std::string("kernel read: ") + std::strerror(errno);
  if (back.size() != data.size()) return "echo has " + std::to_string(back.size()) + " bytes";
  return back == data ? "" : "echoed bytes differ";
}

// Sends data from our stack to a kernel echo server and returns what came back.
std::string stackRoundTrip(netstack::Net& net, const std::string& ip, std::uint16_t port,
                           const std::vector<std::uint8_t>& data) {
  auto timed = Context::WithTimeout(Context::Background(), 10s);
  auto c = net.DialTCP(timed.ctx, {*IPAddr::parse(ip), port});
  if (!c) return c.error().text;
  (*c)->SetDeadline(Context::Clock::now() + 60s);
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    if (auto w = (*c)->Write(data); !w) return w.error().text;
    if (auto w = (*c)->CloseWrite(); !w) return w.error().text;
    return "";
  });
  std::vector<std::uint8_t> back, buf(256 * 1024);
  std::string err;
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) {
      err = n.error().text;
      break;
    }
    if (*n == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  auto w = writer.get();
  if (!w.empty()) return "write: " + w;
  if (!err.empty()) return "read: " + err;
  if (back.size() != data.size()) return "echo has " + std::to_string(back.size()) + " bytes";
  return back == data ? "" : "echoed bytes differ";
}

struct KernelCase {
  const char* name;
  bool v6;
  bool kernelDials;  // else our stack dials the kernel
  bool lossy;
  std::size_t bytes;
};

class KernelTransfer : public KernelTest, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(KernelTransfer, EchoedBytesMatch) {
  const auto& tc = GetParam();
  start(tc.lossy);
  if (HasFatalFailure()) return;
  auto data = randomBytes(tc.bytes, 77);
  if (tc.kernelDials) {
    const char* us = tc.v6 ? "fd00:99::2" : "10.99.0.2";
    auto l = net().ListenTCP({*IPAddr::parse(us), 5001});
    ASSERT_TRUE(l) << l.error().text;
    StackEcho echo(*l);
    EXPECT_EQ(kernelRoundTrip(us, 5001, data), "");
  } else {
    const char* kernel = tc.v6 ? "fd00:99::1" : "10.99.0.1";
    KernelEcho echo(kernel, 5002);
    ASSERT_TRUE(echo.ok()) << std::strerror(errno);
    EXPECT_EQ(stackRoundTrip(net(), kernel, 5002, data), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelTransfer,
                         ::testing::Values(KernelCase{"KernelDialsV4", false, true, false, 8u << 20},
                                           KernelCase{"KernelDialsV6", true, true, false, 8u << 20},
                                           KernelCase{"StackDialsV4", false, false, false, 8u << 20},
                                           KernelCase{"StackDialsV6", true, false, false, 8u << 20},
                                           KernelCase{"KernelDialsV4Lossy", false, true, true, 2u << 20},
                                           KernelCase{"StackDialsV4Lossy", false, false, true, 2u << 20},
                                           KernelCase{"StackDialsV6Lossy", true, false, true, 2u << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

class KernelMany : public KernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KernelMany, ManyConnectionsBothWays) {
  start(GetParam());
  if (HasFatalFailure()) return;
  auto l = net().ListenTCP({IPAddr(), 6001});
  ASSERT_TRUE(l) << l.error().text;
  StackEcho stackEcho(*l);
  KernelEcho kernelEcho("10.99.0.1", 6002);
  ASSERT_TRUE(kernelEcho.ok());
  constexpr int kEach = 24;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kEach; ++i) {
    auto data = randomBytes(100000 + static_cast<std::size_t>(i) * 997, static_cast<std::uint32_t>(i));
    results.push_back(std::async(std::launch::async, [data, i] {
      return kernelRoundTrip(i % 2 ? "fd00:99::2" : "10.99.0.2", 6001, data);
    }));
    results.push_back(std::async(std::launch::async, [this, data] {
      return stackRoundTrip(net(), "10.99.0.1", 6002, data);
    }));
  }
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].get(), "") << "connection " << i;
}

INSTANTIATE_TEST_SUITE_P(Kernel, KernelMany, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Lossy" : "Clean"); });

TEST_F(KernelTest, RefusedBothWaysAndPing) {
  start(false);
  if (HasFatalFailure()) return;
  // The kernel's SYN to a port we do not listen on gets our RST.
  Fd c = kernelConnect("10.99.0.2", 7);
  EXPECT_LT(c.get(), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Our SYN to a closed kernel port gets the kernel's RST.
  auto d = net().DialTCP(Context::Background(), {*IPAddr::parse("fd00:99::1"), 7});
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text.find("connection refused"), std::string::npos) << d.error().text;
  // The kernel's echo requests get our replies.
  EXPECT_TRUE(kernelPing("10.99.0.2"));
  EXPECT_TRUE(kernelPing("fd00:99::2"));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  enterNamespace();
  return RUN_ALL_TESTS();
}
