#include "wireguard/messages.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/hex.h"

namespace wireguard {
namespace {

template <std::size_t N>
void fillCounting(std::array<std::uint8_t, N>& a, std::uint8_t start) {
  std::iota(a.begin(), a.end(), start);
}

TEST(Messages, InitiationLayout) {
  Initiation m;
  m.sender = 0x04030201;
  fillCounting(m.ephemeral, 0x10);
  fillCounting(m.encryptedStatic, 0x40);
  fillCounting(m.encryptedTimestamp, 0x80);
  fillCounting(m.mac1, 0xc0);
  fillCounting(m.mac2, 0xe0);
  auto wire = encode(m);
  EXPECT_EQ(testsupport::hex(std::span(wire).first(8)), "0100000001020304");
  EXPECT_EQ(wire[8], 0x10);
  EXPECT_EQ(wire[40], 0x40);
  EXPECT_EQ(wire[88], 0x80);
  EXPECT_EQ(wire[116], 0xc0);
  EXPECT_EQ(wire[132], 0xe0);
  EXPECT_EQ(mac1Offset(wire.size()), 116u);
  auto back = parseInitiation(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(encode(*back), wire);
}

TEST(Messages, ResponseAndCookieReplyLayout) {
  Response r;
  r.sender = 0x0a0b0c0d;
  r.receiver = 0x01020304;
  fillCounting(r.ephemeral, 0x20);
  fillCounting(r.encryptedNothing, 0x50);
  fillCounting(r.mac1, 0x70);
  fillCounting(r.mac2, 0x90);
  auto rw = encode(r);
  EXPECT_EQ(testsupport::hex(std::span(rw).first(12)), "020000000d0c0b0a04030201");
  EXPECT_EQ(rw[12], 0x20);
  EXPECT_EQ(rw[44], 0x50);
  EXPECT_EQ(rw[60], 0x70);
  EXPECT_EQ(rw[76], 0x90);
  auto rb = parseResponse(rw);
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(encode(*rb), rw);

  CookieReply c;
  c.receiver = 0xdeadbeef;
  fillCounting(c.nonce, 0x30);
  fillCounting(c.encryptedCookie, 0x60);
  auto cw = encode(c);
  EXPECT_EQ(testsupport::hex(std::span(cw).first(8)), "03000000efbeadde");
  EXPECT_EQ(cw[8], 0x30);
  EXPECT_EQ(cw[32], 0x60);
  auto cb = parseCookieReply(cw);
  ASSERT_TRUE(cb.has_value());
  EXPECT_EQ(encode(*cb), cw);
}

TEST(Messages, TransportHeader) {
  std::vector<std::uint8_t> wire(kTransportMinSize);
  encodeTransportHeader(std::span(wire).first<kTransportHeaderSize>(), {0x11223344, 0x0102030405060708});
  EXPECT_EQ(testsupport::hex(std::span(wire).first(16)), "04000000443322110807060504030201");
  auto h = parseTransportHeader(wire);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->receiver, 0x11223344u);
  EXPECT_EQ(h->counter, 0x0102030405060708u);
  EXPECT_FALSE(parseTransportHeader(std::span(wire).first(kTransportMinSize - 1)).has_value());
}

TEST(Messages, TypeNeedsKnownTypeAndFittingSize) {
  auto msg = [](std::uint8_t type, std::size_t size, std::uint8_t reserved = 0) {
    std::vector<std::uint8_t> b(size);
    if (size > 0) b[0] = type;
    if (size > 1) b[1] = reserved;
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<MessageType> want;
  };
  const Case cases[] = {
      {"initiation", msg(1, 148), MessageType::initiation},
      {"initiation short", msg(1, 147), std::nullopt},
      {"initiation long", msg(1, 149), std::nullopt},
      {"response", msg(2, 92), MessageType::response},
      {"response wrong size", msg(2, 148), std::nullopt},
      {"cookie reply", msg(3, 64), MessageType::cookieReply},
      {"cookie reply short", msg(3, 63), std::nullopt},
      {"keepalive", msg(4, 32), MessageType::transport},
      {"data", msg(4, 1452), MessageType::transport},
      {"transport too short", msg(4, 31), std::nullopt},
      {"reserved byte set", msg(1, 148, 1), std::nullopt},
      {"type zero", msg(0, 148), std::nullopt},
      {"type five", msg(5, 64), std::nullopt},
      {"empty", {}, std::nullopt},
      {"three bytes", msg(4, 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(messageType(c.bytes), c.want) << c.name;

  // The parsers refuse what messageType refuses.
  EXPECT_FALSE(parseInitiation(msg(1, 147)).has_value());
  EXPECT_FALSE(parseInitiation(msg(2, 148)).has_value());
  EXPECT_FALSE(parseResponse(msg(2, 92, 1)).has_value());
  EXPECT_FALSE(parseCookieReply(msg(4, 64)).has_value());
}

TEST(Messages, Padding) {
  struct Case {
    std::size_t n, mtu, want;
  };
  const Case cases[] = {
      {0, 1420, 0},     {1, 1420, 16},       {15, 1420, 16},      {16, 1420, 16},   {17, 1420, 32},
      {1408, 1420, 1408}, {1409, 1420, 1420}, {1420, 1420, 1420}, {1421, 1420, 1421}, {100, 0, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(paddedLength(c.n, c.mtu), c.want) << c.n << " at mtu " << c.mtu;
}

}  // namespace
}  // namespace wireguard
