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

  if (b->Receivers() > 1) {
    base::AddrPort six{base::IPAddr::parse("::1").value(), *pb};
    if (a->Send(msg, six)) {
      auto m = b->Receive(1, buf, from);
      ASSERT_TRUE(m) << m.error().text;
      EXPECT_EQ(*m, msg.size());
      EXPECT_EQ(from.toString(), "[::1]:" + std::to_string(*pa));
    }
  }
}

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
