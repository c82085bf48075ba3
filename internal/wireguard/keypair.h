// One session's transport state: a cipher per direction, the indices that
// name the session, and the receive window. Messages are sealed and opened
// in place in the caller's buffer: [header 16][plaintext, padded][tag 16].
//
// The caller chooses send counters (unique per message). seal() and
// decrypt() change nothing and may run on many threads at once; open()
// and accept() move the receive window and must be serialised per keypair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/aead.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace wireguard {

class Keypair {
 public:
  static base::Result<Keypair> fromSession(const SessionKeys& keys);

  std::uint32_t localIndex() const { return localIndex_; }
  std::uint32_t remoteIndex() const { return remoteIndex_; }
  bool initiator() const { return initiator_; }

  // The size of the transport message for `plaintextLen` bytes of plaintext.
  static std::size_t sealedSize(std::size_t plaintextLen, std::size_t mtu);

  // Writes the transport message with send counter `counter` into `out`
  // (at least sealedSize bytes) and returns its length. The plaintext may
  // already sit at out[kTransportHeaderSize...] (in place). Counters at the
  // reject limit are refused.
  base::Result<std::size_t> seal(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                                 std::size_t mtu, std::span<std::uint8_t> out) const;

  // Opens a transport message for this keypair in place and returns the
  // (padded) plaintext inside `message`. Refuses another receiver index, a
  // forgery, and a counter the replay window refuses (checked after the
  // message authenticates).
  base::Result<std::span<std::uint8_t>> open(std::span<std::uint8_t> message);

  // open() in two halves, so that many messages can be authenticated and
  // decrypted at once and their counters then recorded in order.
  // decrypt(): the header checks and the decryption in place; on success
  // `counter` is the message's counter, not yet recorded. accept(): records
  // it; false when the window refuses it (the plaintext must then be
  // dropped).
  base::Result<std::span<std::uint8_t>> decrypt(std::span<std::uint8_t> message, std::uint64_t& counter) const;
  bool accept(std::uint64_t counter) { return replay_.accept(counter); }

  // Two messages at once, each as seal() or decrypt() above (the AVX-512
  // engines run the two side by side); the two must not overlap.
  // sealed: the message's length, 0 where seal() would refuse it.
  struct Sealing {
    std::uint64_t counter = 0;
    std::span<const std::uint8_t> plaintext;  // may sit in `out`, as for seal()
    std::span<std::uint8_t> out;
    std::size_t sealed = 0;
  };
  void sealTwo(Sealing& a, Sealing& b, std::size_t mtu) const;
  // ok: whether decrypt() would have succeeded, with `counter` and `plain`
  // as it gives them.
  struct Decrypting {
    std::span<std::uint8_t> message;
    std::uint64_t counter = 0;
    std::span<std::uint8_t> plain;
    bool ok = false;
  };
  void decryptTwo(Decrypting& a, Decrypting& b) const;
  // seal() and decrypt() for one message in those forms.
  void seal(Sealing& s, std::size_t mtu) const;
  void decrypt(Decrypting& d) const;

 private:
  // seal()'s checks and framing: the header, and the plaintext moved to
  // its place and padded. The padded body to seal, inside `out`.
  base::Result<std::span<std::uint8_t>> frame(std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                                              std::size_t mtu, std::span<std::uint8_t> out) const;
  // decrypt()'s checks of the header: the message's counter.
  base::Result<std::uint64_t> checkHeader(std::span<const std::uint8_t> message) const;

  crypto::Aead send_;
  crypto::Aead receive_;
  ReplayWindow replay_;
  std::uint32_t localIndex_ = 0;
  std::uint32_t remoteIndex_ = 0;
  bool initiator_ = false;
};

}  // namespace wireguard
