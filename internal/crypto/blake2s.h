// BLAKE2s (RFC 7693) with digests of 1 to 32 bytes and keys of up to 32
// bytes, fed in pieces. The handshake hashes and MACs small inputs many
// times; this keeps each of those a few compressions with no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace crypto::blake2s {

inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kMaxDigestSize = 32;
inline constexpr std::size_t kMaxKeySize = 32;

class Hasher {
 public:
  // digestSize in 1..32, keySize in 0..32 (checked by the caller).
  Hasher(std::size_t digestSize, const std::uint8_t* key, std::size_t keySize);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const std::uint8_t* p, std::size_t n);
  // Writes digestSize bytes; the hasher is spent afterwards.
  void finish(std::uint8_t* out);

 private:
  void compress(const std::uint8_t block[kBlockSize], bool last);
  std::uint32_t h_[8];
  std::uint64_t count_ = 0;  // bytes compressed so far
  std::uint8_t buf_[kBlockSize];
  std::size_t used_ = 0;
  std::size_t digestSize_;
};

// BLAKE2s with an output of 16 or 32 bytes (out.size()), keyed when `key`
// is not empty (at most 32 bytes), over the concatenation of `parts`.
// False, with nothing written, for any other output or key size.
[[nodiscard]] bool hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
                        std::initializer_list<std::span<const std::uint8_t>> parts);

}  // namespace crypto::blake2s
