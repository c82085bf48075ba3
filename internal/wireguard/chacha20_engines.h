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
#if defined(__x86_64__)
void chachaSse2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void chachaAvx2(std::uint32_t state[16], const std::uint8_t* in, std::uint8_t* out, std::size_t n);
bool cpuHasAvx2();
#endif

}  // namespace wireguard::chacha20poly1305::detail
