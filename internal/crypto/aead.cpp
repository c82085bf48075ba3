/*
 * Seals and opens messages with ChaCha20-Poly1305 and its extended-nonce form. An Aead keeps a
 * loaded key and the engine picked at construction; until setKey has run, seal and open return
 * false. The counter forms build a nonce and go on to the nonce forms, while sealTwo and openTwo
 * hand two messages to the engine together. Sizes and overlap are checked before the engine runs,
 * and output that fails authentication is wiped. The free functions use an Aead that lives for one
 * call.
 */
#include "crypto/aead.h"

#include <array>
#include <cstring>

namespace crypto {

namespace {

std::array<std::uint8_t, kNonceSize> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceSize> n{};
  // The counter goes in little-endian after four zero bytes: 0x0102 gives n[4] = 02, n[5] = 01 and
  // zeros elsewhere.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

// ---- ChaCha20-Poly1305 ----

Aead::Aead() : engine_(chacha20poly1305::bestEngine()) {}
Aead::Aead(chacha20poly1305::Engine engine) : engine_(engine) {}
Aead::~Aead() { close(); }

// The source is wiped at once, so the key stays in one object. o keeps its engine and works again
// after a new setKey.
Aead::Aead(Aead&& o) noexcept : engine_(o.engine_), key_(o.key_), keyed_(o.keyed_) { o.close(); }

Aead& Aead::operator=(Aead&& o) noexcept {
  // Without this test a move onto itself would wipe its own key.
  if (this != &o) {
    engine_ = o.engine_;
    key_ = o.key_;
    keyed_ = o.keyed_;
    o.close();
  }
  return *this;
}

void Aead::close() {
  base::secureZero(&key_, sizeof key_);
  keyed_ = false;
}

bool Aead::setKey(std::span<const std::uint8_t, kKeySize> key) {
  key_ = chacha20poly1305::loadKey(key.data());
  keyed_ = true;
  // The span's type fixes the key's length, so there is nothing to refuse; the result lets the
  // one-call helpers chain with &&.
  return true;
}

bool Aead::sealable(Bytes plaintext, std::span<std::uint8_t> out) const {
  // out must fit exactly: 100 bytes of plaintext and the 16-byte tag need 116.
  if (!keyed_ || out.size() != plaintext.size() + kTagSize) return false;
  // In place or apart; a partial overlap would read bytes already written.
  const std::uint8_t* in = plaintext.data();
  // With a 116-byte out, plaintext may start where out starts, at 116 or later, or end before out
  // begins; plaintext starting 8 bytes into out is refused.
  return in == out.data() || in >= out.data() + out.size() || out.data() >= in + plaintext.size();
}

bool Aead::openable(Bytes ciphertext, std::span<std::uint8_t> out) const {
  // The minimum is tested before the subtraction, which would wrap to a huge size for a 10-byte
  // input. Exactly 16 bytes is a sealed empty message and needs an empty out.
  if (!keyed_ || ciphertext.size() < kTagSize || out.size() != ciphertext.size() - kTagSize) return false;
  const std::uint8_t* in = ciphertext.data();
  const bool apart = in + ciphertext.size() <= out.data() || out.data() + out.size() <= in;
  return apart || in == out.data();
}

bool Aead::seal(std::span<const std::uint8_t, kNonceSize> nonce, Bytes plaintext, Bytes ad,
                std::span<std::uint8_t> out) const {
  // The caller must not use a nonce twice under one key: both messages would share a keystream,
  // and their tags could no longer be relied on.
  if (!sealable(plaintext, out)) return false;
  chacha20poly1305::seal(engine_, key_, nonce.data(), plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                         out.data());
  return true;
}

bool Aead::open(std::span<const std::uint8_t, kNonceSize> nonce, Bytes ciphertext, Bytes ad,
                std::span<std::uint8_t> out) const {
  if (!openable(ciphertext, out)) return false;
  const std::size_t n = out.size();
  if (chacha20poly1305::open(engine_, key_, nonce.data(), ciphertext.data(), n, ad.data(), ad.size(), out.data())) {
    return true;
  }
  // The caller must not see bytes whose tag did not match. An empty out is skipped, as its pointer
  // may be null.
  if (n > 0) base::secureZero(out.data(), n);
  return false;
}

void Aead::sealTwo(const Message& a, const Message& b, bool ok[2]) const {
  // If either message has a bad size or overlap, each goes through the single path, so the good
  // one is still sealed and only the bad one reports false.
  if (!sealable(a.in, a.out) || !sealable(b.in, b.out)) {
    ok[0] = seal(a.counter, a.in, {}, a.out);
    ok[1] = seal(b.counter, b.in, {}, b.out);
    return;
  }
  const auto na = counterNonce(a.counter), nb = counterNonce(b.counter);
  chacha20poly1305::sealTwo(engine_, key_, {na.data(), a.in.data(), a.in.size(), a.out.data()},
                            {nb.data(), b.in.data(), b.in.size(), b.out.data()});
  ok[0] = ok[1] = true;
}

void Aead::openTwo(const Message& a, const Message& b, bool ok[2]) const {
  if (!openable(a.in, a.out) || !openable(b.in, b.out)) {
    ok[0] = open(a.counter, a.in, {}, a.out);
    ok[1] = open(b.counter, b.in, {}, b.out);
    return;
  }
  const auto na = counterNonce(a.counter), nb = counterNonce(b.counter);
  // The length passed is that of out, which openable has confirmed to be the ciphertext without
  // its tag.
  chacha20poly1305::openTwo(engine_, key_, {na.data(), a.in.data(), a.out.size(), a.out.data()},
                            {nb.data(), b.in.data(), b.out.size(), b.out.data()}, ok);
  for (int i = 0; i < 2; ++i) {
    const Message& m = i == 0 ? a : b;
    // Each message is judged alone: if only b fails, b's output is zeroed and a's plaintext stays.
    if (!ok[i] && !m.out.empty()) base::secureZero(m.out.data(), m.out.size());
  }
}

bool Aead::seal(std::uint64_t counter, Bytes plaintext, Bytes ad, std::span<std::uint8_t> out) const {
  auto n = counterNonce(counter);
  // The fixed-size span picks the nonce overload, which makes all the checks.
  return seal(std::span<const std::uint8_t, kNonceSize>(n), plaintext, ad, out);
}

bool Aead::open(std::uint64_t counter, Bytes ciphertext, Bytes ad, std::span<std::uint8_t> out) const {
  auto n = counterNonce(counter);
  return open(std::span<const std::uint8_t, kNonceSize>(n), ciphertext, ad, out);
}

bool seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad, std::span<std::uint8_t> out) {
  Aead a;
  // The destructor of a wipes its loaded key on return, whatever the result.
  return a.setKey(key.span()) && a.seal(counter, plaintext, ad, out);
}

bool open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes ad, std::span<std::uint8_t> out) {
  Aead a;
  return a.setKey(key.span()) && a.open(counter, ciphertext, ad, out);
}

// ---- XChaCha20-Poly1305 ----

void hchacha20(std::span<std::uint8_t, kKeySize> out, std::span<const std::uint8_t, kKeySize> key,
               std::span<const std::uint8_t, 16> nonce) {
  chacha20poly1305::hchacha20(out.data(), key.data(), nonce.data());
}

namespace {

// The subkey and the 12-byte nonce (4 zero bytes, then the last 8 bytes of
// the extended nonce) for ChaCha20-Poly1305.
void xsetup(Key& subkey, std::array<std::uint8_t, kNonceSize>& n, std::span<const std::uint8_t, kKeySize> key,
            std::span<const std::uint8_t, kXNonceSize> nonce) {
  // Bytes 0 to 15 of the 24-byte nonce shape the subkey and bytes 16 to 23 go into n, so every
  // byte of it affects the result.
  hchacha20(subkey.span(), key, nonce.first<16>());
  n.fill(0);
  std::memcpy(n.data() + 4, nonce.data() + 16, 8);
}

}  // namespace

bool xseal(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
           Bytes plaintext, Bytes ad, std::span<std::uint8_t> out) {
  Key subkey;
  std::array<std::uint8_t, kNonceSize> n;
  xsetup(subkey, n, key, nonce);
  Aead a;
  // Only the derived subkey is loaded into a; the caller's key serves just to derive it.
  return a.setKey(subkey.span()) && a.seal(std::span<const std::uint8_t, kNonceSize>(n), plaintext, ad, out);
}

bool xopen(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
           Bytes ciphertext, Bytes ad, std::span<std::uint8_t> out) {
  Key subkey;
  std::array<std::uint8_t, kNonceSize> n;
  xsetup(subkey, n, key, nonce);
  Aead a;
  // xsetup derives the same subkey and nonce as in xseal, so opening needs the same key, 24-byte
  // nonce and ad; otherwise the tag does not match and out is wiped.
  return a.setKey(subkey.span()) && a.open(std::span<const std::uint8_t, kNonceSize>(n), ciphertext, ad, out);
}

}  // namespace crypto
