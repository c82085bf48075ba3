// The crypto limit of the data path: ChaCha20-Poly1305 sealing and opening
// through the crypto seam, and whole transport messages through Keypair.
// Bytes per second here are plaintext bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "wireguard/crypto.h"
#include "wireguard/init.h"
#include "wireguard/messages.h"
#include "wireguard/transport.h"

namespace {

using namespace wireguard;

Key testKey(std::uint8_t seed) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

void Seal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  crypto::Aead aead;
  if (!aead.setKey(testKey(1).span())) return state.SkipWithError("setKey");
  std::vector<std::uint8_t> buf(n + kTagSize, 0x5a);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    if (!aead.seal(counter++, {buf.data(), n}, {}, buf)) return state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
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
BENCHMARK(Open)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(TransportSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(TransportSealOpen)->Arg(64)->Arg(512)->Arg(1420);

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
