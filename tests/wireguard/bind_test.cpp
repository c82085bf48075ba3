// The UDP bind over loopback, and two devices talking over real sockets.
#include <gtest/gtest.h>

#include <thread>

#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "support/wireguard_net.h"

namespace wireguard {
namespace {

using namespace wgtest;

base::AddrPort loop4(std::uint16_t port) { return {base::IPAddr::v4(127, 0, 0, 1), port}; }

// IPv4 always; IPv6 where the system has it, skipped visibly otherwise.
struct Family {
  const char* name;
  const char* addr;
  std::size_t queue;  // the bind's receive queue for the family
  bool optional;
};

class UDPBindFamily : public ::testing::TestWithParam<Family> {
 protected:
  // Opens a bind; false when it has no socket of the family, which fails
  // the test unless the family is optional (then `missing` says why).
  bool open(Bind& b, std::uint16_t& port) {
    auto p = b.Open(0);
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return false;
    port = *p;
    if (b.Receivers() > GetParam().queue) return true;
    EXPECT_TRUE(GetParam().optional) << "the bind has no " << GetParam().name << " socket";
    missing = std::string("the system gave the bind no ") + GetParam().name + " socket";
    return false;
  }
  // The same for a send that the family's loopback refuses.
  bool sent(const base::Result<void>& r) {
    if (r) return true;
    EXPECT_TRUE(GetParam().optional) << r.error().text;
    missing = std::string("no ") + GetParam().name + " loopback here: " + r.error().text;
    return false;
  }
  std::string missing;
};

TEST_P(UDPBindFamily, SendsAndReceivesOverLoopback) {
  const Family fam = GetParam();
  auto a = newUDPBind();
  auto b = newUDPBind();
  std::uint16_t pa = 0, pb = 0;
  const Bytes msg = {1, 2, 3, 4, 5};
  if (!open(*a, pa) || !open(*b, pb) || !sent(a->Send(msg, {base::IPAddr::parse(fam.addr).value(), pb}))) {
    if (GetParam().optional) GTEST_SKIP() << missing;
    return;
  }
  Bytes buf(2048);
  base::AddrPort from;
  auto n = b->Receive(fam.queue, buf, from);  // the IPv4 socket comes first
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), msg);
  const std::string host = fam.queue == 0 ? fam.addr : "[" + std::string(fam.addr) + "]";
  EXPECT_EQ(from.toString(), host + ":" + std::to_string(pa));
}

// Datagrams sent in one SendBatch come out of ReceiveBatch whole, in
// order and byte for byte, however the system merged them: runs of equal
// sizes with a shorter last one, sizes that end a run, more than one
// system call takes, and a batch of one. Loopback keeps order and drops
// nothing at these volumes, so any difference is the batch path's.
TEST_P(UDPBindFamily, BatchedDatagramsArriveByteExactAcrossSegmentBoundaries) {
  const Family fam = GetParam();
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"a batch of one", {1200}},
      {"a run whose last segment is short", {1000, 1000, 1000, 200}},
      {"equal sizes only", std::vector<std::size_t>(10, 1400)},
      {"a longer one ends the run", {500, 500, 1400, 1400}},
      {"a short one in the middle", {1000, 999, 1000, 1000}},
      {"one-byte datagrams", {1, 1, 1}},
      {"more than one system call holds", std::vector<std::size_t>(70, 1000)},
      {"a run longer than a merged datagram may be", std::vector<std::size_t>(50, 1452)},
  };
  {
    auto tx = newUDPBind();
    auto rx = newUDPBind();
    std::uint16_t txPort = 0, port = 0;
    if (!open(*tx, txPort) || !open(*rx, port)) {
      if (GetParam().optional) GTEST_SKIP() << missing;
      return;
    }
    const base::AddrPort to{base::IPAddr::parse(fam.addr).value(), port};

    // The receiver splits what each buffer holds as the device does.
    PacketQueue got;
    std::thread receiver([&] {
      constexpr std::size_t kBufs = 8;
      std::vector<Bytes> storage(kBufs, Bytes(65536));
      std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<Bind::Received> out(kBufs);
      for (;;) {
        auto n = rx->ReceiveBatch(fam.queue, bufs, out);
        if (!n) return;
        for (std::size_t i = 0; i < *n; ++i) {
          const std::size_t seg = out[i].segment ? out[i].segment : out[i].len;
          for (std::size_t off = 0; off < out[i].len; off += seg) {
            const auto first = storage[i].begin() + static_cast<std::ptrdiff_t>(off);
            got.push(Bytes(first, first + static_cast<std::ptrdiff_t>(std::min(seg, out[i].len - off))));
          }
        }
      }
    });
    // A first datagram makes sure the receiver has asked for merged
    // datagrams before the cases go out.
    bool primed = false;
    for (int i = 0; i < 50 && !primed; ++i) {
      if (!sent(tx->Send(Bytes{0xee}, to))) {
        rx->Close();
        receiver.join();
        if (GetParam().optional) GTEST_SKIP() << missing;
        return;
      }
      primed = got.pop(100ms).has_value();
    }
    ASSERT_TRUE(primed) << fam.name << ": nothing arrived";
    while (got.pop(std::chrono::milliseconds(0))) {
    }

    for (std::size_t c = 0; c < std::size(cases); ++c) {
      std::vector<Bytes> sent;
      for (std::size_t i = 0; i < cases[c].sizes.size(); ++i) {
        Bytes d(cases[c].sizes[i]);
        for (std::size_t k = 0; k < d.size(); ++k) d[k] = static_cast<std::uint8_t>(c * 31 + i * 7 + k);
        sent.push_back(std::move(d));
      }
      std::vector<std::span<const std::uint8_t>> views(sent.begin(), sent.end());
      auto r = tx->SendBatch(views, to);
      ASSERT_TRUE(r) << fam.name << ", " << cases[c].name << ": " << r.error().text;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        auto d = got.pop(kWait);
        ASSERT_TRUE(d) << fam.name << ", " << cases[c].name << ": datagram " << i << " never came";
        ASSERT_EQ(*d, sent[i]) << fam.name << ", " << cases[c].name << ": datagram " << i;
      }
      EXPECT_FALSE(got.pop(std::chrono::milliseconds(0))) << fam.name << ", " << cases[c].name << ": extra datagram";
    }
    rx->Close();
    receiver.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Families, UDPBindFamily,
                         testing::Values(Family{"IPv4", "127.0.0.1", 0, false}, Family{"IPv6", "::1", 1, true}),
                         [](const testing::TestParamInfo<Family>& i) { return std::string(i.param.name); });

TEST(UDPBind, ATakenPortFailsAndLeavesNothingOpen) {
  auto a = newUDPBind();
  auto port = a->Open(0);
  ASSERT_TRUE(port);
  auto b = newUDPBind();
  EXPECT_FALSE(b->Open(*port));
  EXPECT_EQ(b->Receivers(), 0u);
  // Once the holder lets go, the port is free again.
  a->Close();
  auto again = b->Open(*port);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(*again, *port);
}

TEST(UDPBind, CloseWakesABlockedReceiver) {
  auto a = newUDPBind();
  ASSERT_TRUE(a->Open(0));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    Bytes buf(64);
    base::AddrPort from;
    EXPECT_FALSE(a->Receive(0, buf, from));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  a->Close();
  t.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(a->Send(Bytes{1}, loop4(9)));
}

TEST(UDPDevices, HandshakeAndDataOverLoopback) {
  auto ka = newKeyPair();
  auto kb = newKeyPair();
  auto ta = std::make_shared<TunSide>();
  auto tb = std::make_shared<TunSide>();
  auto a = Device::Create(std::make_unique<MemTun>(ta), newUDPBind(), Logger());
  auto b = Device::Create(std::make_unique<MemTun>(tb), newUDPBind(), Logger());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Set("private_key=" + ka.privHex() + "\n"));
  ASSERT_TRUE((*b)->Set("private_key=" + kb.privHex() + "\n"));
  ASSERT_TRUE((*a)->Up());
  ASSERT_TRUE((*b)->Up());
  const int portB = (*b)->ListenPort().value();
  ASSERT_GT(portB, 0);
  ASSERT_TRUE((*a)->Set("public_key=" + kb.pubHex() + "\nendpoint=127.0.0.1:" + std::to_string(portB) +
                        "\nallowed_ip=10.2.0.0/16\n"));
  ASSERT_TRUE((*b)->Set("public_key=" + ka.pubHex() + "\nallowed_ip=10.1.0.0/16\n"));

  const Bytes out = ipv4("10.1.0.1", "10.2.0.1", "over udp");
  ta->toDevice.push(out);
  auto got = tb->fromDevice.pop(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, out);
  // b learnt a's address from the handshake and answers.
  const Bytes back = ipv4("10.2.0.1", "10.1.0.1", "and back");
  tb->toDevice.push(back);
  got = ta->fromDevice.pop(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);

  // Down: nothing more arrives.
  ASSERT_TRUE((*b)->Down());
  ta->toDevice.push(out);
  EXPECT_FALSE(tb->fromDevice.pop(kQuiet));
  (*a)->Close();
  (*b)->Close();
  EXPECT_TRUE(ta->closed.load());
}

}  // namespace
}  // namespace wireguard
