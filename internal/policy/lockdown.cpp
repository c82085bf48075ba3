#include "policy/lockdown.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/netip.h"
#include "base/strings.h"
#include "policy/blocks.h"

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
const char kAllElse[] = "IRVO lockdown all else";

constexpr std::array<std::string_view, 4> kInbound = {"blockinbound", "blockinboundalways", "allowinbound",
                                                      "notconfigured"};
constexpr std::array<std::string_view, 3> kOutbound = {"allowoutbound", "blockoutbound", "notconfigured"};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// A port's number; 0 for text that is not one (it then excepts nothing).
int portNumber(const std::string& text) { return base::parsePortNumber(text).value_or(0); }

// Every port from 1 to 65535 but the given ones, as netsh's list of ranges.
std::string portsExcept(std::vector<int> ports) {
  std::sort(ports.begin(), ports.end());
  std::string out;
  int from = 1;
  auto range = [&](int a, int b) {
    if (a > b) return;
    out += (out.empty() ? "" : ",") + (a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b));
  };
  for (int p : ports) {
    if (p < from || p > 65535) continue;
    range(from, p - 1);
    from = p + 1;
  }
  range(from, 65535);
  return out;
}

std::vector<std::string> allow(const std::string& name, const char* dir, std::vector<std::string> match) {
  return firewallRule("allow", name, dir, std::move(match));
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

std::vector<std::vector<std::string>> WindowsLockdownRules(const LockdownOpening& o, int generation) {
  const auto names = lockdownRuleNames(generation);
  const std::string &loopback = names[0], &dhcp = names[1], &tunnel = names[2], &exit = names[3],
                    &control = names[4], &tor = names[5], &noIPv6 = names[6], &noDNS = names[7],
                    &allElse = names[8];
  std::vector<std::vector<std::string>> out;
  for (const char* dir : {"out", "in"}) out.push_back(allow(loopback, dir, {"remoteip=127.0.0.0/8,::1"}));
  for (const char* dir : {"out", "in"}) {
    out.push_back(allow(dhcp, dir, {"protocol=UDP", "localport=68", "remoteport=67"}));
  }
  if (!o.tunnelAddress.empty()) {
    // Out only: the firewall is stateful, so replies come back without a
    // rule, and an inbound allow would open every local listener to
    // unsolicited connections from the tunnel's network.
    out.push_back(allow(tunnel, "out", {"localip=" + o.tunnelAddress}));
  }
  if (!o.exitAddress.empty()) {
    out.push_back(
        allow(exit, "out", {"protocol=UDP", "remoteip=" + o.exitAddress, "remoteport=" + o.exitPort}));
  }
  if (!o.controlAddresses.empty()) {
    std::vector<std::string> match = {"protocol=TCP"};
    if (!o.controlProgram.empty()) match.push_back("program=" + o.controlProgram);
    match.push_back("remoteip=" + join(o.controlAddresses));
    match.push_back("remoteport=" + o.controlPort);
    out.push_back(allow(control, "out", match));
  }
  if (o.directTCP4) {
    std::vector<std::string> match = {"protocol=TCP"};
    if (!o.directTCP4Program.empty()) match.push_back("program=" + o.directTCP4Program);
    match.push_back("remoteip=0.0.0.0-255.255.255.255");
    out.push_back(allow(tor, "out", match));
  }
  const bool exitIPv6 = o.exitAddress.find(':') != std::string::npos;
  for (auto& cmd : WindowsTunnelBlocks(noIPv6, noDNS, o.tunnelDNS, o.exitAddress, exitIPv6)) {
    out.push_back(std::move(cmd));
  }
  // A block-by-default policy stops only what no allow rule lets through,
  // and Windows ships enabled allow rules of its own (Core Networking,
  // packaged apps), as other installers add theirs. These block rules win
  // over all of them, for IPv4 outside the state's openings: the tunnel's
  // own address as the local one; loopback as the remote one; DHCP (UDP to
  // port 67); the exit's UDP port and the control plane's TCP port, and no
  // other port of theirs; and TCP in Tor mode.
  std::vector<std::string> local;
  if (!o.tunnelAddress.empty()) local.push_back("localip=" + ipv4Except(o.tunnelAddress));
  auto blockAllElse = [&](std::vector<std::string> match, const std::vector<std::string>& remote) {
    match.insert(match.end(), local.begin(), local.end());
    match.insert(match.end(), remote.begin(), remote.end());
    out.push_back(firewallRule("block", allElse, "out", std::move(match)));
  };
  const bool exit4 = !o.exitAddress.empty() && !exitIPv6;
  if (!o.directTCP4) {
    blockAllElse({"protocol=TCP"}, {"remoteip=" + ipv4ExceptAll(o.controlAddresses)});
    if (!o.controlAddresses.empty()) {
      blockAllElse({"protocol=TCP", "remoteport=" + portsExcept({portNumber(o.controlPort)})},
                   {"remoteip=" + join(o.controlAddresses)});
    }
  }
  blockAllElse({"protocol=UDP", "remoteport=1-66,68-65535"},
               {"remoteip=" + ipv4ExceptAll(exit4 ? std::vector<std::string>{o.exitAddress} : std::vector<std::string>{})});
  if (exit4) {
    blockAllElse({"protocol=UDP", "remoteport=" + portsExcept({67, portNumber(o.exitPort)})},
                 {"remoteip=" + o.exitAddress});
  }
  blockAllElse({"protocol=ICMPv4"}, {"remoteip=" + ipv4ExceptAll({})});
  return out;
}

std::vector<std::string> lockdownRuleNames(int generation) {
  std::vector<std::string> out;
  for (const char* base : {kLoopback, kDHCP, kTunnel, kExit, kControl, kTor, kNoIPv6, kNoDNS, kAllElse}) {
    out.push_back(generationName(base, generation));
  }
  return out;
}

std::vector<std::string> lockdownRuleNames() {
  auto out = lockdownRuleNames(0);
  for (auto& name : lockdownRuleNames(1)) out.push_back(std::move(name));
  return out;
}

namespace {

std::string formatProfileRecord(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size() && i < 3; ++i) {
    if (i > 0) out += ";";
    out += std::string(kFirewallProfiles[i]) + "=" + values[i];
  }
  return out;
}

// "domainprofile=V;privateprofile=V;publicprofile=V" with every V valid.
template <class Valid>
base::Result<std::vector<std::string>> parseProfileRecord(std::string_view record, Valid valid) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view want = kFirewallProfiles[i];
    if (record.substr(0, want.size()) != want || record.substr(want.size(), 1) != "=") {
      return base::fail("lockdown record is damaged");
    }
    record.remove_prefix(want.size() + 1);
    auto end = record.find(';');
    std::string_view value = record.substr(0, end);
    if (!valid(value)) return base::fail("lockdown record is damaged");
    out.emplace_back(value);
    // Exactly the first two entries end in a semicolon.
    if ((i < 2) != (end != std::string_view::npos)) return base::fail("lockdown record is damaged");
    if (i < 2) record.remove_prefix(end + 1);
  }
  return out;
}

bool isState(std::string_view v) { return v == "on" || v == "off"; }

// The one blank-separated field of netsh's output that is a keyword (in any
// case; the labels around it are translated on other Windows languages,
// the keywords are not), in lower case.
template <class Valid>
base::Result<std::string> oneKeyword(std::string_view text, Valid valid, const std::string& what) {
  std::string found;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) > ' ') ++i;
    std::string word = base::toLowerASCII(text.substr(start, i - start));
    if (word.empty() || !valid(word)) continue;
    if (!found.empty() && found != word) return base::fail(what + " is ambiguous");
    found = word;
  }
  if (found.empty()) return base::fail(what + " not found");
  return found;
}

}  // namespace

std::string formatPolicyRecord(const std::vector<std::string>& policies) { return formatProfileRecord(policies); }

base::Result<std::vector<std::string>> parsePolicyRecord(std::string_view record) {
  return parseProfileRecord(record, isPolicy);
}

base::Result<std::string> parseFirewallPolicy(std::string_view text) {
  return oneKeyword(text, isPolicy, "firewall policy");
}

base::Result<std::string> parseFirewallState(std::string_view text) {
  return oneKeyword(text, isState, "firewall state");
}

std::string formatStateRecord(const std::vector<std::string>& states) { return formatProfileRecord(states); }

base::Result<std::vector<std::string>> parseStateRecord(std::string_view record) {
  return parseProfileRecord(record, isState);
}

std::string groupPolicyOverride(std::string_view out) {
  // "    Name    REG_DWORD    0x0"
  auto dword = [&](std::string_view name) -> std::optional<unsigned long> {
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      std::string_view line = out.substr(pos, end == std::string_view::npos ? out.size() - pos : end - pos);
      pos = end == std::string_view::npos ? out.size() : end + 1;
      line = base::trimSpace(line);
      if (!line.starts_with(name) || line.size() == name.size() || (line[name.size()] != ' ' && line[name.size()] != '\t')) {
        continue;
      }
      auto type = line.find("REG_DWORD");
      if (type == std::string_view::npos) continue;
      std::string value(base::trimSpace(line.substr(type + 9)));
      try {
        return std::stoul(value, nullptr, 0);
      } catch (...) {
        return ~0ul;  // unreadable: not the harmless value
      }
    }
    return std::nullopt;
  };
  if (auto merge = dword("AllowLocalPolicyMerge"); merge && *merge != 1) {
    return "keeps the local firewall rules from applying";
  }
  if (auto enabled = dword("EnableFirewall"); enabled && *enabled != 1) return "turns the firewall off";
  if (dword("DefaultOutboundAction")) return "sets the outbound default, over lockdown's";
  return {};
}

std::string formatNameRecord(const NameAddresses& names) {
  std::string out;
  for (const auto& [name, addresses] : names) {
    if (!out.empty()) out += ';';
    out += name + '=';
    for (std::size_t i = 0; i < addresses.size(); ++i) out += (i ? "," : "") + addresses[i];
  }
  return out;
}

namespace {

bool plainName(std::string_view n) {
  if (n.empty() || n.size() > 253 || n.front() == '.' || n.front() == '-') return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

// Splits text at sep; an empty text gives one empty piece.
std::vector<std::string_view> pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text = text.substr(at + 1);
  }
}

}  // namespace

base::Result<NameAddresses> parseNameRecord(std::string_view record) {
  NameAddresses out;
  for (auto entry : pieces(record, ';')) {
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || !plainName(entry.substr(0, eq))) return base::fail("damaged name record");
    std::vector<std::string> addresses;
    for (auto item : pieces(entry.substr(eq + 1), ',')) {
      auto a = base::IPAddr::parse(item);
      if (!a || !a->is4() || a->toString() != item) return base::fail("damaged name record");
      addresses.emplace_back(item);
    }
    out.emplace_back(std::string(entry.substr(0, eq)), std::move(addresses));
  }
  return out;
}

}  // namespace policy
