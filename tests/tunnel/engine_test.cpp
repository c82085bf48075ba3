#include "tunnel/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "crypto/x25519.h"
#include "tun/tun.h"

#ifndef _WIN32
#include <net/if.h>
#include <unistd.h>
#endif

namespace {

// A TUN device in memory that records whether it was closed.
class MemoryTUN final : public tun::Device {
 public:
  explicit MemoryTUN(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_->load(); });
    return base::fail("tun device is closed");
  }
  base::Result<void> Write(std::span<const std::uint8_t>) override { return {}; }
  int MTU() const override { return 1280; }
  base::Result<std::string> Name() const override { return std::string("mem0"); }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_->store(true);
    }
    cv_.notify_all();
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  std::mutex mu_;
  std::condition_variable cv_;
};

wgconfig::Peer peer(const base::SharedBytes& key, std::vector<std::string> allowed = {"10.64.0.0/16"}) {
  wgconfig::Peer p;
  p.PublicKey = key;
  p.AllowedIPs = std::move(allowed);
  return p;
}

TEST(Engine, AbsentEngine) {
  auto r = tunnel::Down(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "tunnel is not up");
  tunnel::Close(nullptr);  // does nothing
}

TEST(NewKey, ClampedPairsWhosePublicKeyMatches) {
  for (int i = 0; i < 32; ++i) {
    auto kp = tunnel::NewKey();
    ASSERT_TRUE(kp.has_value());
    ASSERT_EQ(kp->privateKey.size(), 32u);
    ASSERT_EQ(kp->publicKey.size(), 32u);
    EXPECT_EQ(kp->privateKey.data()[0] % 8, 0);
    EXPECT_GE(kp->privateKey.data()[31], 64);
    EXPECT_LE(kp->privateKey.data()[31], 127);
    crypto::Key priv(std::span<const std::uint8_t, 32>(kp->privateKey.data(), 32));
    crypto::PublicKey want{};
    ASSERT_TRUE(crypto::x25519::publicKey(want, priv));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), kp->publicKey.data()));
  }
  auto a = tunnel::NewKey(), b = tunnel::NewKey();
  EXPECT_FALSE(std::equal(a->privateKey.data(), a->privateKey.data() + 32, b->privateKey.data()));
}

TEST(Start, FailuresCloseTheTUNDevice) {
  auto self = tunnel::NewKey().value();
  auto other = tunnel::NewKey().value();
  base::SharedBytes shortKey(std::vector<std::uint8_t>(31, 7));
  struct Case {
    const char* name;
    base::SharedBytes priv;
    std::vector<wgconfig::Peer> peers;
    std::string err;
  };
  const Case cases[] = {
      {"no private key", base::SharedBytes(), {peer(other.publicKey)}, "private key is required"},
      {"short peer key", self.privateKey, {peer(shortKey)}, "peer public key is invalid"},
      {"peer without allowed IPs", self.privateKey, {peer(other.publicKey, {})}, "peer is missing allowed IPs"},
      {"text the device refuses", self.privateKey, {peer(other.publicKey, {"not-a-prefix"})},
       "wireguard configuration rejected"},
  };
  for (const auto& c : cases) {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto e = tunnel::start(std::make_unique<MemoryTUN>(closed), "mem0", 1280, c.priv, 0, c.peers);
    ASSERT_FALSE(e.has_value()) << c.name;
    EXPECT_EQ(e.error().text, c.err) << c.name;
    EXPECT_TRUE(closed->load()) << c.name << ": the TUN device must not be left open";
  }
}

TEST(Start, UpDownCloseOverAMemoryTUN) {
  auto self = tunnel::NewKey().value();
  auto other = tunnel::NewKey().value();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto e = tunnel::start(std::make_unique<MemoryTUN>(closed), "mem0", 0, self.privateKey, 0, {peer(other.publicKey)});
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ((*e)->Name(), "mem0");
  EXPECT_EQ((*e)->Net(), nullptr);
  auto port = (*e)->ListenPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_GT(*port, 0) << "the system picked a port";
  self.privateKey.wipe();  // the caller may wipe the key once start returned
  EXPECT_TRUE((*e)->Down().has_value());
  EXPECT_FALSE(closed->load());
  (*e)->Close();
  EXPECT_TRUE(closed->load());
}

TEST(Start, TakenListenPortFailsAndCloses) {
  auto a = tunnel::NewKey().value();
  auto peerKey = tunnel::NewKey().value();
  auto closedA = std::make_shared<std::atomic<bool>>(false);
  auto first = tunnel::start(std::make_unique<MemoryTUN>(closedA), "mem0", 0, a.privateKey, 0, {peer(peerKey.publicKey)});
  ASSERT_TRUE(first.has_value());
  int port = (*first)->ListenPort().value();
  auto closedB = std::make_shared<std::atomic<bool>>(false);
  auto second =
      tunnel::start(std::make_unique<MemoryTUN>(closedB), "mem1", 0, a.privateKey, port, {peer(peerKey.publicKey)});
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(closedB->load());
}

#ifndef _WIN32
// Needs root and a network namespace of its own (CTest runs it under
// "unshare -n"): a real TUN interface comes and goes.
TEST(StartTUN, RealInterfaceComesAndGoes) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  if (std::getenv("IRVO_OWN_NETNS") == nullptr) GTEST_SKIP() << "runs only in a namespace of its own";
  auto self = tunnel::NewKey().value();
  auto other = tunnel::NewKey().value();
  auto e = tunnel::StartTUN("IRVO", 0, self.privateKey, 0, {peer(other.publicKey, {"0.0.0.0/0", "::/0"})});
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ((*e)->Name(), "IRVO");
  EXPECT_NE(if_nametoindex("IRVO"), 0u);
  (*e)->Close();
  EXPECT_EQ(if_nametoindex("IRVO"), 0u) << "closing the engine removes the interface";
}
#endif

}  // namespace
