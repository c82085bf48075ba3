// Threads that help the device's TUN reader and UDP receivers with the
// cryptography of a batch: the caller hands over a batch of independent
// items (one packet to seal or open each), works through it itself and is
// joined by whichever helpers are idle. Everything before and after the
// batch (counters, the replay window, sending, writing to the TUN device)
// stays on the caller, so packets keep their order.
//
// A helper that is slow to wake costs nothing but its help: the caller
// takes the items nobody took. With no helpers every item runs on the
// caller.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>

namespace wireguard {

class CryptoWorkers {
 public:
  // Starts `helpers` threads (0: none).
  explicit CryptoWorkers(std::size_t helpers);
  // Stops and joins the helpers; no ForEach may be running.
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  std::size_t helpers() const;

  // Calls fn(i) once for every i in [0, n), on this thread and on idle
  // helpers, and returns when every call has returned. Calls may run in
  // any order and at the same time. Batches shorter than minBatch stay
  // on this thread.
  template <class F>
  void ForEach(std::size_t n, F&& fn, std::size_t minBatch = 1) {
    auto call = [](void* f, std::size_t i) { (*static_cast<std::remove_reference_t<F>*>(f))(i); };
    run(n, call, const_cast<void*>(static_cast<const void*>(&fn)), minBatch);
  }

  // The number of helpers for this machine: one fewer than its CPUs, at
  // most 7; none on a machine with two CPUs or fewer.
  static std::size_t DefaultHelpers();

 private:
  void run(std::size_t n, void (*call)(void*, std::size_t), void* fn, std::size_t minBatch);
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace wireguard
