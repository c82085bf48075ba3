// Holds our X25519, ChaCha20-Poly1305 engines and BLAKE2s to libgcrypt's
// on arbitrary input. The first byte, modulo 3, picks the primitive:
//   0: X25519 of the next 32 bytes (scalar) and the 32 after (point);
//   1: ChaCha20-Poly1305 with a 32-byte key, a 12-byte nonce, an
//      associated-data length byte, a tamper position (2 bytes), then
//      associated data and message from the rest;
//   2: BLAKE2s-128/256: a key length byte, the key, a split position
//      byte, then the message, hashed in two pieces (the protocol's
//      HMAC over it is held to libgcrypt's by wg_hmac_fuzz.cpp).
// Every engine must seal to libgcrypt's bytes, open what libgcrypt sealed,
// and refuse it after any one bit changes, exactly when libgcrypt does;
// the same for the message cut in two at the tamper position and sealed
// and opened as a pair (no associated data), the second under the nonce
// with its last bit flipped.
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/init.h"
#include "crypto/x25519.h"
#include "fuzzutil.h"

namespace {

using fuzzutil::check;
namespace aead = crypto::chacha20poly1305;

void compareX25519(fuzzutil::Input& in) {
  std::array<std::uint8_t, 32> scalar{}, point{}, ours{}, theirs{};
  auto s = in.bytes(32), p = in.bytes(32);
  std::copy(s.begin(), s.end(), scalar.begin());
  std::copy(p.begin(), p.end(), point.begin());
  crypto::x25519::scalarMult(ours.data(), scalar.data(), point.data());
  // libgcrypt clamps the scalar itself but wants the point's top bit clear.
  point[31] &= 127;
  check(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, theirs.data(), scalar.data(), point.data()) == 0,
        "libgcrypt X25519");
  check(ours == theirs, "X25519 matches libgcrypt");
}

bool gcryptAead(bool seal, const std::uint8_t* key, const std::uint8_t* nonce, const std::vector<std::uint8_t>& ad,
                const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  gcry_cipher_hd_t h = nullptr;
  check(gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) == 0, "gcry open");
  check(gcry_cipher_setkey(h, key, 32) == 0 && gcry_cipher_setiv(h, nonce, 12) == 0, "gcry key");
  if (!ad.empty()) check(gcry_cipher_authenticate(h, ad.data(), ad.size()) == 0, "gcry ad");
  bool ok;
  if (seal) {
    check(gcry_cipher_encrypt(h, out, n, in, n) == 0 && gcry_cipher_gettag(h, out + n, 16) == 0, "gcry seal");
    ok = true;
  } else {
    check(gcry_cipher_decrypt(h, out, n, in, n) == 0, "gcry decrypt");
    ok = gcry_cipher_checktag(h, in + n, 16) == 0;
  }
  gcry_cipher_close(h);
  return ok;
}

void compareAead(fuzzutil::Input& in) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  auto k = in.bytes(32), nn = in.bytes(12);
  std::copy(k.begin(), k.end(), key.begin());
  std::copy(nn.begin(), nn.end(), nonce.begin());
  const std::size_t adLen = in.num<std::uint8_t>();
  const std::uint16_t tamper = in.num<std::uint16_t>();
  const auto ad = in.bytes(adLen);
  const auto msg = in.bytes(in.left());
  const std::size_t n = msg.size();

  std::vector<std::uint8_t> want(n + 16), plain(n);
  gcryptAead(true, key.data(), nonce.data(), ad, msg.data(), n, want.data());
  std::vector<std::uint8_t> bad = want;
  bad[tamper % bad.size()] ^= static_cast<std::uint8_t>(1u << (tamper >> 13));

  // The pair: msg[0, cut) and msg[cut, n).
  const std::size_t cut = tamper % (n + 1);
  std::array<std::uint8_t, 12> nonce2 = nonce;
  nonce2[11] ^= 1;
  std::vector<std::uint8_t> wantA(cut + 16), wantB(n - cut + 16);
  gcryptAead(true, key.data(), nonce.data(), {}, msg.data(), cut, wantA.data());
  gcryptAead(true, key.data(), nonce2.data(), {}, msg.data() + cut, n - cut, wantB.data());

  const aead::Key ck = aead::loadKey(key.data());
  for (auto e : aead::kAllEngines) {
    if (!aead::engineAvailable(e)) continue;
    std::vector<std::uint8_t> got(n + 16);
    aead::seal(e, ck, nonce.data(), msg.data(), n, ad.data(), ad.size(), got.data());
    check(got == want, "seal matches libgcrypt");
    std::vector<std::uint8_t> inPlace = want;
    check(aead::open(e, ck, nonce.data(), inPlace.data(), n, ad.data(), ad.size(), inPlace.data()), "open");
    check(std::equal(msg.begin(), msg.end(), inPlace.begin()), "open gives the message back");
    check(!aead::open(e, ck, nonce.data(), bad.data(), n, ad.data(), ad.size(), plain.data()),
          "a changed bit is refused");

    std::vector<std::uint8_t> a(cut + 16), b(n - cut + 16);
    aead::sealTwo(e, ck, {nonce.data(), msg.data(), cut, a.data()}, {nonce2.data(), msg.data() + cut, n - cut, b.data()});
    check(a == wantA && b == wantB, "a pair seals as libgcrypt seals each");
    a[tamper % a.size()] ^= 1;
    std::vector<std::uint8_t> outA(cut, 0x55), outB(n - cut);
    bool ok[2] = {true, false};
    aead::openTwo(e, ck, {nonce.data(), a.data(), cut, outA.data()}, {nonce2.data(), b.data(), n - cut, outB.data()},
                  ok);
    check(!ok[0] && std::all_of(outA.begin(), outA.end(), [](std::uint8_t v) { return v == 0x55; }),
          "the changed one of a pair is refused and its output untouched");
    check(ok[1] && std::equal(outB.begin(), outB.end(), msg.begin() + cut), "the other one of the pair opens");
  }
  check(!gcryptAead(false, key.data(), nonce.data(), ad, bad.data(), n, plain.data()), "libgcrypt refuses too");
}

void compareBlake2s(fuzzutil::Input& in) {
  const auto m = fuzzutil::readKeyedMessage(in, 100);
  const auto& key = m.key;
  const auto& msg = m.msg;
  const auto head = m.head(), tail = m.tail();
  if (key.size() <= 32) {
    for (int algo : {GCRY_MD_BLAKE2S_128, GCRY_MD_BLAKE2S_256}) {
      const std::size_t size = algo == GCRY_MD_BLAKE2S_128 ? 16 : 32;
      gcry_md_hd_t h = nullptr;
      check(gcry_md_open(&h, algo, 0) == 0, "gcry md open");
      if (!key.empty()) check(gcry_md_setkey(h, key.data(), key.size()) == 0, "gcry md key");
      gcry_md_write(h, msg.data(), msg.size());
      std::vector<std::uint8_t> want(gcry_md_read(h, algo), gcry_md_read(h, algo) + size), got(size);
      gcry_md_close(h);
      check(crypto::blake2s::hash(got, key, {head, tail}), "blake2s");
      check(got == want, "BLAKE2s matches libgcrypt");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(crypto::init(), "libgcrypt initialisation");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzutil::Input in(data, size);
  switch (in.num<std::uint8_t>() % 3) {
    case 0:
      compareX25519(in);
      break;
    case 1:
      compareAead(in);
      break;
    default:
      compareBlake2s(in);
  }
  return 0;
}
