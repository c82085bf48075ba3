#include "crypto/aead.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "support/hex.h"

namespace crypto {
namespace {

using testsupport::hex;
using testsupport::unhex;
using testsupport::unhexN;

Key keyFromHex(std::string_view h) {
  auto a = unhexN<32>(h);
  return Key(std::span<const std::uint8_t, 32>(a));
}

// RFC 7748: single scalar multiplications with unclamped scalars and a
// u-coordinate whose top bit is set (it must be ignored).
TEST(X25519, KnownAnswers) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    Key shared;
    ASSERT_TRUE(x25519::sharedSecret(shared, keyFromHex(c.scalar), unhexN<32>(c.u))) << c.scalar;
    EXPECT_EQ(hex(shared.span()), c.out);
  }
}

// RFC 7748: k = u = 9, then k, u = X25519(k, u), k repeatedly.
TEST(X25519, Iterated) {
  PublicKey u = unhexN<32>("09");
  Key k = keyFromHex("09");
  for (int i = 1; i <= 1000; ++i) {
    Key r;
    ASSERT_TRUE(x25519::sharedSecret(r, k, u));
    u = PublicKey{};
    std::copy(k.data(), k.data() + 32, u.begin());
    k = r;
    if (i == 1) {
      EXPECT_EQ(hex(k.span()), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k.span()), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748: the Diffie-Hellman example between Alice and Bob.
TEST(X25519, DiffieHellman) {
  Key a = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key b = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  PublicKey pa, pb;
  ASSERT_TRUE(x25519::publicKey(pa, a));
  ASSERT_TRUE(x25519::publicKey(pb, b));
  EXPECT_EQ(hex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Key k1, k2;
  ASSERT_TRUE(x25519::sharedSecret(k1, a, pb));
  ASSERT_TRUE(x25519::sharedSecret(k2, b, pa));
  EXPECT_EQ(hex(k1.span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(k1 == k2);
}

// Points of small order give the all-zero secret, which must be refused.
TEST(X25519, LowOrderPointsRefused) {
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  Key priv = x25519::newPrivateKey();
  for (const char* p : points) {
    Key shared;
    shared[0] = 0xaa;
    EXPECT_FALSE(x25519::sharedSecret(shared, priv, unhexN<32>(p))) << p;
    EXPECT_TRUE(shared.isZero()) << p;
  }
}

TEST(X25519, FreshKeysAgree) {
  Key a = x25519::newPrivateKey(), b = x25519::newPrivateKey();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a[0] & 7, 0);
  EXPECT_EQ(a[31] & 0xc0, 0x40);
  PublicKey pa, pb;
  ASSERT_TRUE(x25519::publicKey(pa, a));
  ASSERT_TRUE(x25519::publicKey(pb, b));
  Key s1, s2;
  ASSERT_TRUE(x25519::sharedSecret(s1, a, pb));
  ASSERT_TRUE(x25519::sharedSecret(s2, b, pa));
  EXPECT_TRUE(s1 == s2);
}

TEST(Blake2s, KnownAnswers) {
  // RFC 7693 appendix: BLAKE2s-256("abc").
  std::array<std::uint8_t, 32> h;
  auto abc = testsupport::bytes("abc");
  ASSERT_TRUE(blake2s::hash(h, {}, {abc}));
  EXPECT_EQ(hex(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes the same as the whole.
  auto a = testsupport::bytes("a"), bc = testsupport::bytes("bc");
  std::array<std::uint8_t, 32> h2;
  ASSERT_TRUE(blake2s::hash(h2, {}, {a, bc}));
  EXPECT_EQ(h, h2);
  // Keyed, empty input, key 00..1f (the reference keyed test list).
  auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ASSERT_TRUE(blake2s::hash(h, key, {}));
  EXPECT_EQ(hex(h), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(Blake2s, OutputSizes) {
  auto in = testsupport::bytes("abc");
  std::array<std::uint8_t, 16> m16;
  std::array<std::uint8_t, 32> m32;
  std::array<std::uint8_t, 20> m20;
  EXPECT_TRUE(blake2s::hash(m16, in, {in}));
  EXPECT_TRUE(blake2s::hash(m32, in, {in}));
  EXPECT_FALSE(blake2s::hash(m20, in, {in}));
  // A 128-bit digest is its own function, not a truncated 256-bit one.
  EXPECT_NE(hex(m16), hex(m32).substr(0, 32));
  std::vector<std::uint8_t> longKey(33, 1);
  EXPECT_FALSE(blake2s::hash(m32, longKey, {in}));
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

// RFC 8439: the AEAD_CHACHA20_POLY1305 example.
TEST(Aead, KnownAnswer) {
  auto key = unhexN<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhexN<12>("070000004041424344454647");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto pt = testsupport::bytes(kSunscreen);
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Aead a;
  ASSERT_TRUE(a.setKey(key));
  std::vector<std::uint8_t> ct(pt.size() + kTagSize);
  ASSERT_TRUE(a.seal(nonce, pt, ad, ct));
  EXPECT_EQ(hex(ct), want);

  // Open, and the same handle reused for many messages.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint8_t> back(pt.size());
    ASSERT_TRUE(a.open(nonce, ct, ad, back));
    EXPECT_EQ(back, pt);
  }
  // In place both ways.
  std::vector<std::uint8_t> buf = pt;
  buf.resize(pt.size() + kTagSize);
  ASSERT_TRUE(a.seal(nonce, std::span(buf).first(pt.size()), ad, buf));
  EXPECT_EQ(hex(buf), want);
  ASSERT_TRUE(a.open(nonce, buf, ad, std::span(buf).first(pt.size())));
  EXPECT_TRUE(std::equal(pt.begin(), pt.end(), buf.begin()));
}

TEST(Aead, RefusesAnyChange) {
  Key key = x25519::newPrivateKey();
  Aead a;
  ASSERT_TRUE(a.setKey(key.span()));
  auto pt = testsupport::bytes("attack at dawn");
  auto ad = testsupport::bytes("header");
  std::vector<std::uint8_t> ct(pt.size() + kTagSize);
  ASSERT_TRUE(a.seal(7, pt, ad, ct));
  std::vector<std::uint8_t> out(pt.size());
  for (std::size_t i = 0; i < ct.size(); ++i) {
    auto bad = ct;
    bad[i] ^= 0x01;
    EXPECT_FALSE(a.open(7, bad, ad, out)) << "byte " << i;
    EXPECT_TRUE(isAllZero(out));
  }
  auto badAd = ad;
  badAd[0] ^= 0x80;
  EXPECT_FALSE(a.open(7, ct, badAd, out));
  EXPECT_FALSE(a.open(8, ct, ad, out));
  EXPECT_TRUE(a.open(7, ct, ad, out));
  EXPECT_EQ(out, pt);
  // Short inputs and mismatched output sizes are refused, not read past.
  std::vector<std::uint8_t> tiny(kTagSize - 1);
  EXPECT_FALSE(a.open(7, tiny, ad, std::span<std::uint8_t>()));
  EXPECT_FALSE(a.open(7, ct, ad, std::span(out).first(1)));
  Aead unkeyed;
  EXPECT_FALSE(unkeyed.seal(0, pt, ad, ct));
}

TEST(Aead, EmptyPlaintextIsJustATag) {
  Key key = x25519::newPrivateKey();
  std::array<std::uint8_t, kTagSize> tag;
  ASSERT_TRUE(seal(key, 0, {}, {}, tag));
  EXPECT_TRUE(open(key, 0, tag, {}, std::span<std::uint8_t>()));
  tag[3] ^= 4;
  EXPECT_FALSE(open(key, 0, tag, {}, std::span<std::uint8_t>()));
}

// The XChaCha draft's HChaCha20 block function example.
TEST(XAead, HChaCha20KnownAnswer) {
  auto key = unhexN<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = unhexN<16>("000000090000004a0000000031415927");
  std::array<std::uint8_t, 32> out;
  hchacha20(out, key, nonce);
  EXPECT_EQ(hex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// The XChaCha draft's AEAD_XChaCha20_Poly1305 example.
TEST(XAead, KnownAnswer) {
  auto key = unhexN<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhexN<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  auto pt = testsupport::bytes(kSunscreen);
  const std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54"
      "c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f6"
      "15c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  std::vector<std::uint8_t> ct(pt.size() + kTagSize);
  ASSERT_TRUE(xseal(key, nonce, pt, ad, ct));
  EXPECT_EQ(hex(ct), want);
  std::vector<std::uint8_t> back(pt.size());
  ASSERT_TRUE(xopen(key, nonce, ct, ad, back));
  EXPECT_EQ(back, pt);
  // Every byte range of the extended nonce matters.
  for (std::size_t i : {0u, 15u, 16u, 23u}) {
    auto n2 = nonce;
    n2[i] ^= 1;
    EXPECT_FALSE(xopen(key, n2, ct, ad, back)) << i;
  }
}

TEST(ConstantTime, Compare) {
  auto a = unhex("00112233"), b = unhex("00112233"), c = unhex("00112234"), d = unhex("001122");
  EXPECT_TRUE(constantTimeEqual(a, b));
  EXPECT_FALSE(constantTimeEqual(a, c));
  EXPECT_FALSE(constantTimeEqual(a, d));
  EXPECT_TRUE(isAllZero(unhex("000000")));
  EXPECT_FALSE(isAllZero(unhex("000100")));
}

}  // namespace
}  // namespace crypto

namespace crypto {
namespace {

// libgcrypt's ChaCha20-Poly1305, the reference our engines are held to.
std::vector<std::uint8_t> gcryptSeal(const Key& key, std::span<const std::uint8_t, kNonceSize> nonce, Bytes pt,
                                     Bytes ad) {
  std::vector<std::uint8_t> out(pt.size() + kTagSize);
  gcry_cipher_hd_t h = nullptr;
  EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0), 0u);
  EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_cipher_setiv(h, nonce.data(), nonce.size()), 0u);
  if (!ad.empty()) {
    EXPECT_EQ(gcry_cipher_authenticate(h, ad.data(), ad.size()), 0u);
  }
  EXPECT_EQ(gcry_cipher_encrypt(h, out.data(), pt.size(), pt.data(), pt.size()), 0u);
  EXPECT_EQ(gcry_cipher_gettag(h, out.data() + pt.size(), kTagSize), 0u);
  gcry_cipher_close(h);
  return out;
}

// Lengths around every block and batch edge of the engines (64-byte
// blocks, four-, eight- and sixteen-block batches, the first of which also
// makes the Poly1305 key), and whole packets.
TEST(Aead, EveryEngineMatchesLibgcrypt) {
  const std::size_t lengths[] = {0,    1,    15,   16,   17,   63,   64,   65,   255,  256,  257,  319,
                                 320,  383,  448,  449,  511,  512,  513,  575,  767,  768,  960,  961,
                                 1023, 1024, 1025, 1420, 1472, 1473, 1500, 1984, 1985, 2496, 2497, 4103};
  Key key = x25519::newPrivateKey();
  std::array<std::uint8_t, kNonceSize> nonce;
  randomNonce(nonce);
  std::vector<std::uint8_t> pt(4103), ad(37);
  randomNonce(pt);
  randomNonce(ad);
  for (std::size_t n : lengths) {
    const auto want = gcryptSeal(key, nonce, {pt.data(), n}, ad);
    for (auto e : chacha20poly1305::kAllEngines) {
      if (!chacha20poly1305::engineAvailable(e)) continue;
      Aead a(e);
      ASSERT_TRUE(a.setKey(key.span()));
      std::vector<std::uint8_t> got(n + kTagSize);
      ASSERT_TRUE(a.seal(nonce, {pt.data(), n}, ad, got));
      EXPECT_EQ(hex(got), hex(want)) << chacha20poly1305::engineName(e) << " length " << n;
      std::vector<std::uint8_t> back(n);
      ASSERT_TRUE(a.open(nonce, want, ad, back)) << chacha20poly1305::engineName(e) << " length " << n;
      EXPECT_TRUE(std::equal(back.begin(), back.end(), pt.begin())) << chacha20poly1305::engineName(e) << " " << n;
    }
  }
}

// Two messages at once (counter nonces, no additional data), in place, on
// every engine: each as libgcrypt seals it alone, for pairs of lengths on
// both sides of where the shared first run (eight blocks each) and the
// shared rest (eight lanes each) end. Opening a pair with one message
// forged opens the other and leaves the forged one's output zeroed.
TEST(Aead, TwoAtOnceMatchLibgcrypt) {
  const std::pair<std::size_t, std::size_t> lengths[] = {
      {0, 0},       {0, 1420},    {16, 48},     {447, 448},   {448, 449},   {511, 512},   {512, 513},
      {960, 960},   {960, 961},   {961, 1423},  {1023, 1024}, {1420, 1420}, {1472, 1473}, {1985, 17},
      {2497, 4103}, {4103, 4103}};
  Key key = x25519::newPrivateKey();
  std::vector<std::uint8_t> pt(2 * 4103);
  randomNonce(pt);
  std::uint64_t counter = 1000;
  for (auto e : chacha20poly1305::kAllEngines) {
    if (!chacha20poly1305::engineAvailable(e)) continue;
    Aead aead(e);
    ASSERT_TRUE(aead.setKey(key.span()));
    for (auto [na, nb] : lengths) {
      const std::string where =
          std::string(chacha20poly1305::engineName(e)) + " lengths " + std::to_string(na) + ", " + std::to_string(nb);
      const std::uint64_t ca = counter++, cb = counter++;
      std::vector<std::uint8_t> a(pt.begin(), pt.begin() + na), b(pt.begin() + 4103, pt.begin() + 4103 + nb);
      a.resize(na + kTagSize);
      b.resize(nb + kTagSize);
      bool ok[2] = {false, false};
      aead.sealTwo({ca, {a.data(), na}, a}, {cb, {b.data(), nb}, b}, ok);
      ASSERT_TRUE(ok[0] && ok[1]) << where;
      const auto nonce = [](std::uint64_t c) {
        std::array<std::uint8_t, kNonceSize> n{};
        for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
        return n;
      };
      EXPECT_EQ(hex(a), hex(gcryptSeal(key, nonce(ca), {pt.data(), na}, {}))) << where;
      EXPECT_EQ(hex(b), hex(gcryptSeal(key, nonce(cb), {pt.data() + 4103, nb}, {}))) << where;

      for (int forged = -1; forged < 2; ++forged) {
        std::vector<std::uint8_t> fa = a, fb = b;
        if (forged == 0) fa[na] ^= 1;          // a's tag
        if (forged == 1) fb[0] ^= 1;           // b's first byte: ciphertext, or the tag
        std::vector<std::uint8_t> outA(na, 0x77), outB(nb, 0x77);
        aead.openTwo({ca, fa, outA}, {cb, fb, outB}, ok);
        EXPECT_EQ(ok[0], forged != 0) << where << " forged " << forged;
        EXPECT_EQ(ok[1], forged != 1) << where << " forged " << forged;
        const auto plainA = std::vector<std::uint8_t>(pt.begin(), pt.begin() + na);
        const auto plainB = std::vector<std::uint8_t>(pt.begin() + 4103, pt.begin() + 4103 + nb);
        EXPECT_EQ(hex(outA), forged == 0 ? hex(std::vector<std::uint8_t>(na, 0)) : hex(plainA)) << where;
        EXPECT_EQ(hex(outB), forged == 1 ? hex(std::vector<std::uint8_t>(nb, 0)) : hex(plainB)) << where;
      }
    }
  }
}

// Poly1305 sums that land on or just around p = 2^130 - 5 before the final
// reduction, made with r = 1 (so the tag is the sum of the blocks, each
// with its 2^128 bit, plus s), and the largest r with all-ones blocks,
// also in runs long enough for the four-lane path; libgcrypt's Poly1305
// gives the expected tags, on every engine.
TEST(Poly1305, FinalReductionMatchesLibgcrypt) {
  auto block = [](std::uint8_t low, std::uint8_t fill) {
    std::vector<std::uint8_t> b(16, fill);
    b[0] = low;
    return b;
  };
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::uint8_t> rOne(32, 0), rMax(32, 0xff), rOneS(32, 0);
  rOne[0] = 1;
  rOneS[0] = 1;
  for (int i = 16; i < 32; ++i) rOneS[i] = 0xff;
  const std::vector<std::uint8_t> zero = block(0, 0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> key, msg;
  };
  // (2^128 + m) + 2^128 + 2^128 with m = 2^128 - 4 + k sums to p + 1 + k.
  const Case cases[] = {
      {"sum p - 1", rOne, cat({block(0xfa, 0xff), zero, zero})},
      {"sum p", rOne, cat({block(0xfb, 0xff), zero, zero})},
      {"sum p + 1", rOne, cat({block(0xfc, 0xff), zero, zero})},
      {"sum 2^130 - 1", rOne, cat({block(0xff, 0xff), zero, zero})},
      {"sum p + 1, s all ones", rOneS, cat({block(0xfc, 0xff), zero, zero})},
      {"largest r, ones", rMax, cat({block(0xff, 0xff), block(0xff, 0xff), block(0xff, 0xff), block(0xff, 0xff)})},
      // Long enough for the four- and eight-lane paths (one run alone, then
      // pairs of runs, then what is left block by block): every limb at its
      // largest.
      {"largest r, 16 blocks of ones", rMax, std::vector<std::uint8_t>(16 * 16, 0xff)},
      {"largest r, 19 blocks of ones", rMax, std::vector<std::uint8_t>(19 * 16, 0xff)},
      {"largest r, 20 blocks of ones", rMax, std::vector<std::uint8_t>(20 * 16, 0xff)},
      {"largest r, 24 blocks of ones", rMax, std::vector<std::uint8_t>(24 * 16, 0xff)},
      {"largest r, 31 blocks of ones", rMax, std::vector<std::uint8_t>(31 * 16, 0xff)},
      {"largest r, 40 blocks of ones", rMax, std::vector<std::uint8_t>(40 * 16, 0xff)},
      {"largest r, 89 blocks of ones", rMax, std::vector<std::uint8_t>(89 * 16, 0xff)},
      {"r = 1, 64 blocks of ones", rOneS, std::vector<std::uint8_t>(64 * 16, 0xff)},
  };
  for (const auto& c : cases) {
    gcry_mac_hd_t h = nullptr;
    ASSERT_EQ(gcry_mac_open(&h, GCRY_MAC_POLY1305, 0, nullptr), 0u);
    ASSERT_EQ(gcry_mac_setkey(h, c.key.data(), c.key.size()), 0u);
    ASSERT_EQ(gcry_mac_write(h, c.msg.data(), c.msg.size()), 0u);
    std::array<std::uint8_t, 16> want, got;
    std::size_t len = want.size();
    ASSERT_EQ(gcry_mac_read(h, want.data(), &len), 0u);
    gcry_mac_close(h);
    for (auto e : chacha20poly1305::kAllEngines) {
      if (!chacha20poly1305::engineAvailable(e)) continue;
      chacha20poly1305::poly1305Blocks(e, got.data(), c.key.data(), c.msg.data(), c.msg.size() / 16);
      EXPECT_EQ(hex(got), hex(want)) << c.what << " " << chacha20poly1305::engineName(e);
    }
  }
}

// A block counter that crosses 2^32 within one batch wraps the same way
// on every engine (the AEAD never gets there, the keystream function can).
TEST(Aead, EnginesAgreeAcrossCounterWrap) {
  const auto key = chacha20poly1305::loadKey(x25519::newPrivateKey().data());
  const std::uint8_t nonce[kNonceSize] = {1, 2, 3};
  std::vector<std::uint8_t> zeros(1100, 0), want(1100), got(1100);
  chacha20poly1305::xorKeyStream(chacha20poly1305::Engine::portable, key, nonce, 0xfffffffb, zeros.data(),
                                 want.data(), zeros.size());
  for (auto e : chacha20poly1305::kAllEngines) {
    if (!chacha20poly1305::engineAvailable(e)) continue;
    chacha20poly1305::xorKeyStream(e, key, nonce, 0xfffffffb, zeros.data(), got.data(), zeros.size());
    EXPECT_EQ(hex(got), hex(want)) << chacha20poly1305::engineName(e);
  }
}

// BLAKE2s against libgcrypt's, at lengths around the
// 64-byte block (the last block is the one compressed differently), keyed
// and not, input in one piece and split.
TEST(Blake2s, MatchesLibgcrypt) {
  std::vector<std::uint8_t> data(300), key(100);
  randomNonce(data);
  randomNonce(key);
  const std::size_t lengths[] = {0, 1, 55, 63, 64, 65, 127, 128, 129, 300};
  for (std::size_t n : lengths) {
    const Bytes msg(data.data(), n);
    const Bytes head = msg.first(n / 3), tail = msg.subspan(n / 3);
    for (std::size_t keyLen : {0u, 1u, 32u}) {
      for (int algo : {GCRY_MD_BLAKE2S_128, GCRY_MD_BLAKE2S_256}) {
        const std::size_t size = algo == GCRY_MD_BLAKE2S_128 ? 16 : 32;
        gcry_md_hd_t h = nullptr;
        ASSERT_EQ(gcry_md_open(&h, algo, 0), 0u);
        if (keyLen > 0) {
          ASSERT_EQ(gcry_md_setkey(h, key.data(), keyLen), 0u);
        }
        gcry_md_write(h, msg.data(), n);
        const std::string want = hex({gcry_md_read(h, algo), size});
        gcry_md_close(h);
        std::vector<std::uint8_t> got(size);
        ASSERT_TRUE(blake2s::hash(got, {key.data(), keyLen}, {head, tail}));
        EXPECT_EQ(hex(got), want) << "length " << n << " key " << keyLen << " digest " << size;
      }
    }
  }
}

// Our X25519 against libgcrypt's on fresh random scalars and points.
TEST(X25519, MatchesLibgcrypt) {
  for (int i = 0; i < 32; ++i) {
    Key k;
    PublicKey u;
    randomSecret(k.span());
    randomSecret(u);
    Key ours;
    const bool ok = x25519::sharedSecret(ours, k, u);
    std::array<std::uint8_t, 32> theirs{}, clamped{}, point{};
    std::copy(k.data(), k.data() + 32, clamped.begin());
    clamped[0] &= 248;
    clamped[31] = static_cast<std::uint8_t>((clamped[31] & 127) | 64);
    std::copy(u.begin(), u.end(), point.begin());
    point[31] &= 127;
    ASSERT_EQ(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, theirs.data(), clamped.data(), point.data()), 0u);
    EXPECT_EQ(ok, !isAllZero(theirs));
    EXPECT_EQ(hex(ours.span()), hex(theirs)) << hex(k.span()) << " * " << hex(u);
  }
}

}  // namespace
}  // namespace crypto
