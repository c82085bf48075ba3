#include "tunnel/selftest.h"

#include <gtest/gtest.h>

namespace {

TEST(SelfTest, TwoEnginesOverLoopbackPassEveryCheck) {
  auto report = tunnel::Describe(base::Context::Background());
  EXPECT_EQ(report, "userspace irvo-wireguard carried irvo-tunnel-ok and blocked a dial after Down");
  EXPECT_EQ(report.find("failed"), std::string::npos);
}

TEST(SelfTest, WrongKeyGetsNoConnection) {
  EXPECT_TRUE(tunnel::WrongKeyFails(base::Context::Background()).has_value());
}

TEST(SelfTest, CancelledCallerMakesEveryDialFail) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = tunnel::SelfTest(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("context canceled"), std::string::npos) << r.error().text;
}

TEST(FreeUDP, GivesAPort) {
  auto p = tunnel::freeUDP();
  ASSERT_TRUE(p.has_value()) << p.error().text;
  EXPECT_GT(*p, 0);
  EXPECT_LT(*p, 65536);
}

}  // namespace
