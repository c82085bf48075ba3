#include "wireguard/kdf.h"

#include <cstring>

#include "base/secure.h"
#include "crypto/blake2s.h"

namespace wireguard {

bool hmac(std::span<std::uint8_t, kHashSize> out, std::span<const std::uint8_t> key,
          std::initializer_list<std::span<const std::uint8_t>> parts) {
  // The key padded to one block; a longer key is hashed first.
  std::uint8_t pad[crypto::blake2s::kBlockSize] = {};
  if (key.size() > sizeof pad) {
    crypto::blake2s::Hasher k(kHashSize, nullptr, 0);
    k.update(key.data(), key.size());
    k.finish(pad);
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  std::uint8_t inner[kHashSize];
  for (auto& b : pad) b ^= 0x36;
  {
    crypto::blake2s::Hasher h(kHashSize, nullptr, 0);
    h.update(pad, sizeof pad);
    for (auto p : parts) h.update(p.data(), p.size());
    h.finish(inner);
  }
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  crypto::blake2s::Hasher h(kHashSize, nullptr, 0);
  h.update(pad, sizeof pad);
  h.update(inner, sizeof inner);
  h.finish(out.data());
  base::secureZero(pad, sizeof pad);
  base::secureZero(inner, sizeof inner);
  return true;
}

bool kdf(const Key& chainingKey, std::span<const std::uint8_t> input, Key* out1, Key* out2, Key* out3) {
  Key t0, t1, t2, t3;
  const std::uint8_t one = 1, two = 2, three = 3;
  bool ok = hmac(t0.span(), chainingKey.span(), {input}) && hmac(t1.span(), t0.span(), {std::span(&one, 1)});
  if (ok && (out2 || out3)) ok = hmac(t2.span(), t0.span(), {t1.span(), std::span(&two, 1)});
  if (ok && out3) ok = hmac(t3.span(), t0.span(), {t2.span(), std::span(&three, 1)});
  if (!ok) return false;
  // Assigned last, so an output may be the chaining key itself.
  if (out1) *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  return true;
}

}  // namespace wireguard
