// Bulk TCP between the Linux kernel's TCP and our user-space stack over a
// TUN interface, in a network namespace of this process's own: the kernel
// sends to our stack, then our stack sends to the kernel. Reports MB/s and
// the process's CPU per byte (our stack, the packet pumps, and the kernel
// work done in this process's threads, the kernel socket included).
//
// Usage: bench_netstack_kernel [MIB] [SECONDS] [MTU]  (default 256, 10, 1420)
// Needs root and /dev/net/tun; exits 77 without them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "netstack/netstack.h"
#include "drain.h"
#include "rusage.h"
#include "tun/tun.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTun = "nsbench0";

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_netstack_kernel: %s\n", what.c_str());
  return 1;
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Carries packets from one device to the other until the source closes,
// a batch at a time as the WireGuard device does (the system TUN splits
// and merges TCP segments in its batches).
class Pump {
 public:
  Pump(tun::Device& from, tun::Device& to)
      : t_([&from, &to] {
          constexpr std::size_t kBatch = 64, kBuf = 65536;
          std::vector<std::uint8_t> storage(kBatch * kBuf);
          std::vector<std::span<std::uint8_t>> bufs;
          for (std::size_t i = 0; i < kBatch; ++i) bufs.emplace_back(storage.data() + i * kBuf, kBuf);
          std::vector<std::size_t> sizes(kBatch);
          std::vector<std::span<const std::uint8_t>> pkts;
          for (;;) {
            auto n = from.ReadBatch(bufs, sizes);
            if (!n) return;
            pkts.clear();
            for (std::size_t i = 0; i < *n; ++i) pkts.emplace_back(bufs[i].data(), sizes[i]);
            (void)to.WriteBatch(pkts);
          }
        }) {}
  ~Pump() { t_.join(); }

 private:
  std::thread t_;
};

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The kernel dials our stack and sends until the byte or time limit.
bool kernelToStack(netstack::Net& net, std::uint64_t total, int seconds) {
  auto l = net.ListenTCP({*base::IPAddr::parse("10.98.0.2"), 5001});
  if (!l) return fail(l.error().text), false;
  std::atomic<std::uint64_t> received{0};
  std::thread reader = bench::drain(*l, received, seconds);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd, seconds + 10);
  auto to = v4("10.98.0.2", 5001);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  std::uint64_t sent = 0;
  bench::Meter meter;
  if (ok) {
    std::vector<std::uint8_t> chunk(256 * 1024, 0x3c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ok = false;
        break;
      }
      sent += static_cast<std::uint64_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  }
  const auto drain = std::chrono::steady_clock::now() + 20s;
  while (ok && received.load() < sent && std::chrono::steady_clock::now() < drain) std::this_thread::sleep_for(1ms);
  meter.report("kernel TCP -> netstack over TUN", received.load());
  ::close(fd);
  (*l)->Close();
  reader.join();
  return ok && received.load() == sent;
}

// Our stack dials a kernel listener and sends.
bool stackToKernel(netstack::Net& net, std::uint64_t total, int seconds) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto at = v4("10.98.0.1", 5002);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(lfd, 4) != 0) {
    ::close(lfd);
    return fail("kernel listen"), false;
  }
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    setTimeouts(c, seconds + 30);
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    ::close(c);
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  auto c = net.DialTCP(ctx, {*base::IPAddr::parse("10.98.0.1"), 5002});
  cancel();
  bool ok = static_cast<bool>(c);
  std::uint64_t sent = 0;
  bench::Meter meter;
  if (ok) {
    (*c)->SetDeadline(base::Context::Clock::now() + std::chrono::seconds(seconds + 10));
    std::vector<std::uint8_t> chunk(256 * 1024, 0xc3);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
      auto w = (*c)->Write(chunk);
      if (!w) {
        ok = false;
        break;
      }
      sent += *w;
    }
    (void)(*c)->CloseWrite();
  }
  const auto drain = std::chrono::steady_clock::now() + 20s;
  while (ok && received.load() < sent && std::chrono::steady_clock::now() < drain) std::this_thread::sleep_for(1ms);
  meter.report("netstack -> kernel TCP over TUN", received.load());
  if (c) (void)(*c)->Close();
  ::shutdown(lfd, SHUT_RDWR);
  reader.join();
  ::close(lfd);
  return ok && received.load() == sent;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int mtu = argc > 3 ? std::atoi(argv[3]) : 1420;
  if (mib == 0 || seconds <= 0 || mtu < 576) return fail("usage: bench_netstack_kernel [MIB] [SECONDS] [MTU]");
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    std::printf("SKIP: needs root and /dev/net/tun\n");
    return 77;
  }
  // Everything made from here on goes away with the process.
  if (::unshare(CLONE_NEWNET) != 0) return fail(std::string("unshare: ") + std::strerror(errno));
  if (!run("ip link set lo up")) return fail("ip link set lo up");
  auto t = tun::CreateTUN(kTun, mtu);
  if (!t) return fail(t.error().text);
  if (!run(std::string("ip addr add 10.98.0.1/24 dev ") + kTun)) return fail("ip addr add");
  auto stack = netstack::Create({*base::IPAddr::parse("10.98.0.2")}, {}, mtu);
  if (!stack) return fail(stack.error().text);
  bool ok;
  {
    Pump in(**t, *stack->dev), out(*stack->dev, **t);
    const std::uint64_t total = mib << 20;
    ok = kernelToStack(*stack->net, total, seconds);
    ok = stackToKernel(*stack->net, total, seconds) && ok;
    stack->dev->Close();
    (*t)->Close();
  }
  return ok ? 0 : 1;
}
