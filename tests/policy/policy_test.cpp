#include "policy/policy.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsDNSBlocks, TwentyRulesResolverThenProtocolThenPort) {
  auto cmds = policy::WindowsDNSBlocks();
  ASSERT_EQ(cmds.size(), 20u);
  const char* resolvers[] = {"8.8.8.8", "8.8.4.4", "1.1.1.1", "1.0.0.1", "9.9.9.9"};
  const char* combos[][2] = {{"UDP", "53"}, {"UDP", "853"}, {"TCP", "53"}, {"TCP", "853"}};
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 4; ++c) {
      std::string proto = combos[c][0], port = combos[c][1], res = resolvers[r];
      std::vector<std::string> want = {"netsh",
                                       "advfirewall",
                                       "firewall",
                                       "add",
                                       "rule",
                                       "name=IRVO block " + proto + "/" + port + " " + res,
                                       "dir=out",
                                       "action=block",
                                       "protocol=" + proto,
                                       "remoteip=" + res,
                                       "remoteport=" + port};
      EXPECT_EQ(cmds[r * 4 + c], want) << "rule " << r * 4 + c + 1;
    }
  }
  EXPECT_EQ(cmds.front()[5], "name=IRVO block UDP/53 8.8.8.8");
  EXPECT_EQ(cmds.back()[5], "name=IRVO block TCP/853 9.9.9.9");
}

TEST(WindowsDNSBlocks, RuleNamesMatchTheCommands) {
  auto cmds = policy::WindowsDNSBlocks();
  auto names = policy::dnsBlockRuleNames();
  ASSERT_EQ(names.size(), cmds.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ("name=" + names[i], cmds[i][5]);
}

}  // namespace
