/*
 * Splits the route table's text into lines and blank-separated columns and recognises routes by
 * what stands in each column, so headings and other text drop out by failing the tests. The
 * parsers work on text alone; physicalDefaultRoute runs the command, and physicalGateway goes
 * through it. The text is handed back with the route so that hasHostRoute can search the same
 * snapshot.
 */
#include "sys/winroute.h"

#include <optional>
#include <vector>

#include "base/netip.h"
#include "sys/run.h"

namespace sys {

namespace {

// Lines are split at '\n' alone, so '\r' must count as a space: left on the last column, it would
// make number() refuse the metric.
bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into line's text and must not outlive it.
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

// Digits only; the limit of ten keeps v far from overflowing 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Calls fn with the fields of every line.
template <typename Fn>
void eachLine(std::string_view output, Fn fn) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    fn(fields(output.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

base::Result<DefaultRoute> parseWindowsDefaultRoute(std::string_view output) {
  std::optional<DefaultRoute> best, persistent;
  eachLine(output, [&](const std::vector<std::string_view>& f) {
    // Destination, netmask, gateway, then the interface and metric (active
    // routes) or the metric alone (persistent routes).
    if (f.size() < 4 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0" || f[2] == "0.0.0.0" ||
        !base::IPAddr::parse(f[2]).has_value()) {
      return;
    }
    auto metric = f.size() >= 5 ? number(f[4]) : std::nullopt;
    if (metric && base::IPAddr::parse(f[3]).has_value()) {
      // Strictly less: of metrics 35, 25, 25 the second row wins.
      if (!best || *metric < best->metric) best = DefaultRoute{std::string(f[2]), std::string(f[3]), *metric};
    } else if (!persistent) {
      persistent = DefaultRoute{std::string(f[2]), "", 0};
    }
  });
  if (best) return *best;
  if (persistent) return *persistent;
  return base::fail("no IPv4 default gateway");
}

base::Result<std::string> parseWindowsDefaultGateway(std::string_view output) {
  auto r = parseWindowsDefaultRoute(output);
  if (!r) return std::unexpected(r.error());
  return r->gateway;
}

bool hasHostRoute(std::string_view output, std::string_view dest, std::string_view gateway) {
  bool found = false;
  eachLine(output, [&](const std::vector<std::string_view>& f) {
    // Compared as text, so dest and gateway must be spelled as the table prints them. Five columns
    // are required, which leaves out persistent rows.
    if (f.size() >= 5 && f[0] == dest && f[1] == "255.255.255.255" && f[2] == gateway) found = true;
  });
  return found;
}

base::Result<RouteTable> physicalDefaultRoute(const base::Context& ctx) {
  auto out = runOutput(ctx, "route", {"print", "-4"});
  if (!out) return base::fail("could not read the IPv4 route table");
  auto route = parseWindowsDefaultRoute(*out);
  if (!route) return std::unexpected(route.error());
  return RouteTable{std::move(*route), std::move(*out)};
}

base::Result<std::string> physicalGateway(const base::Context& ctx) {
  auto r = physicalDefaultRoute(ctx);
  if (!r) return std::unexpected(r.error());
  return r->route.gateway;
}

}  // namespace sys
