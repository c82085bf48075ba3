#include "wireguard/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>

namespace wireguard {
namespace {

struct FakePeer {
  const char* name;
};

base::IPPrefix P(const char* s) {
  auto p = base::IPPrefix::parse(s);
  EXPECT_TRUE(p.has_value()) << s;
  return *p;
}

base::IPAddr A(const char* s) {
  auto a = base::IPAddr::parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return *a;
}

std::string names(const std::vector<base::IPPrefix>& v) {
  std::string s;
  for (const auto& p : v) {
    if (!s.empty()) s += ' ';
    s += p.toString();
  }
  return s;
}

class AllowedIPsTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, FakePeer*> entries[] = {
        {"10.0.0.0/8", &a},         {"10.1.0.0/16", &b},         {"10.1.2.0/24", &c},
        {"10.1.2.3/32", &a},        {"0.0.0.0/0", &d},           {"192.168.1.77/24", &b},
        {"2001:db8::/32", &a},      {"2001:db8:1::/48", &b},     {"::ffff:10.1.2.3/128", &c},
    };
    for (const auto& [prefix, peer] : entries) ASSERT_TRUE(table.insert(P(prefix), peer)) << prefix;
  }

  void expectLookups(const std::vector<std::pair<const char*, FakePeer*>>& cases) {
    for (const auto& [addr, want] : cases) {
      const FakePeer* got = table.lookup(A(addr));
      EXPECT_EQ(got, want) << addr << ": got " << (got ? got->name : "none") << ", want "
                           << (want ? want->name : "none");
      // The raw-bytes form from a packet header agrees.
      auto ip = A(addr);
      auto bytes = std::span<const std::uint8_t>(ip.bytes()).first(ip.is4() ? 4 : 16);
      EXPECT_EQ(table.lookup(bytes), got) << addr;
    }
  }

  FakePeer a{"a"}, b{"b"}, c{"c"}, d{"d"};
  AllowedIPs<FakePeer> table;
};

TEST_F(AllowedIPsTest, LongestPrefixWinsPerFamily) {
  expectLookups({
      {"10.2.3.4", &a},
      {"10.1.9.9", &b},
      {"10.1.2.9", &c},
      {"10.1.2.3", &a},
      {"11.0.0.1", &d},
      {"192.168.1.1", &b},   // host bits of the inserted prefix were ignored
      {"192.168.2.1", &d},
      {"2001:db8:2::1", &a},
      {"2001:db8:1::5", &b},
      {"::ffff:10.1.2.3", &c},  // a mapped address is an IPv6 address
      {"::ffff:10.1.2.4", nullptr},
      {"2001:db9::", nullptr},
      {"::1", nullptr},  // the IPv4 default route covers no IPv6 address
  });
  EXPECT_EQ(table.lookup(std::span<const std::uint8_t>()), nullptr);
  EXPECT_EQ(table.lookup(base::IPAddr()), nullptr);
}

TEST_F(AllowedIPsTest, RemovingAPeerKeepsTheOthers) {
  table.removePeer(&a);
  expectLookups({
      {"10.2.3.4", &d},
      {"10.1.2.3", &c},
      {"10.1.9.9", &b},
      {"2001:db8:2::1", nullptr},
      {"2001:db8:1::5", &b},  // its parent prefix was a's
  });
  EXPECT_EQ(names(table.entriesOf(&a)), "");
  EXPECT_EQ(names(table.entriesOf(&b)), "10.1.0.0/16 192.168.1.0/24 2001:db8:1::/48");
  table.removePeer(&b);
  table.removePeer(&c);
  table.removePeer(&d);
  EXPECT_TRUE(table.empty());
}

TEST_F(AllowedIPsTest, InsertingAnOwnedPrefixMovesIt) {
  ASSERT_TRUE(table.insert(P("10.1.0.0/16"), &c));
  expectLookups({{"10.1.9.9", &c}, {"10.1.2.9", &c}, {"10.2.0.1", &a}});
  EXPECT_EQ(names(table.entriesOf(&b)), "192.168.1.0/24 2001:db8:1::/48");
  EXPECT_EQ(names(table.entriesOf(&c)), "10.1.0.0/16 10.1.2.0/24 ::ffff:10.1.2.3/128");

  // Removing one prefix needs its owner.
  EXPECT_FALSE(table.remove(P("10.1.2.0/24"), &b));
  EXPECT_FALSE(table.remove(P("10.1.3.0/24"), &c));
  EXPECT_TRUE(table.remove(P("10.1.2.0/24"), &c));
  expectLookups({{"10.1.2.9", &c}, {"10.1.2.3", &a}});
  EXPECT_FALSE(table.remove(P("10.1.2.0/24"), &c));

  EXPECT_FALSE(table.insert(base::IPPrefix(), &a));
  EXPECT_FALSE(table.insert(P("10.9.0.0/16"), nullptr));
}

// Against a linear scan over a model of the table, with random prefixes
// clustered so that paths share, split and get pruned.
TEST(AllowedIPsModel, MatchesLinearScan) {
  std::mt19937 rng(7);
  FakePeer peers[5] = {{"p0"}, {"p1"}, {"p2"}, {"p3"}, {"p4"}};
  AllowedIPs<FakePeer> table;
  // (is6, masked bytes, bits) -> peer
  std::map<std::tuple<bool, std::array<std::uint8_t, 16>, int>, FakePeer*> model;

  auto randomAddr = [&](bool v6) {
    std::array<std::uint8_t, 16> b{};
    const int n = v6 ? 16 : 4;
    for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : i * 17);
    b[n - 1] = static_cast<std::uint8_t>(rng() % 8);  // few distinct hosts
    return v6 ? base::IPAddr::v6(b) : base::IPAddr::v4(b[0], b[1], b[2], b[3]);
  };
  auto maskBytes = [](std::array<std::uint8_t, 16> b, int bits) {
    for (int i = 0; i < 16; ++i) {
      int keep = std::clamp(bits - 8 * i, 0, 8);
      b[i] = keep == 0 ? 0 : static_cast<std::uint8_t>(b[i] & (0xff << (8 - keep)));
    }
    return b;
  };
  auto modelLookup = [&](const base::IPAddr& addr) -> FakePeer* {
    FakePeer* best = nullptr;
    int bestBits = -1;
    for (const auto& [k, peer] : model) {
      const auto& [is6, bytes, bits] = k;
      if (is6 != addr.is6()) continue;
      if (maskBytes(addr.bytes(), bits) == bytes && bits > bestBits) {
        best = peer;
        bestBits = bits;
      }
    }
    return best;
  };

  for (int round = 0; round < 3000; ++round) {
    const bool v6 = rng() % 2;
    const int op = rng() % 10;
    if (op < 6) {
      auto addr = randomAddr(v6);
      const int bits = static_cast<int>(rng() % (addr.bitLen() + 1));
      FakePeer* p = &peers[rng() % 5];
      ASSERT_TRUE(table.insert(base::IPPrefix(addr, bits), p));
      model[{v6, maskBytes(addr.bytes(), bits), bits}] = p;
    } else if (op == 6 && rng() % 4 == 0) {
      FakePeer* p = &peers[rng() % 5];
      table.removePeer(p);
      std::erase_if(model, [&](const auto& e) { return e.second == p; });
    } else if (op == 7 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      const auto& [is6, bytes, bits] = it->first;
      auto addr = is6 ? base::IPAddr::v6(bytes) : base::IPAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
      ASSERT_TRUE(table.remove(base::IPPrefix(addr, bits), it->second));
      model.erase(it);
    } else {
      for (int i = 0; i < 8; ++i) {
        auto addr = randomAddr(rng() % 2);
        ASSERT_EQ(table.lookup(addr), modelLookup(addr)) << "round " << round << " " << addr.toString();
      }
    }
  }
  for (auto& p : peers) {
    std::vector<std::string> want, got;
    for (const auto& [k, peer] : model) {
      if (peer != &p) continue;
      const auto& [is6, bytes, bits] = k;
      auto addr = is6 ? base::IPAddr::v6(bytes) : base::IPAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]);
      want.push_back(base::IPPrefix(addr, bits).toString());
    }
    for (const auto& e : table.entriesOf(&p)) got.push_back(e.toString());
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << p.name;
  }
}

}  // namespace
}  // namespace wireguard
