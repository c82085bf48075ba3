// Feeds one datagram to everything that reads WireGuard messages without a
// device around it: the type dispatch, the four parsers, a receiver's MAC
// checks and cookie reply, the responder's consumption of an initiation,
// the initiator's consumption of a response and of a cookie reply, and the
// opening of a transport message under fixed session keys.
//
// What parses must be exactly what the dispatch classifies, and must
// encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fuzzutil.h"
#include "wireguard/cookie.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "crypto/init.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/keypair.h"

namespace {

using namespace wireguard;
using fuzzutil::check;

constexpr std::uint32_t kSessionIndex = 0x11223344;
const CookieClock::time_point kNow{std::chrono::hours(1000)};
const base::AddrPort kSource{base::IPAddr::v4(10, 200, 0, 2), 51820};

struct Fixture {
  LocalIdentity us;    // the receiver of every datagram
  LocalIdentity peer;  // the peer it knows
  Handshake responder{PublicKey{}};   // our handshake state with the peer, fresh
  Handshake initiator{PublicKey{}};   // our initiation to the peer in flight
  std::uint32_t initiatorIndex = 0;
  CookieGenerator generator{PublicKey{}};  // awaiting a cookie for a fixed message
  SessionKeys session;                     // our side of a fixed session
};

Key keyFrom(std::uint8_t label) {
  auto b = fuzzutil::fixedBytes(label);
  return Key(std::span<const std::uint8_t, kKeySize>(b));
}

// A handshake message with fixed bytes, so the MAC a generator remembers
// for it is the same in every run (and a seed cookie reply fits).
std::array<std::uint8_t, kInitiationSize> fixedInitiation() {
  std::array<std::uint8_t, kInitiationSize> m{};
  m[0] = 1;
  for (std::size_t i = 4; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

Fixture* makeFixture() {
  check(crypto::init(), "libgcrypt initialisation");
  auto* f = new Fixture;
  f->us = LocalIdentity::fromPrivateKey(keyFrom(1)).value();
  f->peer = LocalIdentity::fromPrivateKey(keyFrom(2)).value();
  f->responder = Handshake(f->peer.publicKey());
  f->initiator = Handshake(f->peer.publicKey());
  f->initiatorIndex = 0x55667788;
  check(f->initiator.createInitiation(f->us, f->initiatorIndex, tai64n(std::chrono::system_clock::now())).has_value(),
        "initiation");
  f->generator = CookieGenerator(f->peer.publicKey());
  auto fixed = fixedInitiation();
  check(f->generator.addMacs(fixed, kNow).has_value(), "macs");
  f->session.sendKey = keyFrom(3);
  f->session.receiveKey = keyFrom(4);
  f->session.localIndex = kSessionIndex;
  f->session.remoteIndex = 0x99aabbcc;
  return f;
}

Fixture& fixture() {
  static Fixture* f = makeFixture();
  return *f;
}

// Valid messages made by our own code with the fixed keys.
void writeSeeds(Fixture& f) {
  if (!fuzzutil::seedDir()) return;
  // The peer's initiation to us, with its MACs.
  Handshake peerHs(f.us.publicKey());
  auto init = peerHs.createInitiation(f.peer, 0x01020304, tai64n(std::chrono::system_clock::now()));
  check(init.has_value(), "seed initiation");
  auto initWire = encode(*init);
  CookieGenerator peerMacs(f.us.publicKey());
  check(peerMacs.addMacs(initWire, kNow).has_value(), "seed macs");
  fuzzutil::writeSeed("initiation", initWire);

  // Our answer to it (a response to the peer, not to us: it exercises the
  // parser and the MAC check, which refuses it).
  auto start = beginInitiation(f.us, *init);
  check(start.has_value(), "seed begin");
  Handshake ours(f.peer.publicKey());
  check(ours.consumeInitiation(f.us, *start).has_value(), "seed consume");
  auto resp = ours.createResponse(0x0a0b0c0d);
  check(resp.has_value(), "seed response");
  auto respWire = encode(*resp);
  CookieGenerator ourMacs(f.peer.publicKey());
  check(ourMacs.addMacs(respWire, kNow).has_value(), "seed response macs");
  fuzzutil::writeSeed("response", respWire);

  // A cookie reply from the peer to the fixed message we sent it.
  CookieChecker peerChecker(f.peer.publicKey());
  auto fixed = fixedInitiation();
  CookieGenerator g(f.peer.publicKey());
  check(g.addMacs(fixed, kNow).has_value(), "seed fixed macs");
  auto reply = peerChecker.createReply(fixed, kSource, kNow);
  check(reply.has_value(), "seed cookie reply");
  fuzzutil::writeSeed("cookie_reply", encode(*reply));

  // Transport messages the peer sealed under the fixed session: a keepalive
  // and a small IPv4 packet.
  SessionKeys theirs;
  theirs.sendKey = f.session.receiveKey;
  theirs.receiveKey = f.session.sendKey;
  theirs.localIndex = f.session.remoteIndex;
  theirs.remoteIndex = f.session.localIndex;
  auto kp = Keypair::fromSession(theirs);
  check(kp.has_value(), "seed keypair");
  std::vector<std::uint8_t> out(256);
  auto n = kp->seal(0, {}, 1420, out);
  check(n.has_value(), "seed keepalive");
  fuzzutil::writeSeed("transport_keepalive", std::span<const std::uint8_t>(out.data(), *n));
  std::vector<std::uint8_t> ip(28, 0);
  ip[0] = 0x45;
  ip[3] = 28;
  ip[9] = 17;
  ip[12] = 10;
  ip[15] = 2;
  ip[16] = 10;
  ip[19] = 1;
  n = kp->seal(7, ip, 1420, out);
  check(n.has_value(), "seed data");
  fuzzutil::writeSeed("transport_data", std::span<const std::uint8_t>(out.data(), *n));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  writeSeeds(fixture());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  const std::span<const std::uint8_t> d(data, size);
  const std::optional<MessageType> type = messageType(d);

  // Each parser takes exactly what the dispatch gives it, and what it
  // reads writes back unchanged.
  auto init = parseInitiation(d);
  check(init.has_value() == (type == MessageType::initiation), "initiation parser agrees with dispatch");
  if (init) check(std::ranges::equal(encode(*init), d), "initiation round trip");
  auto resp = parseResponse(d);
  check(resp.has_value() == (type == MessageType::response), "response parser agrees with dispatch");
  if (resp) check(std::ranges::equal(encode(*resp), d), "response round trip");
  auto cookie = parseCookieReply(d);
  check(cookie.has_value() == (type == MessageType::cookieReply), "cookie parser agrees with dispatch");
  if (cookie) check(std::ranges::equal(encode(*cookie), d), "cookie round trip");
  auto header = parseTransportHeader(d);
  check(header.has_value() == (type == MessageType::transport), "transport parser agrees with dispatch");
  if (header) {
    std::array<std::uint8_t, kTransportHeaderSize> h{};
    encodeTransportHeader(h, *header);
    check(std::ranges::equal(h, d.first(kTransportHeaderSize)), "transport header round trip");
  }
  for (auto e : {init.has_value() ? std::optional<base::Error>() : init.error(),
                 resp.has_value() ? std::optional<base::Error>() : resp.error(),
                 cookie.has_value() ? std::optional<base::Error>() : cookie.error(),
                 header.has_value() ? std::optional<base::Error>() : header.error()}) {
    if (e) check(!e->text.empty(), "a refusal says why");
  }

  if (size >= 2) {
    const std::size_t mtu = std::size_t(d[0]) << 8 | d[1];
    const std::size_t n = size;
    const std::size_t p = paddedLength(n, mtu);
    check(p >= n && p - n < kPaddingMultiple, "padding adds less than one block");
    check(p % kPaddingMultiple == 0 || p == std::max(n, mtu), "padding ends on a block or at the MTU");
  }

  // A receiver's checks of the MACs and its cookie reply.
  if (init || resp) {
    CookieChecker checker(f.us.publicKey());
    const bool mac1 = checker.checkMac1(d);
    (void)checker.checkMac2(d, kSource, kNow);
    if (mac1) {
      auto reply = checker.createReply(d, kSource, kNow);
      check(reply.has_value(), "cookie reply for a message with a valid mac1");
      check(parseCookieReply(encode(*reply)).has_value(), "our cookie reply parses");
    }
  }

  if (init) {
    auto start = beginInitiation(f.us, *init);
    if (start && start->peer() == f.peer.publicKey()) {
      Handshake hs = f.responder;
      if (hs.consumeInitiation(f.us, *start)) {
        auto r = hs.createResponse(0x01010101);
        check(r.has_value(), "response after a consumed initiation");
        auto keys = hs.deriveSession();
        check(keys.has_value(), "session after a response");
        check(!keys->initiator && keys->remoteIndex == init->sender, "responder's session names the initiator");
      }
    }
  }
  if (resp) {
    Handshake hs = f.initiator;
    if (hs.consumeResponse(f.us, *resp)) {
      check(resp->receiver == f.initiatorIndex, "a consumed response answers our initiation");
      auto keys = hs.deriveSession();
      check(keys.has_value() && keys->initiator, "initiator's session");
    }
  }
  if (cookie) {
    CookieGenerator g = f.generator;
    if (g.consumeReply(*cookie, kNow)) {
      check(g.hasFreshCookie(kNow), "a consumed cookie is fresh");
      check(!g.consumeReply(*cookie, kNow), "a cookie reply counts once");
    }
  }
  if (header) {
    auto kp = Keypair::fromSession(f.session);
    check(kp.has_value(), "keypair");
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    auto plain = kp->open(copy);
    if (plain) {
      check(header->receiver == kSessionIndex, "opened under our index");
      check(plain->size() + kTransportHeaderSize + kTagSize == size, "plaintext fills the message");
      check(plain->data() == copy.data() + kTransportHeaderSize, "opened in place");
      std::vector<std::uint8_t> again(d.begin(), d.end());
      check(!kp->open(again), "a replayed counter is refused");
    }
  }
  return 0;
}
