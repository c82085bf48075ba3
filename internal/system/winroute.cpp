#include "system/winroute.h"

#include <vector>

#include "base/netip.h"
#include "system/run.h"

namespace sys {

namespace {

bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<std::string> parseWindowsDefaultGateway(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? end : end - start);
    auto f = fields(line);
    // Destination, netmask, gateway, then the interface and metric (active
    // routes) or the metric alone (persistent routes). A word such as
    // "On-link" in the gateway column is no gateway.
    if (f.size() >= 4 && f[0] == "0.0.0.0" && f[1] == "0.0.0.0" && f[2] != "0.0.0.0" &&
        base::IPAddr::parse(f[2]).has_value()) {
      return std::string(f[2]);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return base::fail("no IPv4 default gateway");
}

base::Result<std::string> physicalGateway(const base::Context& ctx) {
  auto out = runOutput(ctx, "route", {"print", "-4"});
  if (!out) return base::fail("could not read the IPv4 route table");
  return parseWindowsDefaultGateway(*out);
}

}  // namespace sys
