#include "wireguard/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "wireguard/protocol.h"

namespace wireguard {
namespace {

constexpr std::uint64_t W = ReplayWindow::kWindowSize;  // 8128
constexpr std::uint64_t kLimit = kRejectAfterMessages;

TEST(ReplayWindow, Sequence) {
  struct Step {
    const char* name;
    std::uint64_t counter;
    bool accepted;
  };
  const Step steps[] = {
      {"first counter is zero", 0, true},
      {"duplicate", 0, false},
      {"skip ahead", 2, true},
      {"late but within the window", 1, true},
      {"late duplicate", 1, false},
      {"in order", 3, true},
      {"jump", 8200, true},
      {"oldest still in the window", 8200 - (W - 1), true},
      {"just below the window", 8200 - W, false},
      {"far below the window", 2, false},
      {"just below the greatest", 8199, true},
      {"big jump past the whole ring", 100000, true},
      {"below a big jump", 99999, true},
      {"seen before the big jump", 8200, false},
      // The same ring word as a counter seen 8192 earlier: the bit must
      // have been cleared as the window slid over it.
      {"before aliasing", 120000, true},
      {"same ring bit, 8192 later", 120000 + 8192, true},
      {"aliased duplicate", 120000 + 8192, false},
      {"last usable counter", kLimit - 1, true},
      {"below it, within the window", kLimit - 2, true},
      {"the reject limit", kLimit, false},
      {"largest counter", ~std::uint64_t{0}, false},
      {"duplicate at the top", kLimit - 1, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.counter), s.accepted) << s.name << " (" << s.counter << ")";
  w.reset();
  EXPECT_TRUE(w.accept(0));
}

// Against a plain model over a long pseudo-random stream with reordering,
// duplicates and jumps: accepted exactly when unseen, below the limit and
// less than a window below the greatest counter so far.
TEST(ReplayWindow, MatchesModel) {
  std::mt19937_64 rng(20240601);
  ReplayWindow w;
  std::set<std::uint64_t> seen;
  std::uint64_t greatest = 0;
  bool any = false;
  std::uint64_t next = 0;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t c;
    switch (rng() % 8) {
      case 0:  // a duplicate or near-duplicate from the recent past
        c = next > 100 ? next - rng() % 100 : next;
        break;
      case 1:  // a straggler from somewhere around the window edge
        c = next > W + 64 ? next - W - 64 + rng() % 128 : rng() % (next + 1);
        break;
      case 2:  // a jump forward
        next += rng() % 20000;
        c = next;
        break;
      default:
        c = next++;
        break;
    }
    bool want = !seen.contains(c) && (!any || c > greatest || greatest - c < W);
    EXPECT_EQ(w.accept(c), want) << "step " << i << " counter " << c;
    if (want) {
      seen.insert(c);
      if (!any || c > greatest) greatest = c;
      any = true;
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace wireguard
