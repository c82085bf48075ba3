/*
 * Computes BLAKE2s digests, keyed or not, over input that arrives in pieces. The constructor mixes
 * the digest and key sizes into the chaining state, update gathers bytes in a one-block buffer and
 * compresses it when more input follows, and finish compresses what is left as the last block and
 * writes the digest. The one-shot hash runs these steps in that order and checks the sizes, which
 * the class itself does not.
 */
#include "crypto/blake2s.h"

#include <cstring>

#include "base/secure.h"

namespace crypto::blake2s {

namespace {

constexpr std::uint32_t kIV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The message word order of each of the ten rounds.
constexpr std::uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined.
inline std::uint32_t rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline void mix(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

Hasher::Hasher(std::size_t digestSize, const std::uint8_t* key, std::size_t keySize) : digestSize_(digestSize) {
  std::memcpy(h_, kIV, sizeof h_);
  // Parameter block: digest length, key length, fanout 1, depth 1.
  h_[0] ^= 0x01010000u ^ static_cast<std::uint32_t>(keySize << 8) ^ static_cast<std::uint32_t>(digestSize);
  std::memset(buf_, 0, sizeof buf_);
  if (keySize > 0) {
    // The key is the first block, padded with zeros.
    std::memcpy(buf_, key, keySize);
    // Marking the buffer full, instead of compressing it here, lets a keyed hash of no input take
    // the key block as its last one.
    used_ = kBlockSize;
  }
}

Hasher::~Hasher() { base::secureZero(this, sizeof *this); }

void Hasher::compress(const std::uint8_t block[kBlockSize], bool last) {
  std::uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) {
    const std::uint8_t* p = block + 4 * i;
    m[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
  }
  std::memcpy(v, h_, sizeof h_);
  std::memcpy(v + 8, kIV, sizeof kIV);
  // The count must already include this block, so both callers add to it first. For 67 bytes it is
  // 64, then 67: padding is not counted.
  v[12] ^= static_cast<std::uint32_t>(count_);
  v[13] ^= static_cast<std::uint32_t>(count_ >> 32);
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    // Four calls mix the columns of the 4x4 state, the next four its diagonals.
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  base::secureZero(m, sizeof m);
  base::secureZero(v, sizeof v);
}

void Hasher::update(const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // A full buffer is compressed only once more input follows: the last
    // block has to be compressed with the final flag.
    if (used_ == kBlockSize) {
      count_ += kBlockSize;
      compress(buf_, false);
      used_ = 0;
    }
    // With 60 bytes buffered and 10 given, this takes 4; the next pass compresses the block and
    // takes the other 6.
    const std::size_t take = n < kBlockSize - used_ ? n : kBlockSize - used_;
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
  }
}

void Hasher::finish(std::uint8_t* out) {
  count_ += used_;
  // Clears what an earlier block left behind, which would otherwise change the digest.
  std::memset(buf_ + used_, 0, kBlockSize - used_);
  compress(buf_, true);
  // All 32 bytes are laid out little-endian first, so a digest size such as 30 can cut through a
  // word.
  std::uint8_t full[kMaxDigestSize];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) full[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (8 * j));
  }
  std::memcpy(out, full, digestSize_);
  base::secureZero(full, sizeof full);
}

bool hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
          std::initializer_list<std::span<const std::uint8_t>> parts) {
  if ((out.size() != 16 && out.size() != 32) || key.size() > kMaxKeySize) return false;
  Hasher h(out.size(), key.data(), key.size());
  // An empty part adds nothing, and parts of 3 and 5 bytes hash like one of 8.
  for (auto p : parts) h.update(p.data(), p.size());
  h.finish(out.data());
  return true;
}

}  // namespace crypto::blake2s
