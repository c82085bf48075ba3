#include "wireguard/noise.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/x25519.h"
#include "wireguard/kdf.h"

namespace wireguard {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

crypto::Bytes asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The running chaining key and transcript hash of one handshake. A failed
// primitive makes it fail for good, so the steps read straight through and
// the outcome is checked where it matters.
struct Chain {
  Key ck;
  Key h;
  bool ok = true;

  // The state every handshake starts from, mixed with the responder's
  // static public key.
  static Chain start(const PublicKey& responderStatic) {
    Chain c;
    c.ok = crypto::blake2s::hash(c.ck.span(), {}, {asBytes(kConstruction)}) &&
           crypto::blake2s::hash(c.h.span(), {}, {c.ck.span(), asBytes(kIdentifier)});
    c.mixHash(responderStatic);
    return c;
  }

  void mixHash(crypto::Bytes data) { ok = ok && crypto::blake2s::hash(h.span(), {}, {h.span(), data}); }
  void mixKey(crypto::Bytes input) { ok = ok && kdf(ck, input, &ck); }
  void mixKey(crypto::Bytes input, Key& k) { ok = ok && kdf(ck, input, &ck, &k); }

  // Mixes DH(priv, pub) as key material; an all-zero secret fails.
  void mixDH(const Key& priv, const PublicKey& pub, Key* k = nullptr) {
    Key dh;
    ok = ok && crypto::x25519::sharedSecret(dh, priv, pub);
    if (k) {
      mixKey(dh.span(), *k);
    } else {
      mixKey(dh.span());
    }
  }

  // The same for an ephemeral key, taking its DH with pub if made ahead.
  void mixDH(const EphemeralKey& e, const PublicKey& pub, Key* k = nullptr) {
    if (!e.hasShared || e.sharedWith != pub) return mixDH(e.privateKey, pub, k);
    if (k) {
      mixKey(e.shared.span(), *k);
    } else {
      mixKey(e.shared.span());
    }
  }

  // Mixes the preshared key: (C, tau, k) = KDF3(C, psk); H = Hash(H || tau).
  void mixPsk(const Key& psk, Key& k) {
    Key tau;
    ok = ok && kdf(ck, psk.span(), &ck, &tau, &k);
    mixHash(tau.span());
  }

  void encryptAndHash(const Key& k, crypto::Bytes plaintext, std::span<std::uint8_t> out) {
    ok = ok && crypto::seal(k, 0, plaintext, h.span(), out);
    mixHash(out);
  }

  // False (and the chain failed) when the ciphertext does not authenticate.
  bool decryptAndHash(const Key& k, crypto::Bytes ciphertext, std::span<std::uint8_t> out) {
    ok = ok && crypto::open(k, 0, ciphertext, h.span(), out);
    mixHash(ciphertext);
    return ok;
  }
};

std::unexpected<base::Error> internalFailure(const char* what) {
  return base::fail(std::string(what) + ": cryptographic library failure");
}

}  // namespace

Timestamp tai64n(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // TAI64 labels second s of TAI as 2^62 + s; Unix time lags TAI by ten
  // seconds at the epoch of the format.
  std::uint64_t label = (std::uint64_t{1} << 62) + 10 + static_cast<std::uint64_t>(secs);
  Timestamp ts{};
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  // The nanoseconds go out rounded down to a multiple of 2^24 (about 16.8
  // ms), as WireGuard's implementations send them: a precise clock reading
  // would help tell machines apart. Peers take at most one initiation in
  // 20 ms, so nothing finer is needed to keep timestamps increasing.
  auto n = static_cast<std::uint32_t>(nanos) & ~((std::uint32_t{1} << 24) - 1);
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return ts;
}

Timestamp tai64nNow() { return tai64n(std::chrono::system_clock::now()); }

base::Result<LocalIdentity> LocalIdentity::fromPrivateKey(const Key& privateKey) {
  LocalIdentity id;
  id.private_ = privateKey;
  if (!crypto::x25519::publicKey(id.public_, id.private_)) return base::fail("private key: no usable public key");
  id.valid_ = true;
  return id;
}

Handshake::Handshake(const PublicKey& remoteStatic, const Key& presharedKey)
    : remoteStatic_(remoteStatic), psk_(presharedKey) {}

base::Result<void> Handshake::prepareStaticStatic(const LocalIdentity& local) {
  if (!local.valid()) return base::fail("no private key");
  if (!staticStaticValid_ || staticStaticFor_ != local.publicKey()) {
    staticStaticFor_ = local.publicKey();
    staticStaticValid_ = crypto::x25519::sharedSecret(staticStatic_, local.privateKey(), remoteStatic_);
  }
  if (!staticStaticValid_) return base::fail("peer public key gives an all-zero shared secret");
  return {};
}

void Handshake::clear() {
  state_ = State::none;
  chainingKey_.wipe();
  hash_.wipe();
  localEphemeral_.wipe();
  remoteEphemeral_ = {};
  localIndex_ = 0;
  remoteIndex_ = 0;
}

base::Result<EphemeralKey> EphemeralKey::generate() {
  EphemeralKey e;
  e.privateKey = crypto::x25519::newPrivateKey();
  if (!crypto::x25519::publicKey(e.publicKey, e.privateKey)) return base::fail("ephemeral key: cryptographic library failure");
  return e;
}

bool EphemeralKey::precompute(const PublicKey& peer) {
  sharedWith = peer;
  hasShared = crypto::x25519::sharedSecret(shared, privateKey, peer);
  if (!hasShared) shared.wipe();
  return hasShared;
}

base::Result<EphemeralKey> EphemeralSupply::take() {
  {
    std::lock_guard lk(mu_);
    if (ready_) {
      EphemeralKey e = std::move(*ready_);
      ready_.reset();
      return e;
    }
  }
  return EphemeralKey::generate();
}

void EphemeralSupply::refill(const std::optional<PublicKey>& peer) {
  std::optional<EphemeralKey> e;
  {
    std::lock_guard lk(mu_);
    if (ready_ && (!peer || ready_->sharedWith == *peer)) return;
    e.swap(ready_);
  }
  if (!e) {
    auto made = EphemeralKey::generate();
    if (!made) return;
    e = std::move(*made);
  }
  if (peer && e->sharedWith != *peer) e->precompute(*peer);
  std::lock_guard lk(mu_);
  if (!ready_) ready_ = std::move(*e);
}

void EphemeralSupply::clear() {
  std::lock_guard lk(mu_);
  ready_.reset();
}

base::Result<Initiation> Handshake::createInitiation(const LocalIdentity& local, std::uint32_t localIndex,
                                                     const Timestamp& now) {
  auto e = EphemeralKey::generate();
  if (!e) return base::failWrap("handshake initiation", e.error());
  return createInitiation(local, localIndex, now, std::move(*e));
}

base::Result<Initiation> Handshake::createInitiation(const LocalIdentity& local, std::uint32_t localIndex,
                                                     const Timestamp& now, EphemeralKey e) {
  if (auto r = prepareStaticStatic(local); !r) return base::failWrap("handshake initiation", r.error());

  Chain c = Chain::start(remoteStatic_);
  Initiation msg;
  msg.sender = localIndex;

  const Key& ephemeral = e.privateKey;
  msg.ephemeral = e.publicKey;
  c.mixKey(msg.ephemeral);
  c.mixHash(msg.ephemeral);

  Key k;
  c.mixDH(e, remoteStatic_, &k);
  c.encryptAndHash(k, local.publicKey(), msg.encryptedStatic);
  c.mixKey(staticStatic_.span(), k);
  c.encryptAndHash(k, now, msg.encryptedTimestamp);
  if (!c.ok) return internalFailure("handshake initiation");

  clear();
  state_ = State::initiationCreated;
  chainingKey_ = c.ck;
  hash_ = c.h;
  localEphemeral_ = ephemeral;
  localIndex_ = localIndex;
  return msg;
}

base::Result<InitiationStart> beginInitiation(const LocalIdentity& local, const Initiation& msg) {
  if (!local.valid()) return base::fail("handshake initiation: no private key");
  Chain c = Chain::start(local.publicKey());
  c.mixKey(msg.ephemeral);
  c.mixHash(msg.ephemeral);
  Key k;
  c.mixDH(local.privateKey(), msg.ephemeral, &k);
  if (!c.ok) return base::fail("handshake initiation: unusable ephemeral key");

  InitiationStart s;
  if (!c.decryptAndHash(k, msg.encryptedStatic, s.peer_)) {
    return base::fail("handshake initiation: static key does not authenticate");
  }
  s.chainingKey_ = c.ck;
  s.hash_ = c.h;
  s.ephemeral_ = msg.ephemeral;
  s.sender_ = msg.sender;
  s.encryptedTimestamp_ = msg.encryptedTimestamp;
  return s;
}

base::Result<void> Handshake::consumeInitiation(const LocalIdentity& local, const InitiationStart& start) {
  if (!constantTimeEqual(start.peer_, remoteStatic_)) {
    return base::fail("handshake initiation: sent by another peer");
  }
  if (auto r = prepareStaticStatic(local); !r) return base::failWrap("handshake initiation", r.error());

  Chain c{start.chainingKey_, start.hash_};
  Key k;
  c.mixKey(staticStatic_.span(), k);
  Timestamp ts;
  if (!c.decryptAndHash(k, start.encryptedTimestamp_, ts)) {
    return base::fail("handshake initiation: timestamp does not authenticate");
  }
  // Big-endian, so byte order is time order. A replayed initiation carries
  // an old timestamp; the peer's clock only moves forward.
  if (!std::lexicographical_compare(lastTimestamp_.begin(), lastTimestamp_.end(), ts.begin(), ts.end())) {
    return base::fail("handshake initiation: timestamp not newer than the last one (replay)");
  }

  clear();
  state_ = State::initiationConsumed;
  chainingKey_ = c.ck;
  hash_ = c.h;
  remoteEphemeral_ = start.ephemeral_;
  remoteIndex_ = start.sender_;
  lastTimestamp_ = ts;
  return {};
}

base::Result<Response> Handshake::createResponse(std::uint32_t localIndex) {
  if (state_ != State::initiationConsumed) return base::fail("handshake response: no initiation to answer");
  auto e = EphemeralKey::generate();
  if (!e) return base::failWrap("handshake response", e.error());
  return createResponse(localIndex, std::move(*e));
}

base::Result<Response> Handshake::createResponse(std::uint32_t localIndex, EphemeralKey e) {
  if (state_ != State::initiationConsumed) return base::fail("handshake response: no initiation to answer");

  Chain c{chainingKey_, hash_};
  Response msg;
  msg.sender = localIndex;
  msg.receiver = remoteIndex_;

  const Key& ephemeral = e.privateKey;
  msg.ephemeral = e.publicKey;
  c.mixKey(msg.ephemeral);
  c.mixHash(msg.ephemeral);
  c.mixDH(ephemeral, remoteEphemeral_);
  c.mixDH(e, remoteStatic_);
  Key k;
  c.mixPsk(psk_, k);
  c.encryptAndHash(k, {}, msg.encryptedNothing);
  if (!c.ok) return base::fail("handshake response: unusable peer ephemeral key");

  chainingKey_ = c.ck;
  hash_ = c.h;
  localEphemeral_.wipe();
  localIndex_ = localIndex;
  state_ = State::responseCreated;
  return msg;
}

base::Result<void> Handshake::consumeResponse(const LocalIdentity& local, const Response& msg) {
  if (state_ != State::initiationCreated) return base::fail("handshake response: no initiation pending");
  if (msg.receiver != localIndex_) return base::fail("handshake response: for another initiation");
  if (!local.valid()) return base::fail("handshake response: no private key");

  Chain c{chainingKey_, hash_};
  c.mixKey(msg.ephemeral);
  c.mixHash(msg.ephemeral);
  c.mixDH(localEphemeral_, msg.ephemeral);
  c.mixDH(local.privateKey(), msg.ephemeral);
  Key k;
  c.mixPsk(psk_, k);
  if (!c.ok) return base::fail("handshake response: unusable ephemeral key");
  if (!c.decryptAndHash(k, msg.encryptedNothing, {})) {
    return base::fail("handshake response: does not authenticate");
  }

  chainingKey_ = c.ck;
  hash_ = c.h;
  localEphemeral_.wipe();
  remoteEphemeral_ = msg.ephemeral;
  remoteIndex_ = msg.sender;
  state_ = State::responseConsumed;
  return {};
}

base::Result<SessionKeys> Handshake::deriveSession() {
  if (state_ != State::responseCreated && state_ != State::responseConsumed) {
    return base::fail("handshake not complete");
  }
  SessionKeys s;
  s.initiator = state_ == State::responseConsumed;
  // The first key is the initiator's sending key.
  bool ok = s.initiator ? kdf(chainingKey_, {}, &s.sendKey, &s.receiveKey)
                        : kdf(chainingKey_, {}, &s.receiveKey, &s.sendKey);
  s.localIndex = localIndex_;
  s.remoteIndex = remoteIndex_;
  clear();
  if (!ok) return internalFailure("session keys");
  return s;
}

}  // namespace wireguard
