/*
 * Checks hmac and kdf against independent computations of the same values. The first test rebuilds
 * HMAC by hand from the plain BLAKE2s hash, the last compares with libgcrypt on random data, and
 * the one between rebuilds the kdf chain from hmac calls. The kdf test therefore leans on hmac
 * being right, so when both kinds fail, look at hmac first.
 */
#include "wireguard/kdf.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "support/hex.h"

namespace wireguard {
namespace {

using testsupport::hex;
using testsupport::unhex;
using testsupport::unhexN;
using Bytes = std::span<const std::uint8_t>;

Key keyFromHex(std::string_view h) {
  auto a = unhexN<32>(h);
  return Key(std::span<const std::uint8_t, 32>(a));
}

// HMAC-BLAKE2s against the textbook construction over the plain hash.
TEST(Hmac, MatchesConstructionFromHash) {
  // Lengths 1, 32, 64 and 100: shorter than a block, exactly one block, and longer than one.
  std::vector<std::uint8_t> keys[] = {unhex("00"), std::vector<std::uint8_t>(32, 0x42),
                                      std::vector<std::uint8_t>(64, 0x17), std::vector<std::uint8_t>(100, 0x5a)};
  auto msg = testsupport::bytes("the quick brown fox");
  for (const auto& key : keys) {
    std::vector<std::uint8_t> k(64, 0);
    // A key longer than the 64-byte block is replaced by its 32-byte hash and the rest of k stays
    // zero. The comparison is strict because a key of exactly 64 bytes is used as it is.
    if (key.size() > 64) {
      ASSERT_TRUE(crypto::blake2s::hash(std::span<std::uint8_t>(k.data(), 32), {}, {key}));
    } else {
      std::copy(key.begin(), key.end(), k.begin());
    }
    std::vector<std::uint8_t> ipad(64), opad(64);
    for (int i = 0; i < 64; ++i) {
      ipad[i] = k[i] ^ 0x36;
      opad[i] = k[i] ^ 0x5c;
    }
    std::array<std::uint8_t, 32> inner, want, got;
    ASSERT_TRUE(crypto::blake2s::hash(inner, {}, {ipad, msg}));
    ASSERT_TRUE(crypto::blake2s::hash(want, {}, {opad, inner}));
    ASSERT_TRUE(hmac(got, key, {msg}));
    EXPECT_EQ(hex(got), hex(want)) << key.size();
  }
}

TEST(Kdf, ChainsHmacOutputs) {
  Key ck = keyFromHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  auto input = testsupport::bytes("input key material");
  Key t1, t2, t3;
  ASSERT_TRUE(kdf(ck, input, &t1, &t2, &t3));
  std::array<std::uint8_t, 32> t0, w1, w2, w3;
  const std::uint8_t one = 1, two = 2, three = 3;
  // t0 is keyed by the chaining key; each output is then keyed by t0 over the previous output
  // followed by a counter byte. The first has no previous output, so its input is the byte 1
  // alone.
  ASSERT_TRUE(hmac(t0, ck.span(), {input}));
  ASSERT_TRUE(hmac(w1, t0, {std::span(&one, 1)}));
  ASSERT_TRUE(hmac(w2, t0, {w1, std::span(&two, 1)}));
  ASSERT_TRUE(hmac(w3, t0, {w2, std::span(&three, 1)}));
  EXPECT_EQ(hex(t1.span()), hex(w1));
  EXPECT_EQ(hex(t2.span()), hex(w2));
  EXPECT_EQ(hex(t3.span()), hex(w3));
  // Fewer outputs give the same prefix; an output may be the input key.
  Key c = ck, k;
  // c is both key and first output, so kdf must be done with the key before it writes there.
  ASSERT_TRUE(kdf(c, input, &c, &k));
  EXPECT_TRUE(c == t1);
  EXPECT_TRUE(k == t2);
}

// HMAC-BLAKE2s against libgcrypt's, at lengths around the 64-byte block
// (the last block is the one compressed differently), with keys shorter
// and longer than a block, input in one piece and split.
TEST(Hmac, MatchesLibgcrypt) {
  std::vector<std::uint8_t> data(300), key(100);
  crypto::randomNonce(data);
  crypto::randomNonce(key);
  const std::size_t lengths[] = {0, 1, 55, 63, 64, 65, 127, 128, 129, 300};
  for (std::size_t n : lengths) {
    const Bytes msg(data.data(), n);
    // 64 splits into 21 and 43 bytes, 1 into 0 and 1, so empty pieces are covered too.
    const Bytes head = msg.first(n / 3), tail = msg.subspan(n / 3);
    for (std::size_t keyLen : {0u, 32u, 64u, 65u, 100u}) {
      gcry_mac_hd_t h = nullptr;
      ASSERT_EQ(gcry_mac_open(&h, GCRY_MAC_HMAC_BLAKE2S_256, 0, nullptr), 0u);
      ASSERT_EQ(gcry_mac_setkey(h, key.data(), keyLen), 0u);
      ASSERT_EQ(gcry_mac_write(h, msg.data(), n), 0u);
      std::array<std::uint8_t, 32> want, got;
      // Holds the buffer size going into gcry_mac_read, which may change it.
      std::size_t len = want.size();
      ASSERT_EQ(gcry_mac_read(h, want.data(), &len), 0u);
      gcry_mac_close(h);
      ASSERT_TRUE(hmac(got, {key.data(), keyLen}, {head, tail}));
      EXPECT_EQ(hex(got), hex(want)) << "hmac length " << n << " key " << keyLen;
    }
  }
}

}  // namespace
}  // namespace wireguard
