#include "policy/blocks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/netip.h"

namespace policy {

namespace {

const std::string kVPNNoIPv6 = "IRVO VPN no IPv6";
const std::string kVPNNoDNS = "IRVO VPN no DNS";

// An address of N bytes, most significant first, as the ranges are computed.
template <std::size_t N>
using Bytes = std::array<std::uint8_t, N>;

template <std::size_t N>
bool increment(Bytes<N>& b) {  // false when it wrapped past the last address
  for (std::size_t i = N; i-- > 0;) {
    if (++b[i] != 0) return true;
  }
  return false;
}

template <std::size_t N>
void decrement(Bytes<N>& b) {  // never called on the first address
  for (std::size_t i = N; i-- > 0;) {
    if (b[i]-- != 0) return;
  }
}

template <std::size_t N>
std::string text(const Bytes<N>& b) {
  if constexpr (N == 4) {
    return base::IPAddr::v4(b[0], b[1], b[2], b[3]).toString();
  } else {
    return base::IPAddr::v6(b).toString();
  }
}

// The addresses of the family outside the holes (inclusive ranges), as
// "lo-hi" items joined by commas.
template <std::size_t N>
std::string complement(std::vector<std::pair<Bytes<N>, Bytes<N>>> holes) {
  std::sort(holes.begin(), holes.end());
  std::string out;
  Bytes<N> next{};  // the first address not yet covered
  bool more = true;
  for (const auto& [lo, hi] : holes) {
    if (!more) break;
    if (lo > next) {
      Bytes<N> end = lo;
      decrement(end);
      out += (out.empty() ? "" : ",") + text(next) + "-" + text(end);
    }
    if (hi >= next) {
      next = hi;
      more = increment(next);
    }
  }
  if (more) {
    Bytes<N> last;
    last.fill(0xFF);
    out += (out.empty() ? "" : ",") + text(next) + "-" + text(last);
  }
  return out;
}

}  // namespace

std::vector<std::string> firewallRule(const char* action, const std::string& name, const char* dir,
                                      std::vector<std::string> match) {
  std::vector<std::string> cmd = {"netsh", "advfirewall", "firewall", "add", "rule", "name=" + name,
                                  std::string("dir=") + dir, std::string("action=") + action};
  cmd.insert(cmd.end(), std::make_move_iterator(match.begin()), std::make_move_iterator(match.end()));
  return cmd;
}

std::string ipv4Except(const std::string& one) { return ipv4ExceptAll({one}); }

std::string ipv4ExceptAll(const std::vector<std::string>& some) {
  std::vector<std::pair<Bytes<4>, Bytes<4>>> holes = {{{127, 0, 0, 0}, {127, 255, 255, 255}}};
  for (const auto& one : some) {
    if (auto a = base::IPAddr::parse(one); a && a->is4()) {
      Bytes<4> v;
      std::copy_n(a->bytes().begin(), 4, v.begin());
      holes.push_back({v, v});
    }
  }
  return complement(std::move(holes));
}

std::string ipv6Except(const std::string& one) {
  Bytes<16> loopback{};
  loopback[15] = 1;
  std::vector<std::pair<Bytes<16>, Bytes<16>>> holes = {{Bytes<16>{}, loopback}};
  if (auto a = base::IPAddr::parse(one); a && a->is6() && !a->is4In6()) holes.push_back({a->bytes(), a->bytes()});
  return complement(std::move(holes));
}

std::vector<std::vector<std::string>> WindowsTunnelBlocks(const std::string& ipv6Name, const std::string& dnsName,
                                                          const std::string& tunnelDNS, const std::string& exitAddress,
                                                          bool skipIPv6) {
  std::vector<std::vector<std::string>> out;
  if (!skipIPv6) {
    const std::string all6 = "remoteip=" + ipv6Except(exitAddress);
    for (const char* dir : {"out", "in"}) out.push_back(firewallRule("block", ipv6Name, dir, {all6}));
  }
  const std::string noDNS = "remoteip=" + ipv4Except(tunnelDNS);
  for (const char* proto : {"UDP", "TCP"}) {
    out.push_back(firewallRule("block", dnsName, "out", {std::string("protocol=") + proto, "remoteport=53", noDNS}));
  }
  return out;
}

std::vector<std::vector<std::string>> WindowsVPNBlocks(const std::string& tunnelDNS, const std::string& exitAddress,
                                                       int generation) {
  const auto names = vpnBlockRuleNames(generation);
  return WindowsTunnelBlocks(names[0], names[1], tunnelDNS, exitAddress);
}

std::string generationName(const std::string& base, int generation) {
  return generation == 0 ? base : base + " #2";
}

std::vector<std::string> vpnBlockRuleNames(int generation) {
  return {generationName(kVPNNoIPv6, generation), generationName(kVPNNoDNS, generation)};
}

std::vector<std::string> vpnBlockRuleNames() {
  auto out = vpnBlockRuleNames(0);
  for (auto& name : vpnBlockRuleNames(1)) out.push_back(std::move(name));
  return out;
}

}  // namespace policy
