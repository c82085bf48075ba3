// The handshake: Noise IKpsk2 over Curve25519, ChaCha20-Poly1305 and
// BLAKE2s, as the protocol instantiates it. Two messages make a session;
// both sides end with the same pair of transport keys, crossed.
//
// Nothing here is thread-safe: the caller serialises access to one peer's
// Handshake (the device holds a lock per peer). Indices are chosen by the
// caller, which keeps the table of live indices.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "wireguard/keys.h"
#include "wireguard/messages.h"

namespace wireguard {

// A TAI64N label: seconds (big-endian, TAI64 epoch) then nanoseconds
// (big-endian, rounded down to a multiple of 2^24); later times compare
// greater byte by byte.
using Timestamp = std::array<std::uint8_t, kTimestampSize>;
Timestamp tai64n(std::chrono::system_clock::time_point t);
Timestamp tai64nNow();

// Our static key pair.
class LocalIdentity {
 public:
  LocalIdentity() = default;  // no key yet: every handshake operation fails
  static base::Result<LocalIdentity> fromPrivateKey(const Key& privateKey);

  bool valid() const { return valid_; }
  const Key& privateKey() const { return private_; }
  const PublicKey& publicKey() const { return public_; }

 private:
  Key private_;
  PublicKey public_{};
  bool valid_ = false;
};

// What a completed handshake yields: one key per direction and the two
// indices that name the session on the wire.
struct SessionKeys {
  Key sendKey;
  Key receiveKey;
  std::uint32_t localIndex = 0;   // the index the peer puts in messages to us
  std::uint32_t remoteIndex = 0;  // the index we put in messages to the peer
  bool initiator = false;
};

// The first half of consuming an initiation, done with our own key alone:
// it authenticates the message as meant for us and reveals which static
// key claims to have sent it, so the caller can find that peer.
class InitiationStart {
 public:
  const PublicKey& peer() const { return peer_; }

 private:
  friend class Handshake;
  friend base::Result<InitiationStart> beginInitiation(const LocalIdentity&, const Initiation&);
  PublicKey peer_{};
  Key chainingKey_;
  Key hash_;
  PublicKey ephemeral_{};
  std::uint32_t sender_ = 0;
  std::array<std::uint8_t, kEncryptedTimestampSize> encryptedTimestamp_{};
};

base::Result<InitiationStart> beginInitiation(const LocalIdentity& local, const Initiation& msg);

// A fresh key pair for the ephemeral of one handshake message. Made ahead
// of time where a handshake should not wait for it; used once, wiped when
// dropped.
struct EphemeralKey {
  Key privateKey;
  PublicKey publicKey{};
  // The DH of privateKey with one peer's static key, made ahead with the
  // pair when that peer is the one the next handshake will most likely be
  // with; a handshake with another peer computes its own.
  Key shared;
  PublicKey sharedWith{};  // the peer it was tried for
  bool hasShared = false;  // whether that gave a usable DH

  static base::Result<EphemeralKey> generate();
  // Tries `shared` for `peer`; false (and none kept) when the DH gives
  // nothing usable.
  bool precompute(const PublicKey& peer);
};

// One ephemeral key pair made ahead of time, so that a handshake message
// waits neither for the random bytes nor for the X25519 that make it; the
// device's timer thread makes the next one after each is taken. On a
// device with one peer (a client and its exit) the pair's DH with that
// peer's static key is made ahead too: the initiation and the response
// each need it. Safe to share between threads.
class EphemeralSupply {
 public:
  // The ready pair, or one made now when none is.
  base::Result<EphemeralKey> take();
  // Makes the ready pair if there is none, and tries its DH with `peer`
  // if given and not tried yet (a peer key that gives no usable DH is
  // not tried again for the same pair). The work is done outside the lock.
  void refill(const std::optional<PublicKey>& peer);
  // Drops (and so wipes) the ready pair.
  void clear();

 private:
  std::mutex mu_;
  std::optional<EphemeralKey> ready_;
};

// The handshake state with one peer.
class Handshake {
 public:
  enum class State { none, initiationCreated, initiationConsumed, responseCreated, responseConsumed };

  // `presharedKey` all zero means none (the protocol mixes zeros then).
  explicit Handshake(const PublicKey& remoteStatic, const Key& presharedKey = Key());

  const PublicKey& remoteStatic() const { return remoteStatic_; }
  void setPresharedKey(const Key& psk) { psk_ = psk; }
  State state() const { return state_; }
  std::uint32_t localIndex() const { return localIndex_; }
  std::uint32_t remoteIndex() const { return remoteIndex_; }
  // The greatest initiation timestamp accepted from this peer.
  const Timestamp& lastTimestamp() const { return lastTimestamp_; }

  // Initiator: the first message. Replaces any handshake in progress.
  // The ephemeral is made here unless given.
  base::Result<Initiation> createInitiation(const LocalIdentity& local, std::uint32_t localIndex,
                                            const Timestamp& now);
  base::Result<Initiation> createInitiation(const LocalIdentity& local, std::uint32_t localIndex,
                                            const Timestamp& now, EphemeralKey ephemeral);
  // Responder: the second half of consuming an initiation whose start
  // named this peer. Refuses a timestamp not greater than the last one
  // accepted. Changes nothing on failure.
  base::Result<void> consumeInitiation(const LocalIdentity& local, const InitiationStart& start);
  // Responder: the second message, after consumeInitiation.
  base::Result<Response> createResponse(std::uint32_t localIndex);
  base::Result<Response> createResponse(std::uint32_t localIndex, EphemeralKey ephemeral);
  // Initiator: the answer to our initiation. Changes nothing on failure.
  base::Result<void> consumeResponse(const LocalIdentity& local, const Response& msg);

  // The transport keys, after createResponse (responder) or consumeResponse
  // (initiator). The handshake state is wiped; the timestamp stays.
  base::Result<SessionKeys> deriveSession();

  // Forgets the handshake in progress (not the last timestamp).
  void clear();

  // Computes DH(our static, their static) for this local key, unless done
  // already. The first message of either side needs it; a device calls it
  // when its configuration changes, so the first handshake does not wait
  // for it. Fails when the peer's key gives an all-zero shared secret.
  base::Result<void> prepareStaticStatic(const LocalIdentity& local);

 private:
  PublicKey remoteStatic_;
  Key psk_;
  // DH(our static, their static), computed once per local key.
  Key staticStatic_;
  PublicKey staticStaticFor_{};
  bool staticStaticValid_ = false;

  State state_ = State::none;
  Key chainingKey_;
  Key hash_;
  Key localEphemeral_;
  PublicKey remoteEphemeral_{};
  std::uint32_t localIndex_ = 0;
  std::uint32_t remoteIndex_ = 0;
  Timestamp lastTimestamp_{};
};

}  // namespace wireguard
