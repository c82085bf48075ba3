// Test plumbing: a thread that carries packets from one TUN device to
// another, optionally losing, reordering and duplicating them as a seeded
// random generator decides. It also counts the TCP segments by which the
// source closed its receive window, so that a test can see that a window
// really closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "tun/tun.h"

namespace nstest {

struct Impairment {
  double loss = 0;       // probability that a packet is dropped
  double reorder = 0;    // probability that a packet is held back behind the next one
  double duplicate = 0;  // probability that a packet is sent twice
  bool batches = false;  // carry packets with ReadBatch/WriteBatch, as the WireGuard device does
};

class Pump {
 public:
  Pump(tun::Device& from, tun::Device& to, Impairment imp, std::uint32_t seed)
      : thread_([this, &from, &to, imp, seed] { run(from, to, imp, seed); }) {}
  ~Pump() { join(); }
  // Returns once the source device is closed.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t carried() const { return carried_.load(); }
  // Segments (no SYN, no RST) that advertised a window of zero.
  std::uint64_t zeroWindows() const { return zeroWindows_.load(); }
  // While blocked, packets are read and dropped.
  void block(bool on) { blocked_.store(on); }

 private:
  void run(tun::Device& from, tun::Device& to, Impairment imp, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coin(0, 1);
    constexpr std::size_t kBatch = 32, kBuf = 65536;
    std::vector<std::uint8_t> storage(kBatch * kBuf), held;
    std::vector<std::span<std::uint8_t>> bufs;
    for (std::size_t i = 0; i < kBatch; ++i) bufs.emplace_back(storage.data() + i * kBuf, kBuf);
    std::vector<std::size_t> sizes(kBatch);
    // What one batch passes on, copied so that a held packet can join it.
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::span<const std::uint8_t>> spans;
    for (;;) {
      std::size_t n = 1;
      if (imp.batches) {
        auto r = from.ReadBatch(bufs, sizes);
        if (!r) break;
        n = *r;
      } else {
        auto r = from.Read(bufs[0]);
        if (!r) break;
        sizes[0] = *r;
      }
      carried_.fetch_add(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (closesWindow(std::span<const std::uint8_t>(bufs[i].data(), sizes[i]))) zeroWindows_.fetch_add(1);
      }
      if (blocked_.load()) continue;
      out.clear();
      for (std::size_t i = 0; i < n; ++i) {
        std::span<const std::uint8_t> pkt(bufs[i].data(), sizes[i]);
        if (imp.loss > 0 && coin(rng) < imp.loss) continue;
        if (held.empty() && imp.reorder > 0 && coin(rng) < imp.reorder) {
          held.assign(pkt.begin(), pkt.end());
          continue;
        }
        out.emplace_back(pkt.begin(), pkt.end());
        if (imp.duplicate > 0 && coin(rng) < imp.duplicate) out.emplace_back(pkt.begin(), pkt.end());
        if (!held.empty()) {
          out.push_back(std::move(held));
          held.clear();
        }
      }
      if (imp.batches) {
        spans.assign(out.begin(), out.end());
        if (!spans.empty()) (void)to.WriteBatch(spans);
      } else {
        for (const auto& p : out) (void)to.Write(p);
      }
    }
  }

  // A TCP segment without SYN or RST whose window field is zero (IPv6
  // without extension headers, as the stacks here send it).
  static bool closesWindow(std::span<const std::uint8_t> p) {
    std::size_t off;
    std::uint8_t proto;
    if (p.size() >= 20 && (p[0] >> 4) == 4) {
      off = static_cast<std::size_t>(p[0] & 0x0f) * 4;
      proto = p[9];
    } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
      off = 40;
      proto = p[6];
    } else {
      return false;
    }
    if (proto != 6 || p.size() < off + 20) return false;
    constexpr std::uint8_t kSynOrRst = 0x02 | 0x04;
    return (p[off + 13] & kSynOrRst) == 0 && p[off + 14] == 0 && p[off + 15] == 0;
  }

  std::atomic<std::uint64_t> carried_{0};
  std::atomic<std::uint64_t> zeroWindows_{0};
  std::atomic<bool> blocked_{false};
  std::thread thread_;
};

}  // namespace nstest
