#include "wireguard/crypto.h"

#include <gcrypt.h>

#include <cstring>

#include "wireguard/blake2s.h"
#include "wireguard/x25519.h"

namespace wireguard {

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // Read through a volatile so the loop cannot be turned into an early exit.
  volatile std::uint8_t result = diff;
  return result == 0;
}

bool isAllZero(std::span<const std::uint8_t> a) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : a) acc |= b;
  volatile std::uint8_t result = acc;
  return result == 0;
}

}  // namespace wireguard

namespace wireguard::crypto {

namespace {

void clamp(std::uint8_t* k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

std::array<std::uint8_t, kNonceSize> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, kNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

Key newPrivateKey() {
  Key k;
  randomSecret(k.span());
  clamp(k.data());
  return k;
}

bool publicKey(PublicKey& out, const Key& privateKey) {
  x25519::scalarMultBase(out.data(), privateKey.data());
  return !isAllZero(out);
}

bool x25519(Key& shared, const Key& privateKey, const PublicKey& publicKey) {
  x25519::scalarMult(shared.data(), privateKey.data(), publicKey.data());
  if (shared.isZero()) {
    shared.wipe();
    return false;
  }
  return true;
}

bool blake2s(std::span<std::uint8_t> out, Bytes key, Parts parts) {
  if ((out.size() != 16 && out.size() != 32) || key.size() > blake2s::kMaxKeySize) return false;
  blake2s::Hasher h(out.size(), key.data(), key.size());
  for (Bytes p : parts) h.update(p.data(), p.size());
  h.finish(out.data());
  return true;
}

bool hmac(std::span<std::uint8_t, kHashSize> out, Bytes key, Parts parts) {
  // The key padded to one block; a longer key is hashed first.
  std::uint8_t pad[blake2s::kBlockSize] = {};
  if (key.size() > sizeof pad) {
    blake2s::Hasher k(kHashSize, nullptr, 0);
    k.update(key.data(), key.size());
    k.finish(pad);
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  std::uint8_t inner[kHashSize];
  for (auto& b : pad) b ^= 0x36;
  {
    blake2s::Hasher h(kHashSize, nullptr, 0);
    h.update(pad, sizeof pad);
    for (Bytes p : parts) h.update(p.data(), p.size());
    h.finish(inner);
  }
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  blake2s::Hasher h(kHashSize, nullptr, 0);
  h.update(pad, sizeof pad);
  h.update(inner, sizeof inner);
  h.finish(out.data());
  base::secureZero(pad, sizeof pad);
  base::secureZero(inner, sizeof inner);
  return true;
}

bool kdf(const Key& chainingKey, Bytes input, Key* out1, Key* out2, Key* out3) {
  Key t0, t1, t2, t3;
  const std::uint8_t one = 1, two = 2, three = 3;
  bool ok = hmac(t0.span(), chainingKey.span(), {input}) && hmac(t1.span(), t0.span(), {Bytes(&one, 1)});
  if (ok && (out2 || out3)) ok = hmac(t2.span(), t0.span(), {t1.span(), Bytes(&two, 1)});
  if (ok && out3) ok = hmac(t3.span(), t0.span(), {t2.span(), Bytes(&three, 1)});
  if (!ok) return false;
  // Assigned last, so an output may be the chaining key itself.
  if (out1) *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  return true;
}

// ---- ChaCha20-Poly1305 ----

Aead::Aead() : engine_(chacha20poly1305::bestEngine()) {}
Aead::Aead(chacha20poly1305::Engine engine) : engine_(engine) {}
Aead::~Aead() { close(); }

Aead::Aead(Aead&& o) noexcept : engine_(o.engine_), key_(o.key_), keyed_(o.keyed_) { o.close(); }

Aead& Aead::operator=(Aead&& o) noexcept {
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
  return true;
}

bool Aead::sealable(Bytes plaintext, std::span<std::uint8_t> out) const {
  if (!keyed_ || out.size() != plaintext.size() + kTagSize) return false;
  // In place or apart; a partial overlap would read bytes already written.
  const std::uint8_t* in = plaintext.data();
  return in == out.data() || in >= out.data() + out.size() || out.data() >= in + plaintext.size();
}

bool Aead::openable(Bytes ciphertext, std::span<std::uint8_t> out) const {
  if (!keyed_ || ciphertext.size() < kTagSize || out.size() != ciphertext.size() - kTagSize) return false;
  const std::uint8_t* in = ciphertext.data();
  const bool apart = in + ciphertext.size() <= out.data() || out.data() + out.size() <= in;
  return apart || in == out.data();
}

bool Aead::seal(std::span<const std::uint8_t, kNonceSize> nonce, Bytes plaintext, Bytes ad,
                std::span<std::uint8_t> out) const {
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
  if (n > 0) base::secureZero(out.data(), n);
  return false;
}

void Aead::sealTwo(const Message& a, const Message& b, bool ok[2]) const {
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
  chacha20poly1305::openTwo(engine_, key_, {na.data(), a.in.data(), a.out.size(), a.out.data()},
                            {nb.data(), b.in.data(), b.out.size(), b.out.data()}, ok);
  for (int i = 0; i < 2; ++i) {
    const Message& m = i == 0 ? a : b;
    if (!ok[i] && !m.out.empty()) base::secureZero(m.out.data(), m.out.size());
  }
}

bool Aead::seal(std::uint64_t counter, Bytes plaintext, Bytes ad, std::span<std::uint8_t> out) const {
  auto n = counterNonce(counter);
  return seal(std::span<const std::uint8_t, kNonceSize>(n), plaintext, ad, out);
}

bool Aead::open(std::uint64_t counter, Bytes ciphertext, Bytes ad, std::span<std::uint8_t> out) const {
  auto n = counterNonce(counter);
  return open(std::span<const std::uint8_t, kNonceSize>(n), ciphertext, ad, out);
}

bool seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad, std::span<std::uint8_t> out) {
  Aead a;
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
  return a.setKey(subkey.span()) && a.seal(std::span<const std::uint8_t, kNonceSize>(n), plaintext, ad, out);
}

bool xopen(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t, kXNonceSize> nonce,
           Bytes ciphertext, Bytes ad, std::span<std::uint8_t> out) {
  Key subkey;
  std::array<std::uint8_t, kNonceSize> n;
  xsetup(subkey, n, key, nonce);
  Aead a;
  return a.setKey(subkey.span()) && a.open(std::span<const std::uint8_t, kNonceSize>(n), ciphertext, ad, out);
}

// ---- Randomness ----

void randomSecret(std::span<std::uint8_t> out) { gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM); }

void randomNonce(std::span<std::uint8_t> out) { gcry_create_nonce(out.data(), out.size()); }

}  // namespace wireguard::crypto
