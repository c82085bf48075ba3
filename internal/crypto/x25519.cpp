// Field arithmetic modulo p = 2^255 - 19 with five 51-bit limbs held in
// 64-bit words; products are formed in unsigned __int128. The ladder is the
// Montgomery ladder of the X25519 function, with a masked swap in place of
// a branch on each scalar bit.
#include "crypto/x25519.h"

#include <cstring>

#include "base/secure.h"
#include "crypto/random.h"

namespace crypto::x25519 {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kMask51 = (u64{1} << 51) - 1;

// A field element: value = sum of limb[i] * 2^(51 i). Limbs may exceed 51
// bits between operations; the comments on each operation give the bounds
// it accepts and produces.
struct Fe {
  u64 v[5];
};

u64 load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

void store64(std::uint8_t* p, u64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads 255 bits; bit 255 is ignored. The value may be up to 2^255 - 1,
// that is not yet reduced below p, which the arithmetic tolerates.
Fe fromBytes(const std::uint8_t s[32]) {
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

// Carries so that every limb is below 2^51 (the last carry wraps as 19).
void carry(Fe& f) {
  u64 c;
  for (int i = 0; i < 4; ++i) {
    c = f.v[i] >> 51;
    f.v[i] &= kMask51;
    f.v[i + 1] += c;
  }
  c = f.v[4] >> 51;
  f.v[4] &= kMask51;
  f.v[0] += 19 * c;
  c = f.v[0] >> 51;
  f.v[0] &= kMask51;
  f.v[1] += c;
}

// The unique representative below p, little-endian.
void toBytes(std::uint8_t out[32], Fe f) {
  carry(f);
  carry(f);
  // Now f < 2^255. It is at least p exactly when f + 19 reaches 2^255;
  // q is that carry out of the top limb.
  u64 q = (f.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask51;
  }
  f.v[4] &= kMask51;  // drops the 2^255 that q * p removed
  store64(out, f.v[0] | f.v[1] << 51);
  store64(out + 8, f.v[1] >> 13 | f.v[2] << 38);
  store64(out + 16, f.v[2] >> 26 | f.v[3] << 25);
  store64(out + 24, f.v[3] >> 39 | f.v[4] << 12);
}

// Limbs below 2^52 in, below 2^53 out.
Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// a - b computed as a + 4p - b, so no limb goes negative for b below 2^53.
Fe sub(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 4 * ((u64{1} << 51) - 19);
  constexpr u64 k4pi = 4 * ((u64{1} << 51) - 1);
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return r;
}

// Reduces a five-word 128-bit product (where t[i] carries weight
// 2^(51 i)) to carried limbs.
Fe reduce(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<u64>(t0 >> 51);
  r.v[0] = static_cast<u64>(t0) & kMask51;
  t2 += static_cast<u64>(t1 >> 51);
  r.v[1] = static_cast<u64>(t1) & kMask51;
  t3 += static_cast<u64>(t2 >> 51);
  r.v[2] = static_cast<u64>(t2) & kMask51;
  t4 += static_cast<u64>(t3 >> 51);
  r.v[3] = static_cast<u64>(t3) & kMask51;
  const u64 c = static_cast<u64>(t4 >> 51);
  r.v[4] = static_cast<u64>(t4) & kMask51;
  r.v[0] += 19 * c;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

// Limbs below 2^54 in; limbs below 2^52 out. Terms that reach 2^255 wrap
// around multiplied by 19, since 2^255 = 19 (mod p).
Fe mul(const Fe& a, const Fe& b) {
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  const u64* x = a.v;
  const u64* y = b.v;
  u128 t0 = (u128)x[0] * y[0] + (u128)x[1] * b4 + (u128)x[2] * b3 + (u128)x[3] * b2 + (u128)x[4] * b1;
  u128 t1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * b4 + (u128)x[3] * b3 + (u128)x[4] * b2;
  u128 t2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * b4 + (u128)x[4] * b3;
  u128 t3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * b4;
  u128 t4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  return reduce(t0, t1, t2, t3, t4);
}

// The same as mul(a, a) with the symmetric terms folded.
Fe sqr(const Fe& a) {
  const u64* x = a.v;
  const u64 d0 = 2 * x[0], d1 = 2 * x[1], d3_19 = 2 * 19 * x[3];
  const u64 x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  u128 t0 = (u128)x[0] * x[0] + (u128)d1 * x4_19 + (u128)(2 * x[2]) * x3_19;
  u128 t1 = (u128)d0 * x[1] + (u128)(2 * x[2]) * x4_19 + (u128)x[3] * x3_19;
  u128 t2 = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)d3_19 * x[4];
  u128 t3 = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
  u128 t4 = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];
  return reduce(t0, t1, t2, t3, t4);
}

Fe sqrTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sqr(a);
  return a;
}

// Limbs below 2^54 in, carried out.
Fe mulSmall(const Fe& a, u64 k) {
  return reduce((u128)a.v[0] * k, (u128)a.v[1] * k, (u128)a.v[2] * k, (u128)a.v[3] * k, (u128)a.v[4] * k);
}

// z^(p-2) = 1/z (and 0 for 0), by a fixed chain of squarings and products.
Fe invert(const Fe& z) {
  const Fe z2 = sqr(z);                                   // 2
  const Fe z9 = mul(sqrTimes(z2, 2), z);                  // 9
  const Fe z11 = mul(z9, z2);                             // 11
  const Fe e5 = mul(sqr(z11), z9);                        // 2^5 - 1
  const Fe e10 = mul(sqrTimes(e5, 5), e5);                // 2^10 - 1
  const Fe e20 = mul(sqrTimes(e10, 10), e10);             // 2^20 - 1
  const Fe e40 = mul(sqrTimes(e20, 20), e20);             // 2^40 - 1
  const Fe e50 = mul(sqrTimes(e40, 10), e10);             // 2^50 - 1
  const Fe e100 = mul(sqrTimes(e50, 50), e50);            // 2^100 - 1
  const Fe e200 = mul(sqrTimes(e100, 100), e100);         // 2^200 - 1
  const Fe e250 = mul(sqrTimes(e200, 50), e50);           // 2^250 - 1
  return mul(sqrTimes(e250, 5), z11);                     // 2^255 - 32 + 11
}

// Swaps a and b when bit is 1, without a branch.
void cswap(Fe& a, Fe& b, u64 bit) {
  const u64 mask = 0 - bit;
  for (int i = 0; i < 5; ++i) {
    const u64 t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

void ladder(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
  std::uint8_t k[32];
  std::memcpy(k, scalar, 32);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;

  const Fe x1 = fromBytes(point);
  Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    cswap(x2, x3, swap);
    cswap(z2, z3, swap);
    swap = bit;

    const Fe a = add(x2, z2);
    const Fe aa = sqr(a);
    const Fe b = sub(x2, z2);
    const Fe bb = sqr(b);
    const Fe e = sub(aa, bb);
    const Fe c = add(x3, z3);
    const Fe d = sub(x3, z3);
    const Fe da = mul(d, a);
    const Fe cb = mul(c, b);
    x3 = sqr(add(da, cb));
    z3 = mul(x1, sqr(sub(da, cb)));
    x2 = mul(aa, bb);
    z2 = mul(e, add(aa, mulSmall(e, 121665)));
  }
  cswap(x2, x3, swap);
  cswap(z2, z3, swap);
  toBytes(out, mul(x2, invert(z2)));

  base::secureZero(k, sizeof k);
  base::secureZero(&x2, sizeof x2);
  base::secureZero(&z2, sizeof z2);
  base::secureZero(&x3, sizeof x3);
  base::secureZero(&z3, sizeof z3);
}

}  // namespace

void scalarMult(std::uint8_t out[kKeySize], const std::uint8_t scalar[kKeySize], const std::uint8_t point[kKeySize]) {
  ladder(out, scalar, point);
}

void scalarMultBase(std::uint8_t out[kKeySize], const std::uint8_t scalar[kKeySize]) {
  std::uint8_t nine[32] = {9};
  ladder(out, scalar, nine);
}

void clamp(std::span<std::uint8_t, kKeySize> k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

Key newPrivateKey() {
  Key k;
  randomSecret(k.span());
  clamp(k.span());
  return k;
}

bool publicKey(PublicKey& out, const Key& privateKey) {
  scalarMultBase(out.data(), privateKey.data());
  return !isAllZero(out);
}

bool sharedSecret(Key& shared, const Key& privateKey, const PublicKey& publicKey) {
  scalarMult(shared.data(), privateKey.data(), publicKey.data());
  if (shared.isZero()) {
    shared.wipe();
    return false;
  }
  return true;
}

}  // namespace crypto::x25519
