#include "wireguard/replay.h"

#include "wireguard/protocol.h"

namespace wireguard {

bool ReplayWindow::accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  const std::uint64_t block = counter >> 6;
  if (counter > greatest_) {
    // Clear the words the window slides over; a jump past the whole ring
    // clears it all.
    const std::uint64_t current = greatest_ >> 6;
    std::uint64_t advance = block - current;
    if (advance > kWords) advance = kWords;
    for (std::uint64_t i = 1; i <= advance; ++i) words_[(current + i) % kWords] = 0;
    greatest_ = counter;
  } else if (greatest_ - counter >= kWindowSize) {
    return false;
  }
  std::uint64_t& word = words_[block % kWords];
  const std::uint64_t bit = std::uint64_t{1} << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayWindow::reset() {
  words_.fill(0);
  greatest_ = 0;
}

}  // namespace wireguard
