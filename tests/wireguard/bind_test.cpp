// The UDP bind over loopback, and two devices talking over real sockets.
#include <gtest/gtest.h>

#include <thread>

#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "wireguard/testnet.h"

namespace wireguard {
namespace {

using namespace wgtest;

base::AddrPort loop4(std::uint16_t port) { return {base::IPAddr::v4(127, 0, 0, 1), port}; }

TEST(UDPBind, SendsAndReceivesOverLoopback) {
  auto a = newUDPBind();
  auto b = newUDPBind();
  auto pa = a->Open(0);
  auto pb = b->Open(0);
  ASSERT_TRUE(pa) << pa.error().text;
  ASSERT_TRUE(pb) << pb.error().text;
  ASSERT_GE(b->Receivers(), 1u);
  const Bytes msg = {1, 2, 3, 4, 5};
  ASSERT_TRUE(a->Send(msg, loop4(*pb)));
  Bytes buf(2048);
  base::AddrPort from;
  auto n = b->Receive(0, buf, from);  // the IPv4 socket comes first
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), msg);
  EXPECT_EQ(from.toString(), "127.0.0.1:" + std::to_string(*pa));

}

TEST(UDPBind, SendsAndReceivesOverIPv6Loopback) {
  auto a = newUDPBind();
  auto b = newUDPBind();
  auto pa = a->Open(0);
  auto pb = b->Open(0);
  ASSERT_TRUE(pa) << pa.error().text;
  ASSERT_TRUE(pb) << pb.error().text;
  if (b->Receivers() < 2) GTEST_SKIP() << "the system gave the bind no IPv6 socket";
  const Bytes msg = {1, 2, 3, 4, 5};
  base::AddrPort six{base::IPAddr::parse("::1").value(), *pb};
  if (auto sent = a->Send(msg, six); !sent) GTEST_SKIP() << "no IPv6 loopback here: " << sent.error().text;
  Bytes buf(2048);
  base::AddrPort from;
  auto m = b->Receive(1, buf, from);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *m), msg);
  EXPECT_EQ(from.toString(), "[::1]:" + std::to_string(*pa));
}

// Datagrams sent in one SendBatch come out of ReceiveBatch whole, in
// order and byte for byte, however the system merged them: runs of equal
// sizes with a shorter last one, sizes that end a run, more than one
// system call takes, and a batch of one. Loopback keeps order and drops
// nothing at these volumes, so any difference is the batch path's.
struct Family {
  const char* name;
  const char* addr;
  std::size_t queue;  // the bind's receive queue for the family
};

class UDPBindBatch : public ::testing::TestWithParam<Family> {};

TEST_P(UDPBindBatch, DatagramsArriveByteExactAcrossSegmentBoundaries) {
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
    ASSERT_TRUE(tx->Open(0));
    auto port = rx->Open(0);
    ASSERT_TRUE(port);
    if (rx->Receivers() <= fam.queue) GTEST_SKIP() << "the system gave the bind no " << fam.name << " socket";
    const base::AddrPort to{base::IPAddr::parse(fam.addr).value(), *port};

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
      if (auto sent = tx->Send(Bytes{0xee}, to); !sent) {
        rx->Close();
        receiver.join();
        GTEST_SKIP() << "no " << fam.name << " loopback here: " << sent.error().text;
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

INSTANTIATE_TEST_SUITE_P(Families, UDPBindBatch,
                         testing::Values(Family{"IPv4", "127.0.0.1", 0}, Family{"IPv6", "::1", 1}),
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
