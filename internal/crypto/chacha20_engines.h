// The block loops of the ChaCha20 engines (internal to the AEAD). Each
// takes the 16-word state, XORs n bytes of keystream into out and
// advances the block counter (state[12]) past the blocks it used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crypto::chacha20poly1305::detail {

// The 20 rounds of the ChaCha permutation on a 16-word state, in place.
void rounds(std::uint32_t x[16]);
void chachaPortable(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// out = in XOR ks, n bytes (out may equal in).
void xorInto(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n);

#if defined(__x86_64__)
// Kernels that XOR a fixed run of blocks from state[12] on into out,
// without advancing the counter: four blocks (256 bytes) with SSE2, eight
// (512 bytes) with AVX2.
using WideKernel = void (*)(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);
void fourBlocksSse2(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);
void eightBlocksAvx2(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);

// Consecutive blocks of one message's keystream, from block state[12] on,
// for the sixteen-lane AVX-512 kernel: the keystream is XORed over n bytes
// from in to out (out may equal in), and lanes past those bytes touch
// nothing. With key0 set, the run's first block goes there whole (64
// bytes: the Poly1305 key) and the XOR starts with its second block.
struct LaneRun {
  const std::uint32_t* state;
  const std::uint8_t* in;
  std::uint8_t* out;
  std::size_t n;
  std::uint8_t* key0;
};
// Sixteen blocks on 512-bit vectors: lanes [0, split) run a, lanes
// [split, 16) run b (split 16: a alone). The two share the key; they may
// differ in the counter and the nonce, so two messages can share a run.
void sixteenLanesAvx512(const LaneRun& a, const LaneRun& b, unsigned split);

void chachaSse2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// Whole runs of eight blocks with AVX2, the rest with SSE2.
void chachaAvx2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// Runs of sixteen lanes until the n bytes are done.
void chachaAvx512(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// Poly1305 over 4 * quads blocks (quads >= 1) with AVX2: h (in and out)
// and powers (r, r^2, r^3, r^4) in 26-bit limbs; the limbs of the result
// may exceed 26 bits a little.
void poly1305Avx2(std::uint64_t h[5], const std::uint64_t powers[4][5], const std::uint8_t* p, std::size_t quads);
// The same over 8 * octs blocks (octs >= 1) with AVX-512F.
void poly1305Avx512(std::uint64_t h[5], const std::uint64_t powers[4][5], const std::uint8_t* p, std::size_t octs);
// The same with AVX-512 IFMA, h and the powers in limbs of 44, 44 and 42
// bits; the limbs of the result may exceed those widths by a few bits.
void poly1305Ifma(std::uint64_t h[3], const std::uint64_t powers[4][3], const std::uint8_t* p, std::size_t octs);
// The same for two messages at once, their work interleaved.
void poly1305IfmaTwo(std::uint64_t h0[3], const std::uint64_t powers0[4][3], const std::uint8_t* p0, std::size_t octs0,
                     std::uint64_t h1[3], const std::uint64_t powers1[4][3], const std::uint8_t* p1,
                     std::size_t octs1);
#endif

}  // namespace crypto::chacha20poly1305::detail
