// The block loops of the ChaCha20 engines (internal to the AEAD). Each
// takes the 16-word state, XORs n bytes of keystream into out and
// advances the block counter (state[12]) past the blocks it used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wireguard::chacha20poly1305::detail {

// The 20 rounds of the ChaCha permutation on a 16-word state, in place.
void rounds(std::uint32_t x[16]);
void chachaPortable(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// out = in XOR ks, n bytes (out may equal in).
void xorInto(std::uint8_t* out, const std::uint8_t* in, const std::uint8_t* ks, std::size_t n);

#if defined(__x86_64__)
// Kernels that XOR a fixed run of blocks from state[12] on into out,
// without advancing the counter: four blocks (256 bytes) with SSE2, eight
// (512 bytes) with AVX2 or AVX-512VL, sixteen (1024 bytes) with AVX-512F.
using WideKernel = void (*)(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);
void fourBlocksSse2(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);
void eightBlocksAvx2(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);
void eightBlocksAvx512(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);
void sixteenBlocksAvx512(const std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out);

void chachaSse2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// Whole runs of eight blocks with the kernel, the rest with SSE2.
void chachaWide(WideKernel kernel, std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out,
                std::size_t n);
// Whole runs of sixteen blocks, the rest as chachaWide with the eight-block
// AVX-512VL kernel.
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
#endif

}  // namespace wireguard::chacha20poly1305::detail
