#include "base/netip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace base {
namespace {

// Text that parses, and how it prints back.
struct AddrCase {
  std::string text;
  std::string printed;
  bool v4;
  std::string zone = {};
};

TEST(IPAddrParse, AcceptsStandardFormsAndPrintsCanonically) {
  const std::vector<AddrCase> cases = {
      {"0.0.0.0", "0.0.0.0", true},
      {"1.2.3.4", "1.2.3.4", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"10.0.100.1", "10.0.100.1", true},
      {"::", "::", false},
      {"::1", "::1", false},
      {"1::", "1::", false},
      {"0:0:0:0:0:0:0:0", "::", false},
      {"2001:DB8::1", "2001:db8::1", false},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", false},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},   // a lone zero group stays
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", false},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", false},         // the longest run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", false},       // the first on a tie
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", false},
      {"fe80::1%eth0", "fe80::1%eth0", false, "eth0"},
      {"fe80::1%Ethernet 2", "fe80::1%Ethernet 2", false, "Ethernet 2"},
      {"fe80::1%%:/", "fe80::1%%:/", false, "%:/"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", false},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", false},
      {"::ffff:1.2.3.4%z", "::ffff:1.2.3.4%z", false, "z"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304", false},
      {"::1.2.3.4", "::102:304", false},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
      {"::ffff:0:0", "::ffff:0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddr::parse(c.text);
    ASSERT_TRUE(ip.has_value()) << ip.error().text;
    EXPECT_EQ(ip->is4(), c.v4);
    EXPECT_EQ(ip->is6(), !c.v4);
    EXPECT_EQ(ip->zone(), c.zone);
    EXPECT_EQ(ip->toString(), c.printed);
    // What we print must parse back to the same address.
    auto again = IPAddr::parse(ip->toString());
    ASSERT_TRUE(again.has_value()) << again.error().text;
    EXPECT_EQ(*again, *ip);
  }
}

TEST(IPAddrParse, RefusesMalformedText) {
  const std::vector<std::string> bad = {
      "",
      "localhost",
      "1",
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "01.2.3.4",
      "1.2.3.00",
      "256.1.1.1",
      "1.2.3.1000",
      "1.2.3.-4",
      "+1.2.3.4",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2.3.4\n",
      "1.2.3.4%eth0",
      "1.2.3.4:80",
      "0x1.2.3.4",
      std::string("1.2.3.4\0", 8),
      ":",
      ":::",
      ":1::",
      "1:",
      "1::2:",
      ":1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:",
      "1::2::3",
      "1:::2",
      "12345::",
      "::12345",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4::5:6:7:8",   // "::" must stand for at least one group
      "g::1",
      "::1 ",
      "fe80::1%",
      "%eth0",
      "::ffff:1.2.3",
      "::ffff:1.2.3.04",
      "::ffff:1.2.3.4:5",
      "::1.2.3.4::",
      "1.2.3.4::",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::ffff:a.b.c.d",
      "[::1]",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto ip = IPAddr::parse(text);
    ASSERT_FALSE(ip.has_value()) << ip->toString();
    EXPECT_FALSE(ip.error().text.empty());
  }
}

TEST(IPAddrParse, ErrorQuotesTheInput) {
  auto ip = IPAddr::parse("1.2.3");
  ASSERT_FALSE(ip.has_value());
  EXPECT_EQ(ip.error().text, "ParseAddr(\"1.2.3\"): IPv4 address too short");
  // Control bytes are escaped so the message stays on one line.
  auto nl = IPAddr::parse("1.2.3.4\n");
  ASSERT_FALSE(nl.has_value());
  EXPECT_NE(nl.error().text.find("\"1.2.3.4\\x0a\""), std::string::npos) << nl.error().text;
}

TEST(IPAddr, ConstructorsAndInvalid) {
  IPAddr none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.toString(), "invalid IP");
  EXPECT_EQ(none.bitLen(), 0);
  EXPECT_FALSE(none.isUnspecified());

  auto a = IPAddr::v4(192, 168, 1, 2);
  EXPECT_EQ(a.toString(), "192.168.1.2");
  EXPECT_EQ(a.bitLen(), 32);
  EXPECT_EQ(a, *IPAddr::parse("192.168.1.2"));

  std::array<std::uint8_t, 16> b{};
  b[0] = 0xfe;
  b[1] = 0x80;
  b[15] = 1;
  auto z = IPAddr::v6(b, "wg0");
  EXPECT_EQ(z.toString(), "fe80::1%wg0");
  EXPECT_EQ(z, *IPAddr::parse("fe80::1%wg0"));
  EXPECT_NE(z, *IPAddr::parse("fe80::1"));
  EXPECT_EQ(z.bitLen(), 128);
}

TEST(IPAddr, MappedAddresses) {
  auto mapped = *IPAddr::parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.is4In6());
  EXPECT_EQ(mapped.unmap(), IPAddr::v4(10, 1, 2, 3));

  for (const char* text : {"10.1.2.3", "::10.1.2.3", "1::ffff:10.1.2.3", "::fffe:10.1.2.3"}) {
    SCOPED_TRACE(text);
    auto ip = *IPAddr::parse(text);
    EXPECT_FALSE(ip.is4In6());
    EXPECT_EQ(ip.unmap(), ip);
  }
}

struct ClassCase {
  std::string text;
  bool unspecified, multicast, linkLocal, loopback;
};

TEST(IPAddr, Classification) {
  const std::vector<ClassCase> cases = {
      {"0.0.0.0", true, false, false, false},
      {"::", true, false, false, false},
      {"0.0.0.1", false, false, false, false},
      {"224.0.0.1", false, true, false, false},
      {"239.255.255.255", false, true, false, false},
      {"240.0.0.1", false, false, false, false},
      {"223.255.255.255", false, false, false, false},
      {"ff02::1", false, true, false, false},
      {"fe02::1", false, false, false, false},
      {"169.254.3.4", false, false, true, false},
      {"169.253.3.4", false, false, false, false},
      {"fe80::1", false, false, true, false},
      {"febf::1", false, false, true, false},
      {"fec0::1", false, false, false, false},
      {"127.0.0.1", false, false, false, true},
      {"127.255.0.9", false, false, false, true},
      {"::1", false, false, false, true},
      {"::2", false, false, false, false},
      // Judged as written: a mapped IPv4 address is not unmapped first.
      {"::ffff:127.0.0.1", false, false, false, false},
      {"::ffff:224.0.0.1", false, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IPAddr::parse(c.text);
    ASSERT_TRUE(ip.has_value()) << ip.error().text;
    EXPECT_EQ(ip->isUnspecified(), c.unspecified);
    EXPECT_EQ(ip->isMulticast(), c.multicast);
    EXPECT_EQ(ip->isLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(ip->isLoopback(), c.loopback);
  }
}

struct PrefixCase {
  std::string text;
  std::string addr;  // as written, not masked
  int bits;
};

TEST(IPPrefixParse, AcceptsAndKeepsAddressAsWritten) {
  const std::vector<PrefixCase> cases = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.1.2.3/8", "10.1.2.3", 8},
      {"0.0.0.0/0", "0.0.0.0", 0},
      {"1.2.3.4/32", "1.2.3.4", 32},
      {"::/0", "::", 0},
      {"fd00::1/64", "fd00::1", 64},
      {"::1/128", "::1", 128},
      {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4", 96},
      {"2001:DB8::/32", "2001:db8::", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = IPPrefix::parse(c.text);
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_TRUE(p->valid());
    EXPECT_EQ(p->addr().toString(), c.addr);
    EXPECT_EQ(p->bits(), c.bits);
    EXPECT_EQ(p->toString(), c.addr + "/" + std::to_string(c.bits));
  }
}

TEST(IPPrefixParse, RefusesMalformedText) {
  const std::vector<std::string> bad = {
      "",
      "/",
      "10.0.0.0",
      "10.0.0.0/",
      "/8",
      "10.0.0.0/33",
      "10.0.0.0/08",
      "10.0.0.0/00",
      "10.0.0.0/+8",
      "10.0.0.0/-1",
      "10.0.0.0/8 ",
      "10.0.0.0/ 8",
      "10.0.0.0/0x8",
      "10.0.0.0/99999999999999999999",
      "10.0.0/8",
      "::/129",
      "::/1000",
      "fe80::1%eth0/64",
      "fe80::1/64%eth0",
      "10.0.0.0/8/8",
      "010.0.0.0/8",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto p = IPPrefix::parse(text);
    ASSERT_FALSE(p.has_value()) << p->toString();
    EXPECT_NE(p.error().text.find("ParsePrefix(\"" + text + "\")"), std::string::npos)
        << p.error().text;
  }
}

TEST(IPPrefix, InvalidPrefix) {
  IPPrefix none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.toString(), "invalid Prefix");
  EXPECT_FALSE(none.contains(IPAddr::v4(1, 2, 3, 4)));
  EXPECT_FALSE(IPPrefix(IPAddr::v4(1, 2, 3, 4), 33).valid());
  EXPECT_FALSE(IPPrefix(IPAddr::v4(1, 2, 3, 4), 33).contains(IPAddr::v4(1, 2, 3, 4)));
  EXPECT_FALSE(IPPrefix(IPAddr{}, 0).contains(IPAddr{}));
}

struct ContainsCase {
  std::string prefix;
  std::string addr;
  bool inside;
};

TEST(IPPrefix, Contains) {
  const std::vector<ContainsCase> cases = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix are ignored
      {"192.168.1.0/24", "192.168.1.255", true},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      // Families must match exactly.
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"1.2.3.0/24", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::ffff:0:0/96", "::ffff:1.2.3.4", true},
      {"::ffff:0:0/96", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      // An address with a zone is never inside.
      {"fe80::/10", "fe80::1%eth0", false},
      {"::/0", "fe80::1%eth0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.addr);
    auto p = IPPrefix::parse(c.prefix);
    ASSERT_TRUE(p.has_value()) << p.error().text;
    auto a = IPAddr::parse(c.addr);
    ASSERT_TRUE(a.has_value()) << a.error().text;
    EXPECT_EQ(p->contains(*a), c.inside);
  }
  EXPECT_FALSE(IPPrefix::parse("0.0.0.0/0")->contains(IPAddr{}));
}

struct SplitCase {
  std::string text;
  std::string host;
  std::string port;
};

TEST(SplitHostPort, Accepts) {
  const std::vector<SplitCase> cases = {
      {"example.com:443", "example.com", "443"},
      {"1.2.3.4:51820", "1.2.3.4", "51820"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"[host]:80", "host", "80"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
      {":80", "", "80"},
      {"[]:80", "", "80"},
      {":", "", ""},
      {"host:http", "host", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = splitHostPort(c.text);
    ASSERT_TRUE(hp.has_value()) << hp.error().text;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

struct SplitErrorCase {
  std::string text;
  std::string why;
};

TEST(SplitHostPort, Refuses) {
  const std::vector<SplitErrorCase> cases = {
      {"", "missing port in address"},
      {"host", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]x:80", "missing port in address"},
      {"[::1]80", "missing port in address"},  // the last colon is inside the brackets
      {"::1:80", "too many colons in address"},
      {"a:b:80", "too many colons in address"},
      {"[::1]:80:90", "too many colons in address"},
      {"[::1:80", "missing ']' in address"},
      {"[a[b]:80", "unexpected '[' in address"},
      {"a[b:80", "unexpected '[' in address"},
      {"[a]:8]0", "unexpected ']' in address"},
      {"a]b:80", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = splitHostPort(c.text);
    ASSERT_FALSE(hp.has_value()) << hp->host << " " << hp->port;
    EXPECT_EQ(hp.error().text, "address \"" + c.text + "\": " + c.why);
  }
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(joinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(joinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(joinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");
  EXPECT_EQ(joinHostPort("", ""), ":");
  // Joining then splitting gives back the parts.
  for (const char* host : {"example.com", "::1", "fe80::1%eth0", ""}) {
    SCOPED_TRACE(host);
    auto hp = splitHostPort(joinHostPort(host, "51820"));
    ASSERT_TRUE(hp.has_value()) << hp.error().text;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, "51820");
  }
}

TEST(AddrPort, ToString) {
  EXPECT_EQ((AddrPort{IPAddr::v4(1, 2, 3, 4), 80}).toString(), "1.2.3.4:80");
  EXPECT_EQ((AddrPort{*IPAddr::parse("::1"), 80}).toString(), "[::1]:80");
  EXPECT_EQ((AddrPort{*IPAddr::parse("fe80::1%eth0"), 65535}).toString(), "[fe80::1%eth0]:65535");
  EXPECT_EQ((AddrPort{*IPAddr::parse("::ffff:1.2.3.4"), 0}).toString(), "[::ffff:1.2.3.4]:0");
  EXPECT_EQ((AddrPort{IPAddr{}, 80}).toString(), "invalid AddrPort");
}

}  // namespace
}  // namespace base

namespace {

TEST(ParsePortNumber, DigitsOneTo65535Only) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"1", 1}, {"443", 443}, {"0443", 443}, {"65535", 65535}, {"0", std::nullopt}, {"65536", std::nullopt},
      {"99999999999", std::nullopt}, {"", std::nullopt}, {"+80", std::nullopt}, {"-1", std::nullopt},
      {"80 ", std::nullopt}, {"8o", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base::parsePortNumber(text), want) << text;
}

}  // namespace
