#include "wireguard/workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wireguard {

namespace {

// One ForEach call; it lives on the caller's stack.
struct Job {
  void (*call)(void*, std::size_t) = nullptr;
  void* fn = nullptr;
  std::size_t n = 0;
  std::size_t chunk = 1;  // items claimed at a time
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  int users = 0;  // helpers working on it, under State::mu
};

// Threads claim runs of neighbouring items rather than single ones: each
// claim moves the counters' cache line between CPUs, and neighbouring
// packets share the lines at their edges. Measured on two CPUs with a
// batch of 64 sealed packets, two to an item (bench_crypto SealBatch),
// one helper beside the caller, against the caller alone: claiming one
// item at a time 1.18 times the time, four 0.87, eight 0.82, half the
// batch each 0.90. At least two runs per thread keep a late helper from
// leaving the caller with nothing to do but wait.
std::size_t chunkFor(std::size_t n, std::size_t threads) {
  return std::clamp<std::size_t>(n / (2 * threads), 1, 8);
}

void drain(Job& j) {
  for (;;) {
    const std::size_t i = j.next.fetch_add(j.chunk, std::memory_order_relaxed);
    if (i >= j.n) return;
    const std::size_t end = std::min(j.n, i + j.chunk);
    for (std::size_t k = i; k < end; ++k) j.call(j.fn, k);
    j.done.fetch_add(end - i, std::memory_order_release);
  }
}

constexpr auto kWatch = std::chrono::microseconds(50);

inline void pause() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

}  // namespace

struct CryptoWorkers::State {
  std::mutex mu;
  std::condition_variable work;      // a job came, or stop
  std::condition_variable finished;  // a helper left a finished job
  std::deque<Job*> jobs;             // jobs that may have items left
  std::atomic<std::uint64_t> posted{0};  // jobs ever handed over
  std::size_t sleeping = 0;
  std::size_t watching = 0;  // helpers watching for the next job (at most one)
  bool stop = false;
  std::vector<std::thread> threads;

  // The oldest job with items left; finished ones leave the queue.
  Job* pick() {
    while (!jobs.empty()) {
      Job* j = jobs.front();
      if (j->next.load(std::memory_order_relaxed) < j->n) return j;
      jobs.pop_front();
    }
    return nullptr;
  }

  bool watchFor(std::uint64_t seen) const {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (int spins = 1;; ++spins) {
      if (posted.load(std::memory_order_relaxed) != seen) return true;
      pause();
      if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
    }
  }

  void helperLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      Job* j = nullptr;
      bool watched = false;
      while (!stop && !(j = pick())) {
        // Under load the next batch comes within a few tens of
        // microseconds, and waking a sleeping thread takes about as long
        // on a virtual machine: so one helper that has just finished
        // watches for the next batch a while before it sleeps (SealBatch
        // with one helper: 1.16 times the time of the caller alone when
        // the helper slept after every batch, 0.70 to 0.82 times with it
        // watching). Only one: more would keep as many CPUs busy between
        // batches. Stop and the queue are looked at again, under the
        // lock, after watching.
        if (!watched && watching == 0) {
          const std::uint64_t seen = posted.load(std::memory_order_relaxed);
          ++watching;
          lk.unlock();
          const bool came = watchFor(seen);
          lk.lock();
          --watching;
          watched = !came;
          continue;
        }
        ++sleeping;
        work.wait(lk);
        --sleeping;
        watched = false;
      }
      if (stop) return;
      ++j->users;
      lk.unlock();
      drain(*j);
      lk.lock();
      if (--j->users == 0) finished.notify_all();
    }
  }
};

CryptoWorkers::CryptoWorkers(std::size_t helpers) : s_(std::make_unique<State>()) {
  for (std::size_t i = 0; i < helpers; ++i) s_->threads.emplace_back([s = s_.get()] { s->helperLoop(); });
}

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lk(s_->mu);
    s_->stop = true;
  }
  s_->work.notify_all();
  for (auto& t : s_->threads) t.join();
}

std::size_t CryptoWorkers::helpers() const { return s_->threads.size(); }

std::size_t CryptoWorkers::DefaultHelpers() {
  // On two CPUs the reader, the receivers, the system's network work and
  // the applications already keep both busy under load, and a helper only
  // adds hand-offs (measured: less throughput, more CPU per byte).
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus <= 2 ? 0 : std::min<std::size_t>(cpus - 1, 7);
}

void CryptoWorkers::run(std::size_t n, void (*call)(void*, std::size_t), void* fn, std::size_t minBatch) {
  if (n == 0) return;
  if (s_->threads.empty() || n < std::max<std::size_t>(minBatch, 2)) {
    for (std::size_t i = 0; i < n; ++i) call(fn, i);
    return;
  }
  Job j;
  j.call = call;
  j.fn = fn;
  j.n = n;
  j.chunk = chunkFor(n, s_->threads.size() + 1);
  std::size_t idle;
  {
    std::lock_guard lk(s_->mu);
    s_->jobs.push_back(&j);
    s_->posted.fetch_add(1, std::memory_order_relaxed);
    idle = s_->sleeping;
  }
  if (idle > 0) s_->work.notify_all();
  drain(j);
  // What is left is at most one run per helper that took one: wait for
  // it briefly on this CPU before going to sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
  for (int spins = 0; j.done.load(std::memory_order_acquire) < n; ++spins) {
    pause();
    if (spins % 32 == 31 && std::chrono::steady_clock::now() > until) break;
  }
  std::unique_lock lk(s_->mu);
  if (auto it = std::find(s_->jobs.begin(), s_->jobs.end(), &j); it != s_->jobs.end()) s_->jobs.erase(it);
  s_->finished.wait(lk, [&] { return j.users == 0; });
  // Every item was taken (next >= n) and no helper is on one any more.
}

}  // namespace wireguard
