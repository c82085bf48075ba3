#include "sys/resolve.h"

#include <gtest/gtest.h>

namespace {

wgconfig::Config endpointConfig(const char* addr, const char* name) {
  wgconfig::Config cfg;
  if (addr) cfg.Endpoint.addr = *base::IPAddr::parse(addr);
  cfg.Endpoint.port = 443;
  cfg.EndpointDNS = name;
  return cfg;
}

// Only literal addresses and names the hosts file answers: no lookup ever
// leaves the machine.
TEST(ResolveEndpoint, Table) {
  struct Case {
    const char* name;
    const char* addr;  // nullptr: the invalid address
    const char* dns;
    std::string want;  // an address text, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"literal IPv4", "203.0.113.7", "ignored.example", "203.0.113.7", true},
      {"literal IPv6", "2001:db8::7", "", "2001:db8::7", true},
      {"unspecified address, name from the hosts file", "0.0.0.0", "localhost", "127.0.0.1", true},
      {"unspecified address, no name", "0.0.0.0", "", "exit endpoint is missing", false},
      {"IPv6 unspecified, no name", "::", "", "exit endpoint is missing", false},
      {"no address at all, no name", nullptr, "", "exit endpoint is missing", false},
      // A name that has only IPv6 addresses: an IPv6 literal, which the
      // resolver answers itself without asking any server.
      {"name with only IPv6 addresses", "0.0.0.0", "::1", "exit DNS lookup failed", false},
  };
  auto ctx = base::Context::Background();
  for (const auto& c : cases) {
    auto got = sys::resolveEndpoint(ctx, endpointConfig(c.addr, c.dns));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(got->toString(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << got->toString();
      EXPECT_EQ(got.error().text, c.want) << c.name;
    }
  }
}

TEST(ResolveEndpoint, EndedScope) {
  auto scope = base::Context::WithCancel(base::Context::Background());
  scope.cancel();
  auto got = sys::resolveEndpoint(scope.ctx, endpointConfig("0.0.0.0", "localhost"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "exit DNS lookup failed");
  // A literal address needs no lookup, so the ended scope does not matter.
  auto literal = sys::resolveEndpoint(scope.ctx, endpointConfig("198.51.100.1", "localhost"));
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->toString(), "198.51.100.1");
}

}  // namespace
