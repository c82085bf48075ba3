#include "wireguard/keypair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/random.h"
#include "support/hex.h"
#include "wireguard/protocol.h"

namespace wireguard {
namespace {

// Two ends of one session, keyed directly (the handshake tests derive
// them for real).
class TransportTest : public testing::Test {
 protected:
  void SetUp() override {
    SessionKeys a, b;
    crypto::randomSecret(a.sendKey.span());
    crypto::randomSecret(a.receiveKey.span());
    b.sendKey = a.receiveKey;
    b.receiveKey = a.sendKey;
    a.localIndex = b.remoteIndex = 100;
    a.remoteIndex = b.localIndex = 200;
    a.initiator = true;
    auto ka = Keypair::fromSession(a), kb = Keypair::fromSession(b);
    ASSERT_TRUE(ka && kb);
    alice.emplace(std::move(*ka));
    bob.emplace(std::move(*kb));
  }

  std::vector<std::uint8_t> seal(Keypair& k, std::uint64_t counter, const std::string& text, std::size_t mtu = 1420) {
    std::vector<std::uint8_t> buf(Keypair::sealedSize(text.size(), mtu));
    auto n = k.seal(counter, testsupport::bytes(text), mtu, buf);
    EXPECT_TRUE(n.has_value()) << n.error().text;
    EXPECT_EQ(n.value_or(0), buf.size());
    return buf;
  }

  std::optional<Keypair> alice, bob;
};

TEST_F(TransportTest, SizesAndHeader) {
  struct Case {
    std::string text;
    std::size_t mtu;
    std::size_t size;
  };
  const Case cases[] = {
      {"", 1420, 32},                         // keepalive
      {"x", 1420, 48},                        // padded to 16
      {std::string(16, 'y'), 1420, 48},
      {std::string(1419, 'z'), 1420, 16 + 1420 + 16},  // padding stops at the MTU
  };
  std::uint64_t counter = 5;
  for (const auto& c : cases) {
    auto wire = seal(*alice, counter, c.text, c.mtu);
    EXPECT_EQ(wire.size(), c.size) << c.text.size();
    auto h = parseTransportHeader(wire);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->receiver, 200u);  // the peer's index
    EXPECT_EQ(h->counter, counter);
    auto plain = bob->open(wire);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_EQ(std::string(plain->begin(), plain->begin() + c.text.size()), c.text);
    ++counter;
  }
}

// The two halves of open: decrypting records nothing, so messages may be
// decrypted in any order and at once; accepting the counters afterwards
// refuses a replay exactly as open does, and a forgery never gets a
// counter to accept.
TEST_F(TransportTest, DecryptThenAcceptSplitsOpen) {
  auto m0 = seal(*alice, 0, "zero"), m1 = seal(*alice, 1, "one"), again = m1, m0Later = m0;
  std::uint64_t c1 = 99, c0 = 99, cAgain = 99;
  ASSERT_TRUE(bob->decrypt(m1, c1));
  ASSERT_TRUE(bob->decrypt(m0, c0));
  ASSERT_TRUE(bob->decrypt(again, cAgain));
  EXPECT_EQ(c0, 0u);
  EXPECT_EQ(c1, 1u);
  EXPECT_TRUE(bob->accept(c0));
  EXPECT_TRUE(bob->accept(c1));
  EXPECT_FALSE(bob->accept(cAgain));
  auto forged = seal(*alice, 2, "two");
  forged.back() ^= 1;
  std::uint64_t c2 = 99;
  EXPECT_FALSE(bob->decrypt(forged, c2));
  EXPECT_EQ(c2, 99u);
  auto replayed = bob->open(m0Later);
  ASSERT_FALSE(replayed) << "open must see the counter the split path recorded";
  EXPECT_NE(replayed.error().text.find("replayed"), std::string::npos) << replayed.error().text;
}

// Two messages at once give what one at a time gives, including when one
// of the two is refused or does not authenticate: the other goes on alone.
TEST_F(TransportTest, TwoAtOnceAsOneAtATime) {
  const std::string texts[] = {"", "x", std::string(700, 'm'), std::string(1419, 'z')};
  std::uint64_t counter = 40;
  for (const auto& ta : texts) {
    for (const auto& tb : texts) {
      const std::string where = std::to_string(ta.size()) + ", " + std::to_string(tb.size());
      // In place, as the device seals: the plaintext already after the header room.
      std::vector<std::uint8_t> a(Keypair::sealedSize(ta.size(), 1420)), b(Keypair::sealedSize(tb.size(), 1420));
      std::copy(ta.begin(), ta.end(), a.begin() + kTransportHeaderSize);
      std::copy(tb.begin(), tb.end(), b.begin() + kTransportHeaderSize);
      Keypair::Sealing sa{counter, std::span(a).subspan(kTransportHeaderSize, ta.size()), a};
      Keypair::Sealing sb{counter + 1, std::span(b).subspan(kTransportHeaderSize, tb.size()), b};
      alice->sealTwo(sa, sb, 1420);
      EXPECT_EQ(sa.sealed, a.size()) << where;
      EXPECT_EQ(sb.sealed, b.size()) << where;
      EXPECT_EQ(testsupport::hex(a), testsupport::hex(seal(*alice, counter, ta))) << where;
      EXPECT_EQ(testsupport::hex(b), testsupport::hex(seal(*alice, counter + 1, tb))) << where;

      Keypair::Decrypting da{a}, db{b};
      bob->decryptTwo(da, db);
      ASSERT_TRUE(da.ok && db.ok) << where;
      EXPECT_EQ(da.counter, counter);
      EXPECT_EQ(db.counter, counter + 1);
      EXPECT_EQ(std::string(da.plain.begin(), da.plain.begin() + ta.size()), ta) << where;
      EXPECT_EQ(std::string(db.plain.begin(), db.plain.begin() + tb.size()), tb) << where;
      counter += 2;
    }
  }

  // One refused by seal (no room), one forged, one for another session.
  const auto hello = testsupport::bytes("hello");
  std::vector<std::uint8_t> small(8), good(Keypair::sealedSize(hello.size(), 1420));
  Keypair::Sealing refused{1, hello, small}, fine{2, hello, good};
  alice->sealTwo(refused, fine, 1420);
  EXPECT_EQ(refused.sealed, 0u);
  EXPECT_EQ(fine.sealed, good.size());
  auto forged = seal(*alice, 3, "forged"), stranger = seal(*bob, 4, "not for bob");
  forged[kTransportHeaderSize] ^= 1;
  for (auto* other : {&forged, &stranger}) {
    auto copy = good;
    Keypair::Decrypting dOther{*other}, dGood{copy};
    bob->decryptTwo(dOther, dGood);
    EXPECT_FALSE(dOther.ok);
    ASSERT_TRUE(dGood.ok);
    EXPECT_EQ(dGood.counter, 2u);
    EXPECT_EQ(std::string(dGood.plain.begin(), dGood.plain.begin() + 5), "hello");
  }
}

TEST_F(TransportTest, InPlaceSeal) {
  std::string text = "in place";
  std::vector<std::uint8_t> buf(Keypair::sealedSize(text.size(), 1420));
  std::copy(text.begin(), text.end(), buf.begin() + kTransportHeaderSize);
  auto n = alice->seal(0, std::span(buf).subspan(kTransportHeaderSize, text.size()), 1420, buf);
  ASSERT_TRUE(n.has_value());
  auto plain = bob->open(buf);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->begin() + text.size()), text);
}

TEST_F(TransportTest, RefusesTamperingReplayAndStrangers) {
  auto wire = seal(*alice, 1, "hello");
  for (std::size_t i = 0; i < wire.size(); ++i) {
    auto bad = wire;
    bad[i] ^= 0x20;
    EXPECT_FALSE(bob->open(bad).has_value()) << "byte " << i;
  }
  // None of the forgeries spent counter 1.
  auto copy = wire;
  EXPECT_TRUE(bob->open(copy).has_value());
  copy = wire;
  EXPECT_FALSE(bob->open(copy).has_value());  // replayed

  // Sealed by the wrong direction's key: our own message back at us.
  auto mine = seal(*alice, 2, "echo");
  EXPECT_FALSE(alice->open(mine).has_value());

  std::vector<std::uint8_t> small(10);
  EXPECT_FALSE(alice->seal(3, testsupport::bytes("too big for the buffer"), 1420, small).has_value());
  std::vector<std::uint8_t> buf(64);
  EXPECT_FALSE(alice->seal(kRejectAfterMessages, {}, 1420, buf).has_value());
  EXPECT_TRUE(alice->seal(kRejectAfterMessages - 1, {}, 1420, buf).has_value());
}

}  // namespace
}  // namespace wireguard
