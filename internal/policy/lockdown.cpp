#include "policy/lockdown.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/netip.h"
#include "base/strings.h"

namespace policy {

namespace {

const char kLoopback[] = "IRVO lockdown loopback";
const char kDHCP[] = "IRVO lockdown DHCP";
const char kTunnel[] = "IRVO lockdown tunnel";
const char kExit[] = "IRVO lockdown exit";
const char kControl[] = "IRVO lockdown control plane";
const char kTor[] = "IRVO lockdown Tor";
const char kNoIPv6[] = "IRVO lockdown no IPv6";
const char kNoDNS[] = "IRVO lockdown no DNS";

constexpr std::array<std::string_view, 4> kInbound = {"blockinbound", "blockinboundalways", "allowinbound",
                                                      "notconfigured"};
constexpr std::array<std::string_view, 3> kOutbound = {"allowoutbound", "blockoutbound", "notconfigured"};

std::vector<std::string> rule(const char* action, const char* name, const char* dir, std::vector<std::string> match) {
  std::vector<std::string> cmd = {"netsh", "advfirewall", "firewall", "add", "rule",
                                  std::string("name=") + name, std::string("dir=") + dir,
                                  std::string("action=") + action};
  cmd.insert(cmd.end(), match.begin(), match.end());
  return cmd;
}

std::vector<std::string> allow(const char* name, const char* dir, std::vector<std::string> match) {
  return rule("allow", name, dir, std::move(match));
}

std::string dotted(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

// Every IPv4 address but 127.0.0.0/8 and the one given (when it is an IPv4
// address), as netsh ranges.
std::string ipv4Except(const std::string& one) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> holes = {{0x7F000000u, 0x7FFFFFFFu}};
  if (auto a = base::IPAddr::parse(one); a && a->is4()) {
    const auto& b = a->bytes();
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    holes.push_back({v, v});
  }
  std::sort(holes.begin(), holes.end());
  std::string out;
  std::uint64_t next = 0;  // the first address not yet covered
  for (const auto& [lo, hi] : holes) {
    if (lo > next) out += (out.empty() ? "" : ",") + dotted(static_cast<std::uint32_t>(next)) + "-" + dotted(lo - 1);
    next = std::max<std::uint64_t>(next, std::uint64_t{hi} + 1);
  }
  if (next <= 0xFFFFFFFFu) out += (out.empty() ? "" : ",") + dotted(static_cast<std::uint32_t>(next)) + "-255.255.255.255";
  return out;
}

bool oneOf(std::string_view word, const auto& list) {
  for (auto w : list) {
    if (w == word) return true;
  }
  return false;
}

bool isPolicy(std::string_view lower) {
  auto comma = lower.find(',');
  if (comma == std::string_view::npos) return false;
  return oneOf(lower.substr(0, comma), kInbound) && oneOf(lower.substr(comma + 1), kOutbound);
}

}  // namespace

std::vector<std::vector<std::string>> WindowsLockdownRules(const LockdownOpening& o) {
  std::vector<std::vector<std::string>> out;
  for (const char* dir : {"out", "in"}) out.push_back(allow(kLoopback, dir, {"remoteip=127.0.0.0/8,::1"}));
  for (const char* dir : {"out", "in"}) {
    out.push_back(allow(kDHCP, dir, {"protocol=UDP", "localport=68", "remoteport=67"}));
  }
  if (!o.tunnelAddress.empty()) {
    for (const char* dir : {"out", "in"}) out.push_back(allow(kTunnel, dir, {"localip=" + o.tunnelAddress}));
  }
  if (!o.exitAddress.empty()) {
    out.push_back(
        allow(kExit, "out", {"protocol=UDP", "remoteip=" + o.exitAddress, "remoteport=" + o.exitPort}));
  }
  if (!o.controlAddresses.empty()) {
    std::string list;
    for (const auto& a : o.controlAddresses) list += (list.empty() ? "" : ",") + a;
    out.push_back(allow(kControl, "out", {"protocol=TCP", "remoteip=" + list, "remoteport=" + o.controlPort}));
  }
  if (o.directTCP4) out.push_back(allow(kTor, "out", {"protocol=TCP", "remoteip=0.0.0.0-255.255.255.255"}));
  const bool exitIPv6 = o.exitAddress.find(':') != std::string::npos;
  if (!exitIPv6) {
    for (const char* dir : {"out", "in"}) {
      out.push_back(rule("block", kNoIPv6, dir, {"remoteip=::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
    }
  }
  const std::string noDNS = "remoteip=" + ipv4Except(o.tunnelDNS);
  for (const char* proto : {"UDP", "TCP"}) {
    out.push_back(rule("block", kNoDNS, "out", {std::string("protocol=") + proto, "remoteport=53", noDNS}));
  }
  return out;
}

std::vector<std::string> lockdownRuleNames() {
  return {kLoopback, kDHCP, kTunnel, kExit, kControl, kTor, kNoIPv6, kNoDNS};
}

base::Result<std::string> parseFirewallPolicy(std::string_view text) {
  std::string found;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) > ' ') ++i;
    std::string word = base::toLowerASCII(text.substr(start, i - start));
    if (word.empty() || !isPolicy(word)) continue;
    if (!found.empty() && found != word) return base::fail("firewall policy is ambiguous");
    found = word;
  }
  if (found.empty()) return base::fail("firewall policy not found");
  return found;
}

std::string formatPolicyRecord(const std::vector<std::string>& policies) {
  std::string out;
  for (std::size_t i = 0; i < policies.size() && i < 3; ++i) {
    if (i > 0) out += ";";
    out += std::string(kFirewallProfiles[i]) + "=" + policies[i];
  }
  return out;
}

base::Result<std::vector<std::string>> parsePolicyRecord(std::string_view record) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view want = kFirewallProfiles[i];
    if (record.substr(0, want.size()) != want || record.substr(want.size(), 1) != "=") {
      return base::fail("lockdown record is damaged");
    }
    record.remove_prefix(want.size() + 1);
    auto end = record.find(';');
    std::string_view policy = record.substr(0, end);
    if (!isPolicy(policy)) return base::fail("lockdown record is damaged");
    out.emplace_back(policy);
    // Exactly the first two entries end in a semicolon.
    if ((i < 2) != (end != std::string_view::npos)) return base::fail("lockdown record is damaged");
    if (i < 2) record.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace policy
