// Two in-process peers running the handshake end to end, the way the
// device will: MACs first, then the Noise messages, then transport.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "wireguard/cookie.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "support/hex.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/keypair.h"

namespace wireguard {
namespace {

using Clock = CookieClock;

LocalIdentity newIdentity() {
  auto id = LocalIdentity::fromPrivateKey(crypto::x25519::newPrivateKey());
  EXPECT_TRUE(id.has_value());
  return *id;
}

// One side of a conversation: our identity, what we know of the other
// side, and the MAC state in both directions.
struct Side {
  LocalIdentity id;
  Handshake hs;
  CookieGenerator toPeer;
  CookieChecker fromPeers;

  Side(LocalIdentity self, const PublicKey& peer, const Key& psk)
      : id(std::move(self)), hs(peer, psk), toPeer(peer), fromPeers(id.publicKey()) {}
};

Timestamp at(std::int64_t unixSeconds) {
  return tai64n(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
}

std::vector<std::uint8_t> makeInitiation(Side& from, std::uint32_t index, const Timestamp& ts) {
  auto msg = from.hs.createInitiation(from.id, index, ts);
  EXPECT_TRUE(msg.has_value()) << msg.error().text;
  auto wire = encode(*msg);
  EXPECT_TRUE(from.toPeer.addMacs(wire, Clock::now()).has_value());
  return {wire.begin(), wire.end()};
}

// The receiving pipeline for an initiation; `known` plays the device's
// table of peers by public key.
base::Result<void> receiveInitiation(Side& to, std::span<const std::uint8_t> wire,
                                     std::vector<Handshake*> known = {}) {
  if (known.empty()) known.push_back(&to.hs);
  if (!to.fromPeers.checkMac1(wire)) return base::fail("bad mac1");
  auto msg = parseInitiation(wire);
  if (!msg) return std::unexpected(msg.error());
  auto start = beginInitiation(to.id, *msg);
  if (!start) return std::unexpected(start.error());
  for (Handshake* h : known) {
    if (h->remoteStatic() == start->peer()) return h->consumeInitiation(to.id, *start);
  }
  return base::fail("unknown peer");
}

std::vector<std::uint8_t> makeResponse(Side& from, std::uint32_t index) {
  auto msg = from.hs.createResponse(index);
  EXPECT_TRUE(msg.has_value()) << msg.error().text;
  auto wire = encode(*msg);
  EXPECT_TRUE(from.toPeer.addMacs(wire, Clock::now()).has_value());
  return {wire.begin(), wire.end()};
}

base::Result<void> receiveResponse(Side& to, std::span<const std::uint8_t> wire) {
  if (!to.fromPeers.checkMac1(wire)) return base::fail("bad mac1");
  auto msg = parseResponse(wire);
  if (!msg) return std::unexpected(msg.error());
  return to.hs.consumeResponse(to.id, *msg);
}

// Recomputes mac1 (anyone who knows the receiver's public key can), so the
// Noise layer alone has to refuse the change.
void remac(std::vector<std::uint8_t>& wire, const PublicKey& receiver) {
  CookieGenerator g(receiver);
  ASSERT_TRUE(g.addMacs(wire, Clock::now()).has_value());
}

struct Region {
  const char* name;
  std::size_t offset;
  std::size_t length;
  bool noiseRefusesAlone;  // refused even when mac1 is made valid again
};

class HandshakeTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) crypto::randomSecret(psk.span());
    auto ai = newIdentity(), bi = newIdentity();
    alice.emplace(ai, bi.publicKey(), psk);
    bob.emplace(bi, ai.publicKey(), psk);
  }

  Key psk;  // all zero: none
  std::optional<Side> alice, bob;
};

INSTANTIATE_TEST_SUITE_P(Psk, HandshakeTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "WithPresharedKey" : "WithoutPresharedKey"; });

TEST_P(HandshakeTest, BothSidesDeriveCrossedKeysAndExchangeData) {
  auto init = makeInitiation(*alice, 0x11111111, tai64nNow());
  ASSERT_EQ(init.size(), kInitiationSize);
  ASSERT_EQ(messageType(init), MessageType::initiation);
  auto r = receiveInitiation(*bob, init);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(bob->hs.remoteIndex(), 0x11111111u);

  auto resp = makeResponse(*bob, 0x22222222);
  ASSERT_EQ(resp.size(), kResponseSize);
  r = receiveResponse(*alice, resp);
  ASSERT_TRUE(r.has_value()) << r.error().text;

  auto ka = alice->hs.deriveSession();
  auto kb = bob->hs.deriveSession();
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(ka->initiator);
  EXPECT_FALSE(kb->initiator);
  EXPECT_TRUE(ka->sendKey == kb->receiveKey);
  EXPECT_TRUE(ka->receiveKey == kb->sendKey);
  EXPECT_FALSE(ka->sendKey == ka->receiveKey);
  EXPECT_EQ(ka->localIndex, 0x11111111u);
  EXPECT_EQ(ka->remoteIndex, 0x22222222u);
  EXPECT_EQ(kb->localIndex, 0x22222222u);
  EXPECT_EQ(kb->remoteIndex, 0x11111111u);
  EXPECT_EQ(alice->hs.state(), Handshake::State::none);
  EXPECT_EQ(bob->hs.state(), Handshake::State::none);

  auto pa = Keypair::fromSession(*ka);
  auto pb = Keypair::fromSession(*kb);
  ASSERT_TRUE(pa && pb);
  struct Dir {
    Keypair* from;
    Keypair* to;
    std::string text;
  };
  const Dir dirs[] = {{&*pa, &*pb, "from the initiator"}, {&*pb, &*pa, "from the responder, a little longer"},
                      {&*pa, &*pb, ""}};
  std::uint64_t counter = 0;
  for (const auto& d : dirs) {
    std::vector<std::uint8_t> buf(Keypair::sealedSize(d.text.size(), 1420));
    auto n = d.from->seal(counter++, testsupport::bytes(d.text), 1420, buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    ASSERT_EQ(messageType(buf), MessageType::transport);
    auto plain = d.to->open(buf);
    ASSERT_TRUE(plain.has_value()) << plain.error().text;
    EXPECT_EQ(plain->size() % kPaddingMultiple, 0u);
    EXPECT_EQ(std::string(plain->begin(), plain->begin() + d.text.size()), d.text);
    EXPECT_TRUE(isAllZero(plain->subspan(d.text.size())));
  }
}

TEST_P(HandshakeTest, PresharedKeyMismatchIsRefused) {
  Key other;
  crypto::randomSecret(other.span());
  bob->hs.setPresharedKey(other);
  ASSERT_TRUE(receiveInitiation(*bob, makeInitiation(*alice, 1, tai64nNow())).has_value());
  EXPECT_FALSE(receiveResponse(*alice, makeResponse(*bob, 2)).has_value());
  EXPECT_FALSE(alice->hs.deriveSession().has_value());
}

TEST_P(HandshakeTest, TamperedInitiationIsRefused) {
  const Region regions[] = {
      {"type", 0, 4, false},        {"sender", 4, 4, false},     {"ephemeral", 8, 32, true},
      {"static", 40, 48, true},     {"timestamp", 88, 28, true}, {"mac1", 116, 16, false},
  };
  std::int64_t t = 1'700'000'000;
  for (const auto& r : regions) {
    for (std::size_t i = r.offset; i < r.offset + r.length; ++i) {
      for (std::uint8_t bit : {0x01, 0x80}) {
        auto wire = makeInitiation(*alice, 7, at(++t));
        wire[i] ^= bit;
        EXPECT_FALSE(receiveInitiation(*bob, wire).has_value()) << r.name << " byte " << i;
        if (r.noiseRefusesAlone) {
          remac(wire, bob->id.publicKey());
          EXPECT_FALSE(receiveInitiation(*bob, wire).has_value()) << r.name << " byte " << i << " re-MACed";
        }
      }
    }
  }
  // Nothing above changed Bob's state: a genuine initiation still works.
  EXPECT_EQ(bob->hs.state(), Handshake::State::none);
  EXPECT_TRUE(receiveInitiation(*bob, makeInitiation(*alice, 7, at(++t))).has_value());
}

TEST_P(HandshakeTest, TamperedResponseIsRefused) {
  const Region regions[] = {
      {"type", 0, 4, false},       {"sender", 4, 4, false},  {"receiver", 8, 4, true},
      {"ephemeral", 12, 32, true}, {"empty", 44, 16, true},  {"mac1", 60, 16, false},
  };
  ASSERT_TRUE(receiveInitiation(*bob, makeInitiation(*alice, 7, tai64nNow())).has_value());
  auto genuine = makeResponse(*bob, 9);
  for (const auto& r : regions) {
    for (std::size_t i = r.offset; i < r.offset + r.length; ++i) {
      auto wire = genuine;
      wire[i] ^= 0x04;
      EXPECT_FALSE(receiveResponse(*alice, wire).has_value()) << r.name << " byte " << i;
      if (r.noiseRefusesAlone) {
        remac(wire, alice->id.publicKey());
        EXPECT_FALSE(receiveResponse(*alice, wire).has_value()) << r.name << " byte " << i << " re-MACed";
      }
    }
  }
  // Refusals left the pending initiation intact.
  EXPECT_EQ(alice->hs.state(), Handshake::State::initiationCreated);
  auto ok = receiveResponse(*alice, genuine);
  EXPECT_TRUE(ok.has_value()) << ok.error().text;
  // A second copy of the response finds nothing pending.
  EXPECT_FALSE(receiveResponse(*alice, genuine).has_value());
}

TEST_P(HandshakeTest, InitiationTimestampMustIncrease) {
  const std::int64_t base = 1'700'000'000;
  struct Step {
    const char* name;
    std::int64_t seconds;
    bool replayPrevious;
    bool accepted;
  };
  const Step steps[] = {
      {"first", base, false, true},
      {"same message again", 0, true, false},
      {"equal timestamp", base, false, false},
      {"older timestamp", base - 1, false, false},
      {"newer timestamp", base + 1, false, true},
      {"much newer", base + 86400, false, true},
      {"replay of an accepted one", 0, true, false},
  };
  std::vector<std::uint8_t> previous;
  for (const auto& s : steps) {
    auto wire = s.replayPrevious ? previous : makeInitiation(*alice, 3, at(s.seconds));
    EXPECT_EQ(receiveInitiation(*bob, wire).has_value(), s.accepted) << s.name;
    if (!s.replayPrevious) previous = wire;
  }
  EXPECT_EQ(bob->hs.lastTimestamp(), at(base + 86400));
}

TEST_P(HandshakeTest, WrongStaticKeysAreRefused) {
  auto carol = newIdentity();

  // Alice believes Bob has Carol's key: mac1 is keyed for Carol, and even
  // with a mac1 for Bob the message is encrypted to Carol.
  Side confused(alice->id, carol.publicKey(), Key());
  auto wire = makeInitiation(confused, 1, tai64nNow());
  EXPECT_FALSE(receiveInitiation(*bob, wire).has_value());
  remac(wire, bob->id.publicKey());
  EXPECT_FALSE(receiveInitiation(*bob, wire).has_value());

  // Carol is unknown to Bob: the message is for Bob, but no peer matches.
  Side stranger(carol, bob->id.publicKey(), Key());
  auto r = receiveInitiation(*bob, makeInitiation(stranger, 2, tai64nNow()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "unknown peer");

  // Consumed on the handshake of another peer.
  auto start = beginInitiation(bob->id, *parseInitiation(makeInitiation(stranger, 3, tai64nNow())));
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(bob->hs.consumeInitiation(bob->id, *start).has_value());

  // A response from Carol, made for an initiation Alice once addressed to
  // her, delivered while Alice waits for Bob under the same index.
  Side aliceToCarol(alice->id, carol.publicKey(), Key());
  Side carolSide(carol, alice->id.publicKey(), Key());
  ASSERT_TRUE(receiveInitiation(carolSide, makeInitiation(aliceToCarol, 4, at(100))).has_value());
  makeInitiation(*alice, 4, at(101));
  EXPECT_FALSE(receiveResponse(*alice, makeResponse(carolSide, 8)).has_value());
  EXPECT_EQ(alice->hs.state(), Handshake::State::initiationCreated);
}

TEST_P(HandshakeTest, OutOfOrderCallsAreRefused) {
  EXPECT_FALSE(bob->hs.createResponse(1).has_value());
  EXPECT_FALSE(bob->hs.deriveSession().has_value());
  Response stray;
  EXPECT_FALSE(alice->hs.consumeResponse(alice->id, stray).has_value());

  ASSERT_TRUE(receiveInitiation(*bob, makeInitiation(*alice, 5, tai64nNow())).has_value());
  EXPECT_FALSE(bob->hs.deriveSession().has_value());  // no response yet
  auto resp = parseResponse(makeResponse(*bob, 6));
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(bob->hs.createResponse(7).has_value());  // answered already

  auto wrongIndex = *resp;
  wrongIndex.receiver = 99;
  EXPECT_FALSE(alice->hs.consumeResponse(alice->id, wrongIndex).has_value());
  EXPECT_TRUE(alice->hs.consumeResponse(alice->id, *resp).has_value());

  // Without a private key nothing starts.
  Handshake h(bob->id.publicKey());
  EXPECT_FALSE(h.createInitiation(LocalIdentity(), 1, tai64nNow()).has_value());
}

// A newer initiation from the peer replaces one of ours in flight (both
// sides initiated at once); the session then follows the peer's.
TEST_P(HandshakeTest, SimultaneousInitiationsSettleOnOne) {
  auto fromAlice = makeInitiation(*alice, 10, at(1000));
  auto fromBob = makeInitiation(*bob, 20, at(1000));
  ASSERT_TRUE(receiveInitiation(*alice, fromBob).has_value());
  ASSERT_TRUE(receiveInitiation(*bob, fromAlice).has_value());
  // Bob answers Alice's; Alice had replaced hers with Bob's, so Bob's
  // response finds nothing pending on her side.
  auto resp = makeResponse(*bob, 21);
  EXPECT_FALSE(receiveResponse(*alice, resp).has_value());
  // Alice answers Bob's instead, and Bob — who answered in the meantime —
  // refuses it as well: the retry after the timeout settles it.
  auto resp2 = makeResponse(*alice, 11);
  EXPECT_FALSE(receiveResponse(*bob, resp2).has_value());
  auto again = makeInitiation(*alice, 12, at(1005));
  ASSERT_TRUE(receiveInitiation(*bob, again).has_value());
  ASSERT_TRUE(receiveResponse(*alice, makeResponse(*bob, 22)).has_value());
  auto ka = alice->hs.deriveSession();
  auto kb = bob->hs.deriveSession();
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(ka->sendKey == kb->receiveKey);
}

// An ephemeral key's DH made ahead changes nothing on the wire when it is
// for the handshake's peer, and is left aside when it is for another:
// the messages equal those made with the same key and no DH ahead, and
// the other side completes the handshake with them.
TEST_P(HandshakeTest, AnEphemeralDHMadeAheadGivesTheSameMessages) {
  const PublicKey carol = newIdentity().publicKey();
  auto ephemeral = EphemeralKey::generate();
  ASSERT_TRUE(ephemeral);
  enum class Ahead { none, forThePeer, forAnother };
  auto with = [&](Ahead a, const PublicKey& peer) {
    EphemeralKey e = *ephemeral;
    if (a != Ahead::none) {
      EXPECT_TRUE(e.precompute(a == Ahead::forThePeer ? peer : carol));
    }
    return e;
  };
  const Timestamp ts = at(2000);
  std::vector<std::vector<std::uint8_t>> initiations, responses;
  for (Ahead a : {Ahead::none, Ahead::forThePeer, Ahead::forAnother}) {
    Handshake initiator(bob->id.publicKey(), psk), responder(alice->id.publicKey(), psk);
    auto init = initiator.createInitiation(alice->id, 7, ts, with(a, bob->id.publicKey()));
    ASSERT_TRUE(init) << init.error().text;
    auto start = beginInitiation(bob->id, *init);
    ASSERT_TRUE(start) << start.error().text;
    ASSERT_TRUE(responder.consumeInitiation(bob->id, *start));
    auto resp = responder.createResponse(8, with(a, alice->id.publicKey()));
    ASSERT_TRUE(resp) << resp.error().text;
    ASSERT_TRUE(initiator.consumeResponse(alice->id, *resp));
    auto ki = initiator.deriveSession(), kr = responder.deriveSession();
    ASSERT_TRUE(ki && kr);
    EXPECT_TRUE(ki->sendKey == kr->receiveKey);
    auto wi = encode(*init);
    auto wr = encode(*resp);
    initiations.emplace_back(wi.begin(), wi.end());
    responses.emplace_back(wr.begin(), wr.end());
  }
  EXPECT_EQ(initiations[1], initiations[0]);
  EXPECT_EQ(initiations[2], initiations[0]);
  EXPECT_EQ(responses[1], responses[0]);
  EXPECT_EQ(responses[2], responses[0]);
}

TEST(Timestamp, EncodesTai64nBigEndianWithNanosecondsRoundedDown) {
  using namespace std::chrono;
  // The nanoseconds keep only their multiples of 2^24, so the label says
  // nothing finer than about 17 ms about the sender's clock.
  const struct {
    std::int64_t seconds;
    std::int64_t nanos;
    const char* hex;
  } cases[] = {
      {0, 0x01020304, "400000000000000a01000000"},
      {0, 0x00ffffff, "400000000000000a00000000"},
      {0, 0x01000000, "400000000000000a01000000"},
      {1'700'000'000, 0, "400000006553f10a00000000"},
      {1'700'000'000, 999'999'999, "400000006553f10a3b000000"},
  };
  for (const auto& c : cases) {
    auto t = system_clock::time_point(seconds(c.seconds)) + duration_cast<system_clock::duration>(nanoseconds(c.nanos));
    EXPECT_EQ(testsupport::hex(tai64n(t)), c.hex) << c.seconds << "." << c.nanos;
  }
  EXPECT_LT(tai64n(system_clock::time_point(seconds(0))), tai64n(system_clock::time_point(seconds(1))));
}

}  // namespace
}  // namespace wireguard
