#include "wireguard/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace wireguard {
namespace {

using namespace std::chrono_literals;

TEST(CryptoWorkers, EveryItemRunsExactlyOnce) {
  struct Case {
    std::size_t helpers, n, minBatch;
  };
  const Case cases[] = {
      {0, 0, 1}, {0, 1, 1}, {0, 100, 1}, {1, 0, 1},   {1, 1, 1},   {1, 2, 1},
      {1, 7, 8}, {1, 8, 8}, {1, 500, 8}, {3, 64, 1}, {3, 1000, 8}, {7, 3, 1},
      // runs of several items whose last one is cut short
      {1, 21, 1}, {2, 37, 8}, {1, 67, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "helpers=" << c.helpers << " n=" << c.n << " minBatch=" << c.minBatch);
    CryptoWorkers w(c.helpers);
    EXPECT_EQ(w.helpers(), c.helpers);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> hits(c.n);
      w.ForEach(c.n, [&](std::size_t i) { hits[i].fetch_add(1); }, c.minBatch);
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << "item " << i;
    }
  }
}

TEST(CryptoWorkers, ShortBatchesAndNoHelpersStayOnTheCaller) {
  for (auto [helpers, n, minBatch] : {std::tuple<std::size_t, std::size_t, std::size_t>{0, 50, 1}, {2, 7, 8}}) {
    CryptoWorkers w(helpers);
    std::mutex mu;
    std::set<std::thread::id> threads;
    w.ForEach(n, [&](std::size_t) {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
    }, minBatch);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

// Item 0 waits for item 1 to start: only a helper working beside the caller
// lets it go on before the deadline.
TEST(CryptoWorkers, HelpersWorkBesideTheCaller) {
  CryptoWorkers w(1);
  std::atomic<bool> secondStarted{false};
  std::atomic<bool> sawIt{false};
  w.ForEach(2, [&](std::size_t i) {
    if (i == 1) {
      secondStarted = true;
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!secondStarted.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    sawIt = secondStarted.load();
  });
  EXPECT_TRUE(sawIt.load());
}

// Several threads hand over batches at once (as the TUN reader and the UDP
// receivers do); each gets all of its own items done and none of another's.
TEST(CryptoWorkers, ConcurrentCallersEachGetTheirOwnItems) {
  CryptoWorkers w(2);
  constexpr int kCallers = 3, kRounds = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t n = 1 + static_cast<std::size_t>((r * 7 + c) % 40);
        std::vector<int> owner(n, -1);
        w.ForEach(n, [&](std::size_t i) { owner[i] = c; }, 2);
        for (int o : owner) wrong += o == c ? 0 : 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CryptoWorkers, DefaultLeavesOneCpuAndKeepsSmallMachinesSingleThreaded) {
  const unsigned cpus = std::thread::hardware_concurrency();
  const std::size_t d = CryptoWorkers::DefaultHelpers();
  EXPECT_LE(d, 7u);
  if (cpus <= 2) EXPECT_EQ(d, 0u);
  else EXPECT_EQ(d, std::min<std::size_t>(cpus - 1, 7));
}

}  // namespace
}  // namespace wireguard
