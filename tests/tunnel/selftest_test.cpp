#include "tunnel/selftest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

TEST(SelfTest, TwoEnginesOverLoopbackPassEveryCheck) {
  auto report = tunnel::Describe(base::Context::Background());
  EXPECT_EQ(report, "userspace irvo-wireguard carried irvo-tunnel-ok and blocked a dial after Down");
  EXPECT_EQ(report.find("failed"), std::string::npos);
}

// The wrong-key check dials a live peer that would accept the right key,
// so its outcome depends on the key alone.
TEST(SelfTest, WrongKeyCheckTurnsOnTheKeyAlone) {
  struct Case {
    const char* name;
    bool keyWrong;
    std::optional<std::string> err;
  };
  const Case cases[] = {
      {"wrong key: the live peer never answers", true, std::nullopt},
      {"right key: the dial connects and the check fails", false, "wrong key still connected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tunnel::wrongKeyCheck(base::Context::Background(), tc.keyWrong);
    if (tc.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, *tc.err);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    }
  }
  EXPECT_TRUE(tunnel::WrongKeyFails(base::Context::Background()).has_value());
}

// A caller that gave up gets "context canceled" from every check at once:
// the payload loop does not spin until its own 8-second deadline, and a
// wrong-key dial cut short is not taken for a refusal.
TEST(SelfTest, CancelledCallerEndsEveryCheckAtOnce) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  const auto started = std::chrono::steady_clock::now();
  auto r = tunnel::SelfTest(ctx);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "context canceled");
  // Not a speed goal: waiting out the loop's own deadline is the fault.
  EXPECT_LT(took, std::chrono::seconds(8));

  auto k = tunnel::WrongKeyFails(ctx);
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().text, "context canceled");
}

TEST(FreeUDP, GivesAPort) {
  auto p = tunnel::freeUDP();
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_GT(*p, 0);
  EXPECT_LT(*p, 65536);
}

}  // namespace
