// The contract every system TUN device keeps, whatever is underneath:
// Close wakes a blocked Read, waits for readers and writers to leave, may
// be called again, and afterwards Read and Write fail plainly. On Linux
// this is a real /dev/net/tun interface in a network namespace of the
// test's own; on Windows a Wintun adapter of the stand-in wintun.dll.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tun/tun.h"

#ifdef _WIN32
#include "fakewintun_hooks.h"
#include "tun/wintun.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* kName = "irvotest0";
constexpr int kMTU = 1400;
constexpr const char* kClosed = "tun device is closed";

class TUNDevice : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    fake_ = std::make_unique<tuntest::FakeWintun>();
    ASSERT_TRUE(fake_->ready()) << "the stand-in wintun.dll is missing beside the test";
    tun::WintunOptions opts;
    opts.name = kName;
    opts.mtu = kMTU;
    // No real interface stands behind the stand-in's adapter.
    opts.setMTU = [](std::uint64_t, int) -> base::Result<void> { return {}; };
    auto d = tun::CreateWintun(opts);
#else
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    if (std::getenv("IRVO_OWN_NETNS") == nullptr) GTEST_SKIP() << "runs only in a namespace of its own";
    auto d = tun::CreateTUN(kName, kMTU);
#endif
    ASSERT_TRUE(d.has_value()) << d.error().text;
    dev_ = std::move(*d);
  }

  // An IPv4 header between two documentation addresses with a checksum
  // that is wrong on purpose: the system drops it on arrival.
  static std::vector<std::uint8_t> junkPacket() {
    std::vector<std::uint8_t> p(28, 0);
    p[0] = 0x45;
    p[3] = 28;
    p[8] = 1;
    p[9] = 17;
    p[10] = 0xDE;
    p[11] = 0xAD;
    const std::array<std::uint8_t, 8> addrs{192, 0, 2, 1, 192, 0, 2, 2};
    std::copy(addrs.begin(), addrs.end(), p.begin() + 12);
    return p;
  }

#ifdef _WIN32
  std::unique_ptr<tuntest::FakeWintun> fake_;
#endif
  std::unique_ptr<tun::Device> dev_;
};

TEST_F(TUNDevice, ReportsItsNameAndMTU) {
  auto name = dev_->Name();
  ASSERT_TRUE(name.has_value()) << name.error().text;
  EXPECT_EQ(*name, kName);
  EXPECT_EQ(dev_->MTU(), kMTU);
}

TEST_F(TUNDevice, CloseWakesABlockedRead) {
  std::string last;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(65536);
    // Bounded: the system may send a few packets of its own first.
    for (int i = 0; i < 10000; ++i) {
      auto n = dev_->Read(buf);
      if (!n) {
        last = n.error().text;
        return;
      }
    }
  });
  // Give the reader time to block; the result does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dev_->Close();
  reader.join();
  EXPECT_EQ(last, kClosed);
}

TEST_F(TUNDevice, CloseTwiceThenReadAndWriteFailPlainly) {
  dev_->Close();
  dev_->Close();
  std::vector<std::uint8_t> buf(2048);
  auto n = dev_->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text, kClosed);
  auto w = dev_->Write(junkPacket());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text, kClosed);
  auto name = dev_->Name();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, kName) << "the name outlives the device";
}

// Readers and writers busy on the device while Close runs: each leaves
// with the closed error, and Close returns.
TEST_F(TUNDevice, CloseWaitsForBusyReadersAndWriters) {
  const auto packet = junkPacket();
  std::atomic<int> closedSeen{0};
  std::vector<std::string> others;
  std::mutex othersMu;
  auto note = [&](const std::string& text) {
    if (text == kClosed) {
      ++closedSeen;
    } else {
      std::lock_guard lk(othersMu);
      if (others.size() < 5) others.push_back(text);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      std::vector<std::uint8_t> buf(65536);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end) {
        auto n = dev_->Read(buf);
        if (!n) {
          note(n.error().text);
          if (n.error().text == kClosed) return;
        }
      }
    });
    threads.emplace_back([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < end) {
        auto w = dev_->Write(packet);
        if (!w && w.error().text == kClosed) {
          note(w.error().text);
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dev_->Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(closedSeen.load(), 4);
  EXPECT_TRUE(others.empty()) << "first other error: " << (others.empty() ? "" : others.front());
}

#ifndef _WIN32
// Packets that wait in the system together come out in one batch, though
// each is a frame of its own, in the order they were sent. (Datagrams to a
// documentation address routed to the device, in the test's namespace.)
TEST_F(TUNDevice, WaitingFramesComeOutInOneBatch) {
  ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.irvotest0.disable_ipv6=1 && ip link set dev irvotest0 up && "
                        "ip addr add 192.0.2.1/24 dev irvotest0"),
            0);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.2", &to.sin_addr), 1);
  constexpr int kSent = 5;
  for (int i = 0; i < kSent; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::sendto(s, &b, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
  }
  ::close(s);
  // The device takes each datagram as it is sent; give the queue a moment
  // all the same, so that all five wait when the batch is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<std::vector<std::uint8_t>> storage(64, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(bufs.size());
  auto n = dev_->ReadBatch(bufs, sizes);
  ASSERT_TRUE(n.has_value()) << n.error().text;
  std::vector<int> ours;
  for (std::size_t i = 0; i < *n; ++i) {
    const auto& p = storage[i];
    const bool udpTo2 = sizes[i] == 29 && p[0] == 0x45 && p[9] == 17 && p[16] == 192 && p[17] == 0 && p[18] == 2 &&
                        p[19] == 2;
    if (udpTo2) ours.push_back(p[28]);
  }
  EXPECT_EQ(ours, (std::vector<int>{0, 1, 2, 3, 4})) << *n << " packets in the batch";
}
#endif

}  // namespace
