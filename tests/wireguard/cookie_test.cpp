#include "wireguard/cookie.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/random.h"
#include "crypto/x25519.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"

namespace wireguard {
namespace {

using namespace std::chrono_literals;

base::AddrPort addr(const char* ip, std::uint16_t port) { return {*base::IPAddr::parse(ip), port}; }

class CookieTest : public testing::Test {
 protected:
  void SetUp() override {
    auto a = LocalIdentity::fromPrivateKey(crypto::x25519::newPrivateKey());
    auto b = LocalIdentity::fromPrivateKey(crypto::x25519::newPrivateKey());
    ASSERT_TRUE(a && b);
    alice = *a;
    bob = *b;
  }

  // An encoded initiation from Alice to Bob with MACs from `gen`.
  std::vector<std::uint8_t> initiation(CookieGenerator& gen, CookieClock::time_point now, std::uint32_t index = 42) {
    Handshake hs(bob.publicKey());
    auto msg = hs.createInitiation(alice, index, tai64nNow());
    EXPECT_TRUE(msg.has_value());
    auto wire = encode(*msg);
    EXPECT_TRUE(gen.addMacs(wire, now).has_value());
    return {wire.begin(), wire.end()};
  }

  LocalIdentity alice, bob;
  CookieClock::time_point t0 = CookieClock::now();
  base::AddrPort source = addr("192.0.2.7", 51820);
};

TEST_F(CookieTest, Mac1IsKeyedToTheReceiver) {
  CookieGenerator toBob(bob.publicKey());
  CookieGenerator toAlice(alice.publicKey());
  CookieChecker atBob(bob.publicKey());
  auto good = initiation(toBob, t0);
  EXPECT_TRUE(atBob.checkMac1(good));
  EXPECT_FALSE(atBob.checkMac1(initiation(toAlice, t0)));
  // Without a cookie mac2 is all zero.
  EXPECT_TRUE(isAllZero(std::span(good).subspan(mac2Offset(good.size()))));
  EXPECT_FALSE(atBob.checkMac2(good, source, t0));
  // Only handshake-sized messages are checked at all.
  EXPECT_FALSE(atBob.checkMac1(std::span(good).first(100)));
}

TEST_F(CookieTest, ReplyRoundTripMakesMac2ValidForThatAddressOnly) {
  CookieGenerator toBob(bob.publicKey());
  CookieChecker atBob(bob.publicKey());

  auto first = initiation(toBob, t0, 0xabcdef01);
  auto reply = atBob.createReply(first, source, t0);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->receiver, 0xabcdef01u);  // the index the message carried
  auto wire = encode(*reply);
  ASSERT_EQ(messageType(wire), MessageType::cookieReply);
  auto parsed = parseCookieReply(wire);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(toBob.consumeReply(*parsed, t0 + 1s).has_value());
  EXPECT_TRUE(toBob.hasFreshCookie(t0 + 1s));

  auto second = initiation(toBob, t0 + 2s);
  EXPECT_TRUE(atBob.checkMac1(second));
  struct Case {
    const char* name;
    base::AddrPort from;
    CookieClock::duration at;
    bool valid;
  };
  const Case cases[] = {
      {"same address", source, 3s, true},
      {"other port", addr("192.0.2.7", 51821), 3s, false},
      {"other address", addr("192.0.2.8", 51820), 3s, false},
      {"same bytes as IPv6", addr("c000:207::", 51820), 3s, false},
      {"just before the secret changes", source, 119s, true},
      {"after the secret changed", source, 121s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(atBob.checkMac2(second, c.from, t0 + c.at), c.valid) << c.name;

  // Any change to the covered bytes breaks mac2 as well as mac1.
  CookieChecker fresh(bob.publicKey());
  auto third = initiation(toBob, t0 + 3s);
  auto r2 = fresh.createReply(third, source, t0 + 3s);
  ASSERT_TRUE(r2 && toBob.consumeReply(*r2, t0 + 3s).has_value());
  auto fourth = initiation(toBob, t0 + 4s);
  EXPECT_TRUE(fresh.checkMac2(fourth, source, t0 + 4s));
  fourth[20] ^= 1;
  EXPECT_FALSE(fresh.checkMac2(fourth, source, t0 + 4s));
}

TEST_F(CookieTest, CookieIsUsedForTwoMinutesOnly) {
  CookieGenerator toBob(bob.publicKey());
  CookieChecker atBob(bob.publicKey());
  auto first = initiation(toBob, t0);
  auto reply = atBob.createReply(first, source, t0);
  ASSERT_TRUE(reply && toBob.consumeReply(*reply, t0).has_value());
  EXPECT_TRUE(toBob.hasFreshCookie(t0 + 119s));
  EXPECT_FALSE(toBob.hasFreshCookie(t0 + 120s));
  auto late = initiation(toBob, t0 + 120s);
  EXPECT_TRUE(isAllZero(std::span(late).subspan(mac2Offset(late.size()))));
}

TEST_F(CookieTest, ForgedStaleOrReplayedRepliesAreRefused) {
  CookieGenerator toBob(bob.publicKey());
  CookieChecker atBob(bob.publicKey());
  CookieChecker atCarol(alice.publicKey());  // keyed for someone other than Bob

  // Nothing sent yet: nothing to accept.
  auto early = atBob.createReply(initiation(toBob, t0), source, t0);
  CookieGenerator idle(bob.publicKey());
  EXPECT_FALSE(idle.consumeReply(*early, t0).has_value());

  auto msg = initiation(toBob, t0);
  auto reply = atBob.createReply(msg, source, t0);
  ASSERT_TRUE(reply.has_value());

  // Every byte of the nonce and the encrypted cookie is authenticated.
  auto wire = encode(*reply);
  for (std::size_t i = 8; i < kCookieReplySize; ++i) {
    auto bad = wire;
    bad[i] ^= 0x10;
    EXPECT_FALSE(toBob.consumeReply(*parseCookieReply(bad), t0).has_value()) << "byte " << i;
  }
  // A reply from a responder with another key.
  auto other = atCarol.createReply(msg, source, t0);
  EXPECT_FALSE(toBob.consumeReply(*other, t0).has_value());
  // A reply bound to an earlier message than the last one sent.
  auto stale = atBob.createReply(msg, source, t0);
  initiation(toBob, t0 + 1s);
  EXPECT_FALSE(toBob.consumeReply(*stale, t0 + 1s).has_value());
  // The reply to the last message works once.
  auto last = initiation(toBob, t0 + 2s);
  auto good = atBob.createReply(last, source, t0 + 2s);
  EXPECT_TRUE(toBob.consumeReply(*good, t0 + 2s).has_value());
  EXPECT_FALSE(toBob.consumeReply(*good, t0 + 2s).has_value());
}

}  // namespace
}  // namespace wireguard
