// Test plumbing: a thread that carries packets from one TUN device to
// another, optionally losing, reordering and duplicating them as a seeded
// random generator decides.
#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "tun/tun.h"

namespace nstest {

struct Impairment {
  double loss = 0;       // probability that a packet is dropped
  double reorder = 0;    // probability that a packet is held back behind the next one
  double duplicate = 0;  // probability that a packet is sent twice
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
  // While blocked, packets are read and dropped.
  void block(bool on) { blocked_.store(on); }

 private:
  void run(tun::Device& from, tun::Device& to, Impairment imp, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coin(0, 1);
    std::vector<std::uint8_t> buf(65536), held;
    for (;;) {
      auto n = from.Read(buf);
      if (!n) break;
      carried_.fetch_add(1);
      if (blocked_.load()) continue;
      std::span<const std::uint8_t> pkt(buf.data(), *n);
      if (imp.loss > 0 && coin(rng) < imp.loss) continue;
      if (held.empty() && imp.reorder > 0 && coin(rng) < imp.reorder) {
        held.assign(pkt.begin(), pkt.end());
        continue;
      }
      (void)to.Write(pkt);
      if (imp.duplicate > 0 && coin(rng) < imp.duplicate) (void)to.Write(pkt);
      if (!held.empty()) {
        (void)to.Write(held);
        held.clear();
      }
    }
  }

  std::atomic<std::uint64_t> carried_{0};
  std::atomic<bool> blocked_{false};
  std::thread thread_;
};

}  // namespace nstest
