#include "policy/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

const std::string kTop6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// The one address let through sits at each edge of the family's space, next
// to the always-open loopback and unspecified addresses, or in none.
TEST(IPv6Except, TheExitAtTheEdgesOfTheSpace) {
  struct Case {
    std::string one;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "::2-" + kTop6},
      {"203.0.113.7", "::2-" + kTop6},
      {"::ffff:203.0.113.7", "::2-" + kTop6},  // an IPv4 exit written as mapped
      {"::1", "::2-" + kTop6},
      {"::2", "::3-" + kTop6},
      {"::3", "::2-::2,::4-" + kTop6},
      {"2001:db8::", "::2-2001:db7:ffff:ffff:ffff:ffff:ffff:ffff,2001:db8::1-" + kTop6},
      {kTop6, "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::ipv6Except(c.one), c.want) << c.one;
}

TEST(WindowsVPNBlocks, BlockIPv6AndDNSOutsideTheTunnel) {
  const std::string add = "netsh advfirewall firewall add rule ";
  auto joined = [](const std::vector<std::string>& cmd) {
    std::string s;
    for (const auto& a : cmd) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  std::vector<std::string> got;
  for (const auto& cmd : policy::WindowsVPNBlocks("10.64.0.1", "2001:db8::7")) got.push_back(joined(cmd));
  const std::string six = "remoteip=::2-2001:db8::6,2001:db8::8-" + kTop6;
  const std::string four = "remoteip=0.0.0.0-10.64.0.0,10.64.0.2-126.255.255.255,128.0.0.0-255.255.255.255";
  EXPECT_EQ(got, (std::vector<std::string>{
                     add + "name=IRVO VPN no IPv6 dir=out action=block " + six,
                     add + "name=IRVO VPN no IPv6 dir=in action=block " + six,
                     add + "name=IRVO VPN no DNS dir=out action=block protocol=UDP remoteport=53 " + four,
                     add + "name=IRVO VPN no DNS dir=out action=block protocol=TCP remoteport=53 " + four,
                 }));
  // Every name that either generation's rules carry is one that a Clear
  // deletes, and the second's are marked.
  auto names = policy::vpnBlockRuleNames();
  EXPECT_EQ(names.size(), 4u);
  for (int generation : {0, 1}) {
    for (const auto& cmd : policy::WindowsVPNBlocks("10.64.0.1", "203.0.113.7", generation)) {
      const std::string name = cmd.at(5).substr(5);
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
      EXPECT_EQ(name.ends_with(" #2"), generation == 1) << name;
    }
  }
}

}  // namespace
