// The crypto module's limits: ChaCha20-Poly1305 sealing and opening
// (each engine, and libgcrypt's as the reference measured in the same run),
// ChaCha20 and Poly1305 alone, and X25519 (ours and libgcrypt's). The
// protocol's own (transport messages, handshakes, batches over helpers)
// are in wireguard_bench.cpp.
// Bytes per second here are plaintext bytes.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/test_key.h"
#include "crypto/aead.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/x25519.h"

namespace {

using namespace crypto;
using benchsupport::testKey;

// Sealing in place with one Aead, counter nonces.
void sealLoop(benchmark::State& state, Aead& aead) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  if (!aead.setKey(testKey(1).span())) return state.SkipWithError("setKey");
  std::vector<std::uint8_t> buf(n + kTagSize, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!aead.seal(counter++, {buf.data(), n}, {}, buf)) return state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Sealing with the engine the data path uses on this CPU.
void Seal(benchmark::State& state) {
  state.SetLabel(chacha20poly1305::engineName(chacha20poly1305::bestEngine()));
  Aead aead;
  sealLoop(state, aead);
}

void Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Aead aead;
  if (!aead.setKey(testKey(1).span())) return state.SkipWithError("setKey");
  std::vector<std::uint8_t> sealed(n + kTagSize, 0x5a), work(n + kTagSize);
  if (!aead.seal(7, {sealed.data(), n}, {}, sealed)) return state.SkipWithError("seal");
  for (auto _ : state) {
    // Opened out of place so the sealed message stays intact.
    if (!aead.open(7, sealed, {}, {work.data(), n})) return state.SkipWithError("open");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Sealing with one named engine (range(1): 0 portable, 1 SSE2, 2 AVX2,
// 3 AVX-512VL, 4 AVX-512 with IFMA).
void SealEngine(benchmark::State& state) {
  const auto engine = static_cast<chacha20poly1305::Engine>(state.range(1));
  if (!chacha20poly1305::engineAvailable(engine)) return state.SkipWithError("engine not on this CPU");
  state.SetLabel(chacha20poly1305::engineName(engine));
  Aead aead(engine);
  sealLoop(state, aead);
}

// Two messages sealed together under one key (range(1) names the engine as
// above): the AVX-512 engines run the two side by side. Bytes are both
// messages'; compare with SealEngine at the same length.
void SealTwoEngine(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto engine = static_cast<chacha20poly1305::Engine>(state.range(1));
  if (!chacha20poly1305::engineAvailable(engine)) return state.SkipWithError("engine not on this CPU");
  state.SetLabel(chacha20poly1305::engineName(engine));
  const auto key = chacha20poly1305::loadKey(testKey(1).data());
  std::uint8_t nonces[2][crypto::kNonceSize] = {{}, {1}};
  std::vector<std::uint8_t> a(n + kTagSize, 0x5a), b(n + kTagSize, 0xa5);
  for (auto _ : state) {
    chacha20poly1305::sealTwo(engine, key, {nonces[0], a.data(), n, a.data()}, {nonces[1], b.data(), n, b.data()});
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
}

// The two halves of a seal, apart: the ChaCha20 keystream XOR (range(1)
// names the engine as above) and Poly1305 over the same bytes.
void ChaCha20Engine(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto engine = static_cast<chacha20poly1305::Engine>(state.range(1));
  if (!chacha20poly1305::engineAvailable(engine)) return state.SkipWithError("engine not on this CPU");
  state.SetLabel(chacha20poly1305::engineName(engine));
  const auto key = chacha20poly1305::loadKey(testKey(1).data());
  const std::uint8_t nonce[crypto::kNonceSize] = {};
  std::vector<std::uint8_t> buf(n, 0x5a);
  for (auto _ : state) {
    chacha20poly1305::xorKeyStream(engine, key, nonce, 1, buf.data(), buf.data(), n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Poly1305 as the engine named by range(1) (as above) computes it.
void Poly1305(benchmark::State& state) {
  const auto engine = static_cast<chacha20poly1305::Engine>(state.range(1));
  if (!chacha20poly1305::engineAvailable(engine)) return state.SkipWithError("engine not on this CPU");
  state.SetLabel(chacha20poly1305::engineName(engine));
  const std::size_t blocks = static_cast<std::size_t>(state.range(0)) / 16;
  std::vector<std::uint8_t> buf(blocks * 16, 0x5a);
  std::uint8_t tag[16];
  const Key key = testKey(2);
  for (auto _ : state) {
    chacha20poly1305::poly1305Blocks(engine, tag, key.data(), buf.data(), blocks);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blocks * 16));
}

// The reference: libgcrypt's ChaCha20-Poly1305 with one reused handle, the
// way the seam used it before (set nonce, encrypt in place, read the tag).
void SealLibgcrypt(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0) {
    return state.SkipWithError("gcry_cipher_open");
  }
  const Key key = testKey(1);
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) return state.SkipWithError("setkey");
  std::vector<std::uint8_t> buf(n + kTagSize, 0x5a);
  std::uint8_t nonce[12] = {};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    if (gcry_cipher_setiv(h, nonce, sizeof nonce) != 0 || gcry_cipher_encrypt(h, buf.data(), n, nullptr, 0) != 0 ||
        gcry_cipher_gettag(h, buf.data() + n, kTagSize) != 0) {
      gcry_cipher_close(h);
      return state.SkipWithError("seal");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  gcry_cipher_close(h);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void X25519(benchmark::State& state) {
  std::uint8_t scalar[32], point[32] = {9}, out[32];
  for (int i = 0; i < 32; ++i) scalar[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (auto _ : state) {
    x25519::scalarMult(out, scalar, point);
    std::memcpy(point, out, 32);
    benchmark::DoNotOptimize(point);
  }
}

void X25519Libgcrypt(benchmark::State& state) {
  std::uint8_t scalar[32], point[32] = {9}, out[32];
  for (int i = 0; i < 32; ++i) scalar[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (auto _ : state) {
    if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, scalar, point) != 0) return state.SkipWithError("mul");
    std::memcpy(point, out, 32);
    point[31] &= 127;
    benchmark::DoNotOptimize(point);
  }
}

BENCHMARK(Seal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SealLibgcrypt)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SealEngine)->ArgsProduct({{64, 1420}, {0, 1, 2, 3, 4}});
BENCHMARK(SealTwoEngine)->ArgsProduct({{64, 1420}, {3, 4}});
BENCHMARK(ChaCha20Engine)->ArgsProduct({{256, 464, 512, 1024, 1424}, {1, 2, 3}});
BENCHMARK(Poly1305)->ArgsProduct({{64, 128, 256, 512, 1024, 1408, 1424, 1440, 16384}, {0, 2, 3, 4}});
BENCHMARK(Open)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(X25519);
BENCHMARK(X25519Libgcrypt);

}  // namespace
