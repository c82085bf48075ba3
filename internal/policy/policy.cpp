#include "policy/policy.h"

#include <array>

namespace policy {

namespace {
constexpr std::array<const char*, 5> kResolvers = {"8.8.8.8", "8.8.4.4", "1.1.1.1", "1.0.0.1", "9.9.9.9"};
constexpr std::array<const char*, 2> kProtocols = {"UDP", "TCP"};
constexpr std::array<const char*, 2> kPorts = {"53", "853"};

template <class Fn>
void eachRule(Fn&& fn) {
  for (const char* resolver : kResolvers) {
    for (const char* proto : kProtocols) {
      for (const char* port : kPorts) fn(std::string(proto), std::string(port), std::string(resolver));
    }
  }
}

std::string ruleName(const std::string& proto, const std::string& port, const std::string& resolver) {
  return "IRVO block " + proto + "/" + port + " " + resolver;
}
}  // namespace

std::vector<std::vector<std::string>> WindowsDNSBlocks() {
  std::vector<std::vector<std::string>> out;
  out.reserve(kResolvers.size() * kProtocols.size() * kPorts.size());
  eachRule([&](const std::string& proto, const std::string& port, const std::string& resolver) {
    out.push_back({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + ruleName(proto, port, resolver),
                   "dir=out", "action=block", "protocol=" + proto, "remoteip=" + resolver,
                   "remoteport=" + port});
  });
  return out;
}

std::vector<std::string> dnsBlockRuleNames() {
  std::vector<std::string> out;
  eachRule([&](const std::string& proto, const std::string& port, const std::string& resolver) {
    out.push_back(ruleName(proto, port, resolver));
  });
  return out;
}

}  // namespace policy
