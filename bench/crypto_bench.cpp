// The crypto limits: ChaCha20-Poly1305 sealing and opening through the
// crypto seam (each engine, and libgcrypt's as the reference measured in
// the same run), whole transport messages through Keypair, X25519 (ours
// and libgcrypt's), a whole handshake (both sides, one process) and the
// sealing of a batch of transport messages spread over crypto helpers, as
// the device's TUN reader hands one over (the scaling over cores).
// Bytes per second here are plaintext bytes.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "wireguard/chacha20poly1305.h"
#include "wireguard/crypto.h"
#include "wireguard/init.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/x25519.h"
#include "wireguard/transport.h"
#include "wireguard/workers.h"

namespace {

using namespace wireguard;

Key testKey(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Sealing in place with one Aead, counter nonces.
void sealLoop(benchmark::State& state, crypto::Aead& aead) {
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
  crypto::Aead aead;
  sealLoop(state, aead);
}

void Open(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  crypto::Aead aead;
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
  crypto::Aead aead(engine);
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
  std::uint8_t nonces[2][chacha20poly1305::kNonceSize] = {{}, {1}};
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
  const std::uint8_t nonce[chacha20poly1305::kNonceSize] = {};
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
    wireguard::x25519::scalarMult(out, scalar, point);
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

// One whole handshake, initiation to both sessions, both sides in this
// thread: its time is the CPU the two sides spend together (no network).
void Handshake(benchmark::State& state) {
  auto a = LocalIdentity::fromPrivateKey(testKey(5));
  auto b = LocalIdentity::fromPrivateKey(testKey(9));
  if (!a || !b) return state.SkipWithError("identity");
  std::uint32_t index = 1;
  for (auto _ : state) {
    wireguard::Handshake initiator(b->publicKey()), responder(a->publicKey());
    auto init = initiator.createInitiation(*a, index++, tai64n(std::chrono::system_clock::now()));
    if (!init) return state.SkipWithError("initiation");
    auto start = beginInitiation(*b, *init);
    if (!start || !responder.consumeInitiation(*b, *start)) return state.SkipWithError("consume initiation");
    auto resp = responder.createResponse(index++);
    if (!resp || !responder.deriveSession()) return state.SkipWithError("response");
    if (!initiator.consumeResponse(*a, *resp) || !initiator.deriveSession()) return state.SkipWithError("finish");
  }
}

SessionKeys sessionKeys(bool initiator) {
  SessionKeys k;
  k.sendKey = initiator ? testKey(1) : testKey(2);
  k.receiveKey = initiator ? testKey(2) : testKey(1);
  k.localIndex = initiator ? 11 : 22;
  k.remoteIndex = initiator ? 22 : 11;
  k.initiator = initiator;
  return k;
}

constexpr std::size_t kMTU = 1420;

// A whole transport message sealed in place (header, padding, tag).
void TransportSeal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto kp = Keypair::fromSession(sessionKeys(true));
  if (!kp) return state.SkipWithError("keypair");
  std::vector<std::uint8_t> buf(Keypair::sealedSize(n, kMTU), 0x45);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto r = kp->seal(counter++, {buf.data() + kTransportHeaderSize, n}, kMTU, buf);
    if (!r) return state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// A batch of 64 messages of 1,420 bytes sealed by the caller and
// range(0) helpers; wall-clock time, since the helpers' CPU time does not
// show in the caller's.
void SealBatch(benchmark::State& state) {
  constexpr std::size_t kBatch = 64, n = 1420;
  CryptoWorkers workers(static_cast<std::size_t>(state.range(0)));
  auto kp = Keypair::fromSession(sessionKeys(true));
  if (!kp) return state.SkipWithError("keypair");
  const std::size_t size = Keypair::sealedSize(n, kMTU);
  std::vector<std::uint8_t> bufs(kBatch * size, 0x45);
  std::uint64_t counter = 0;
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> onHelpers{0};
  const auto caller = std::this_thread::get_id();
  for (auto _ : state) {
    // Two at a time, as the device seals.
    workers.ForEach(kBatch / 2, [&](std::size_t k) {
      if (std::this_thread::get_id() != caller) onHelpers.fetch_add(2, std::memory_order_relaxed);
      Keypair::Sealing two[2];
      for (std::size_t j = 0; j < 2; ++j) {
        const std::size_t i = 2 * k + j;
        std::span<std::uint8_t> out(bufs.data() + i * size, size);
        two[j] = {counter + i, out.subspan(kTransportHeaderSize, n), out};
      }
      kp->sealTwo(two[0], two[1], kMTU);
      if (two[0].sealed == 0 || two[1].sealed == 0) failed.fetch_add(1);
    });
    counter += kBatch;
    benchmark::DoNotOptimize(bufs.data());
  }
  if (failed) return state.SkipWithError("seal");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * n));
  char label[64];
  std::snprintf(label, sizeof label, "helpers=%zu sealed-by-helpers=%.1f/%zu", workers.helpers(),
                static_cast<double>(onHelpers) / static_cast<double>(state.iterations()), kBatch);
  state.SetLabel(label);
}

// A cache line handed to another thread and back: what sharing a batch
// with a helper costs at the least, per hand-off, on this machine (a
// sealed packet's 23 lines move once to the helper and back). Compare it
// with the seal itself when reading SealBatch.
void CrossCpuRoundTrip(benchmark::State& state) {
  alignas(64) std::atomic<int> ball{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (ball.load(std::memory_order_acquire) == 1) ball.store(0, std::memory_order_release);
    }
  });
  for (auto _ : state) {
    ball.store(1, std::memory_order_release);
    while (ball.load(std::memory_order_acquire) != 0) {
    }
  }
  stop = true;
  other.join();
}

// Sealed by one side and opened by the other, replay window included: the
// per-packet crypto cost of one packet crossing the tunnel.
void TransportSealOpen(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto a = Keypair::fromSession(sessionKeys(true));
  auto b = Keypair::fromSession(sessionKeys(false));
  if (!a || !b) return state.SkipWithError("keypair");
  std::vector<std::uint8_t> buf(Keypair::sealedSize(n, kMTU), 0x45);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto len = a->seal(counter++, {buf.data() + kTransportHeaderSize, n}, kMTU, buf);
    if (!len) return state.SkipWithError("seal");
    auto plain = b->open({buf.data(), *len});
    if (!plain) return state.SkipWithError(plain.error().text.c_str());
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(Seal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SealLibgcrypt)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SealEngine)->ArgsProduct({{64, 1420}, {0, 1, 2, 3, 4}});
BENCHMARK(SealTwoEngine)->ArgsProduct({{64, 1420}, {3, 4}});
BENCHMARK(ChaCha20Engine)->ArgsProduct({{256, 464, 512, 1024, 1424}, {1, 2, 3}});
BENCHMARK(Poly1305)->ArgsProduct({{64, 128, 256, 512, 1024, 1408, 1424, 1440, 16384}, {0, 2, 3, 4}});
BENCHMARK(Open)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(TransportSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(TransportSealOpen)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SealBatch)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(CrossCpuRoundTrip)->UseRealTime();
BENCHMARK(X25519);
BENCHMARK(X25519Libgcrypt);
BENCHMARK(Handshake);

}  // namespace

int main(int argc, char** argv) {
  if (!wireguard::initCrypto()) {
    std::fprintf(stderr, "libgcrypt initialisation failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
