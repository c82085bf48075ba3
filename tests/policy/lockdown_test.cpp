#include "policy/lockdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Cmd = std::vector<std::string>;

Cmd allow(const std::string& name, const std::string& dir, Cmd match) {
  Cmd c = {"netsh", "advfirewall", "firewall", "add", "rule", "name=" + name, "dir=" + dir, "action=allow"};
  c.insert(c.end(), match.begin(), match.end());
  return c;
}

const std::vector<Cmd> kAlways = {
    allow("IRVO lockdown loopback", "out", {"remoteip=127.0.0.0/8,::1"}),
    allow("IRVO lockdown loopback", "in", {"remoteip=127.0.0.0/8,::1"}),
    allow("IRVO lockdown DHCP", "out", {"protocol=UDP", "localport=68", "remoteport=67"}),
    allow("IRVO lockdown DHCP", "in", {"protocol=UDP", "localport=68", "remoteport=67"}),
};

Cmd block(const std::string& name, const std::string& dir, Cmd match) {
  Cmd c = allow(name, dir, std::move(match));
  c[7] = "action=block";
  return c;
}

const std::string kAllButLoopback = "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255";

// What the blocks over every allow rule leave open: the local addresses
// they cover (all, when empty); the remote ones for TCP (none when TCP is
// open) and for UDP; and for an opening's address, its other ports.
struct AllElse {
  std::string local;
  std::string tcpRemote = kAllButLoopback;
  bool tcp = true;
  std::string udpRemote = kAllButLoopback;
  Cmd controlOtherPorts;  // {"remoteport=...", "remoteip=..."}, or none
  Cmd exitOtherPorts;
};

// Loopback and DHCP, then more, then the blocks of IPv6 (unless the exit is
// an IPv6 address), of DNS to everything in `noDNS` and of all else.
std::vector<Cmd> always(std::vector<Cmd> more, const std::string& noDNS = kAllButLoopback, bool ipv6 = true,
                        const AllElse& rest = {}) {
  std::vector<Cmd> out = kAlways;
  out.insert(out.end(), more.begin(), more.end());
  if (ipv6) {
    for (const char* dir : {"out", "in"}) {
      out.push_back(block("IRVO lockdown no IPv6", dir, {"remoteip=::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
    }
  }
  for (const char* proto : {"UDP", "TCP"}) {
    out.push_back(block("IRVO lockdown no DNS", "out", {std::string("protocol=") + proto, "remoteport=53", noDNS}));
  }
  // remote: the remote addresses, after the other ports when there are two.
  auto allElse = [&](Cmd match, const Cmd& remote) {
    if (remote.size() == 2) match.push_back(remote[0]);
    if (!rest.local.empty()) match.push_back(rest.local);
    match.push_back(remote.back());
    out.push_back(block("IRVO lockdown all else", "out", match));
  };
  if (rest.tcp) {
    allElse({"protocol=TCP"}, {rest.tcpRemote});
    if (!rest.controlOtherPorts.empty()) allElse({"protocol=TCP"}, rest.controlOtherPorts);
  }
  allElse({"protocol=UDP", "remoteport=1-66,68-65535"}, {rest.udpRemote});
  if (!rest.exitOtherPorts.empty()) allElse({"protocol=UDP"}, rest.exitOtherPorts);
  allElse({"protocol=ICMPv4"}, {kAllButLoopback});
  return out;
}

TEST(WindowsLockdownRules, EachOpeningAllowsOnlyWhatItNames) {
  struct Case {
    const char* name;
    policy::LockdownOpening opening;
    std::vector<Cmd> want;
  };
  policy::LockdownOpening tunnel;
  tunnel.tunnelAddress = "10.64.12.34";
  tunnel.exitAddress = "203.0.113.7";
  tunnel.exitPort = "51820";
  tunnel.tunnelDNS = "10.64.0.1";
  policy::LockdownOpening control;
  control.controlAddresses = {"198.51.100.10", "198.51.100.11"};
  control.controlPort = "443";
  policy::LockdownOpening controlProgram = control;
  controlProgram.controlProgram = R"(C:\Program Files\IRVO Desktop\irvo-desktop.exe)";
  policy::LockdownOpening tor;
  tor.directTCP4 = true;
  policy::LockdownOpening torProgram = tor;
  torProgram.directTCP4Program = R"(C:\Program Files\Tor\tor.exe)";
  policy::LockdownOpening v6exit;
  v6exit.exitAddress = "2001:db8::7";
  v6exit.exitPort = "443";
  const std::vector<Case> cases = {
      {"nothing: loopback and DHCP only", {}, always({})},
      {"VPN mode: out of the tunnel (replies come back as such) and UDP to the exit",
       tunnel,
       always({allow("IRVO lockdown tunnel", "out", {"localip=10.64.12.34"}),
               allow("IRVO lockdown exit", "out", {"protocol=UDP", "remoteip=203.0.113.7", "remoteport=51820"})},
              "remoteip=0.0.0.0-10.64.0.0,10.64.0.2-126.255.255.255,128.0.0.0-255.255.255.255", true,
              {.local = "localip=0.0.0.0-10.64.12.33,10.64.12.35-126.255.255.255,128.0.0.0-255.255.255.255",
               .udpRemote = "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-203.0.113.6,203.0.113.8-255.255.255.255",
               .exitOtherPorts = {"remoteport=1-66,68-51819,51821-65535", "remoteip=203.0.113.7"}})},
      {"kill switch: TCP to every address of the control plane",
       control,
       always({allow("IRVO lockdown control plane", "out",
                     {"protocol=TCP", "remoteip=198.51.100.10,198.51.100.11", "remoteport=443"})},
              kAllButLoopback, true,
              {.tcpRemote = "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-198.51.100.9,198.51.100.12-255.255.255.255",
               .controlOtherPorts = {"remoteport=1-442,444-65535", "remoteip=198.51.100.10,198.51.100.11"}})},
      {"kill switch: the control plane for the service's program alone",
       controlProgram,
       always({allow("IRVO lockdown control plane", "out",
                     {"protocol=TCP", R"(program=C:\Program Files\IRVO Desktop\irvo-desktop.exe)",
                      "remoteip=198.51.100.10,198.51.100.11", "remoteport=443"})},
              kAllButLoopback, true,
              {.tcpRemote = "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-198.51.100.9,198.51.100.12-255.255.255.255",
               .controlOtherPorts = {"remoteport=1-442,444-65535", "remoteip=198.51.100.10,198.51.100.11"}})},
      {"Tor mode: direct IPv4 TCP",
       tor,
       always({allow("IRVO lockdown Tor", "out", {"protocol=TCP", "remoteip=0.0.0.0-255.255.255.255"})},
              kAllButLoopback, true, {.tcp = false})},
      {"Tor mode: direct IPv4 TCP for the Tor client's program, named by its path as one argument",
       torProgram,
       always({allow("IRVO lockdown Tor", "out",
                     {"protocol=TCP", R"(program=C:\Program Files\Tor\tor.exe)", "remoteip=0.0.0.0-255.255.255.255"})},
              kAllButLoopback, true, {.tcp = false})},
      {"an IPv6 exit is named as it is, and IPv6 is not blocked",
       v6exit,
       always({allow("IRVO lockdown exit", "out", {"protocol=UDP", "remoteip=2001:db8::7", "remoteport=443"})},
              kAllButLoopback, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::WindowsLockdownRules(c.opening), c.want) << c.name;
}

TEST(WindowsLockdownRules, DNSServerAtTheEdgesOfItsRange) {
  struct Case {
    std::string dns;
    std::string remote;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", "remoteip=0.0.0.1-126.255.255.255,128.0.0.0-255.255.255.255"},
      {"255.255.255.255", "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.254"},
      {"128.0.0.0", "remoteip=0.0.0.0-126.255.255.255,128.0.0.1-255.255.255.255"},
      {"127.0.0.53", "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255"},
      {"fd00::53", kAllButLoopback},
  };
  for (const auto& c : cases) {
    policy::LockdownOpening o;
    o.tunnelDNS = c.dns;
    auto rules = policy::WindowsLockdownRules(o);
    auto lastDNS = std::find_if(rules.rbegin(), rules.rend(),
                                [](const Cmd& r) { return r.at(5) == "name=IRVO lockdown no DNS"; });
    ASSERT_NE(lastDNS, rules.rend());
    EXPECT_EQ(lastDNS->back(), c.remote) << c.dns;
  }
}

TEST(WindowsLockdownRules, EveryRuleNameCanBeDeleted) {
  policy::LockdownOpening all;
  all.tunnelAddress = "10.64.12.34";
  all.exitAddress = "203.0.113.7";
  all.exitPort = "1";
  all.controlAddresses = {"198.51.100.10"};
  all.controlPort = "443";
  all.directTCP4 = true;
  auto names = policy::lockdownRuleNames();
  for (int generation : {0, 1}) {
    auto own = policy::lockdownRuleNames(generation);
    for (const auto& cmd : policy::WindowsLockdownRules(all, generation)) {
      std::string name = cmd.at(5).substr(5);
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
      EXPECT_NE(std::find(own.begin(), own.end(), name), own.end()) << name << " in generation " << generation;
      EXPECT_EQ(name.ends_with(" #2"), generation == 1) << name;
    }
  }
  EXPECT_EQ(names.size(), 18u) << "both generations, no name twice";
}

TEST(ParseFirewallPolicy, FindsTheKeywordsWhateverTheLabels) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"English",
       "\r\nDomain Profile Settings: \r\n----------------------------------------------------------------------\r\n"
       "Firewall Policy                       BlockInbound,AllowOutbound\r\n\r\nOk.\r\n\r\n",
       "blockinbound,allowoutbound"},
      {"translated labels", "Domänenprofil-Einstellungen:\r\nFirewallrichtlinie   AllowInbound,BlockOutbound\r\nOK.\r\n",
       "allowinbound,blockoutbound"},
      {"always and not configured", "Firewall Policy  BlockInboundAlways,NotConfigured\n",
       "blockinboundalways,notconfigured"},
      {"nothing of the kind", "The following command was not found: advfirewall show.\r\n", ""},
      {"half a policy", "Firewall Policy  BlockInbound,\n", ""},
      {"two different policies", "A  BlockInbound,AllowOutbound\nB  AllowInbound,AllowOutbound\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto got = policy::parseFirewallPolicy(c.output);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(PolicyRecord, RoundTripAndDamage) {
  const std::vector<std::string> policies = {"allowinbound,allowoutbound", "blockinbound,allowoutbound",
                                             "blockinboundalways,blockoutbound"};
  const std::string record = policy::formatPolicyRecord(policies);
  EXPECT_EQ(record,
            "domainprofile=allowinbound,allowoutbound;privateprofile=blockinbound,allowoutbound;"
            "publicprofile=blockinboundalways,blockoutbound");
  auto back = policy::parsePolicyRecord(record);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, policies);

  for (const std::string& damaged : std::vector<std::string>{
           "",
           record + ";",
           record + ";extra=allowinbound,allowoutbound",
           "privateprofile=blockinbound,allowoutbound;domainprofile=blockinbound,allowoutbound;"
           "publicprofile=blockinbound,allowoutbound",
           "domainprofile=blockinbound,allowoutbound;privateprofile=blockinbound,allowoutbound",
           "domainprofile=blockinbound,allowoutbound private;privateprofile=blockinbound,allowoutbound;"
           "publicprofile=blockinbound,allowoutbound",
           "domainprofile=allowall;privateprofile=blockinbound,allowoutbound;publicprofile=blockinbound,allowoutbound",
       }) {
    EXPECT_FALSE(policy::parsePolicyRecord(damaged).has_value()) << damaged;
  }
}

TEST(FirewallState, ReadFromNetshAndRecorded) {
  struct Case {
    std::string shown;
    std::string want;  // empty: not found or ambiguous
  };
  const std::vector<Case> cases = {
      {"\r\nPublic Profile Settings:\r\n------\r\nState                                 ON\r\nOk.\r\n", "on"},
      {"\r\nParamètres du profil public :\r\nÉtat                                  OFF\r\nOk.\r\n", "off"},
      {"State ON\r\nState OFF\r\n", ""},  // two profiles' answers: which one?
      {"State EIN\r\n", ""},                // a translated value is not read as on
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = policy::parseFirewallState(c.shown);
    EXPECT_EQ(got.has_value() ? *got : "", c.want) << c.shown;
  }
  const std::vector<std::string> states = {"on", "off", "on"};
  const std::string record = policy::formatStateRecord(states);
  EXPECT_EQ(record, "domainprofile=on;privateprofile=off;publicprofile=on");
  EXPECT_EQ(policy::parseStateRecord(record).value_or(std::vector<std::string>{}), states);
  for (const std::string& damaged : {std::string("domainprofile=on;privateprofile=off"),
                                     std::string("domainprofile=on;privateprofile=maybe;publicprofile=on"),
                                     std::string("domainprofile=ON;privateprofile=off;publicprofile=on")}) {
    EXPECT_FALSE(policy::parseStateRecord(damaged).has_value()) << damaged;
  }
}

}  // namespace

namespace {

// What reg prints for a profile's key of Group Policy settings.
std::string policyKey(const std::string& values) {
  return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PublicProfile\r\n" + values + "\r\n";
}

TEST(GroupPolicyOverride, WhatKeepsLockdownFromHolding) {
  struct Case {
    std::string values;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"    AllowLocalPolicyMerge    REG_DWORD    0x1\r\n    EnableFirewall    REG_DWORD    0x1", ""},
      {"    DisableNotifications    REG_DWORD    0x0", ""},
      {"    AllowLocalPolicyMerge    REG_DWORD    0x0", "keeps the local firewall rules from applying"},
      {"    AllowLocalPolicyMerge    REG_DWORD    junk", "keeps the local firewall rules from applying"},
      {"    EnableFirewall    REG_DWORD    0x0", "turns the firewall off"},
      {"    DefaultOutboundAction    REG_DWORD    0x1", "sets the outbound default, over lockdown's"},
      {"    DefaultOutboundAction    REG_DWORD    0x0", "sets the outbound default, over lockdown's"},
      // A name that only begins like one of them is another setting.
      {"    EnableFirewallLogging    REG_DWORD    0x0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::groupPolicyOverride(policyKey(c.values)), c.why) << c.values;
  }
}

}  // namespace
