// The protocol's limits above the crypto module: whole transport messages
// through Keypair, a whole handshake (both sides, one process) and the
// sealing of a batch of transport messages spread over crypto helpers, as
// the device's TUN reader hands one over (the scaling over cores).
// Bytes per second here are plaintext bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/test_key.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/keypair.h"
#include "wireguard/workers.h"

namespace {

using namespace wireguard;
using benchsupport::testKey;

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

BENCHMARK(TransportSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(TransportSealOpen)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SealBatch)->DenseRange(0, 3)->UseRealTime();
BENCHMARK(CrossCpuRoundTrip)->UseRealTime();
BENCHMARK(Handshake);

}  // namespace
