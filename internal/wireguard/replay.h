// The receive window that refuses replayed transport counters. Counters
// may arrive out of order: any counter within the window below the
// greatest one seen is accepted once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace wireguard {

class ReplayWindow {
 public:
  // A ring of 128 words of 64 bits. Whole words are recycled as the window
  // moves, so one word's worth is kept in reserve and the usable window is
  // 8192 - 64 counters: the greatest counter seen and the 8127 below it.
  static constexpr std::size_t kWords = 128;
  static constexpr std::size_t kBits = kWords * 64;
  static constexpr std::uint64_t kWindowSize = kBits - 64;

  // Records `counter` as received. False when it was received before, lies
  // below the window, or is at or beyond the reject limit. Call only after
  // the message authenticated, so forgeries cannot move the window.
  bool accept(std::uint64_t counter);

  void reset();

 private:
  std::array<std::uint64_t, kWords> words_{};
  std::uint64_t greatest_ = 0;
};

}  // namespace wireguard
