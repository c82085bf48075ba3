#include "sys/winroute.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes.h"

namespace {

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string kHeader =
    "===========================================================================\n"
    "Interface List\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection (7) I219-V\n"
    " 18...3c 6a a7 11 22 33 ......Intel(R) Wi-Fi 6 AX201 160MHz\n"
    "  1...........................Software Loopback Interface 1\n"
    "===========================================================================\n"
    "\n"
    "IPv4 Route Table\n"
    "===========================================================================\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n";

const std::string kLocalRoutes =
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\n"
    "        127.0.0.1  255.255.255.255         On-link         127.0.0.1    331\n"
    "  127.255.255.255  255.255.255.255         On-link         127.0.0.1    331\n"
    "      192.168.1.0    255.255.255.0         On-link      192.168.1.23    281\n"
    "     192.168.1.23  255.255.255.255         On-link      192.168.1.23    281\n"
    "    192.168.1.255  255.255.255.255         On-link      192.168.1.23    281\n"
    "        224.0.0.0        240.0.0.0         On-link         127.0.0.1    331\n"
    "        224.0.0.0        240.0.0.0         On-link      192.168.1.23    281\n"
    "  255.255.255.255  255.255.255.255         On-link         127.0.0.1    331\n"
    "  255.255.255.255  255.255.255.255         On-link      192.168.1.23    281\n"
    "===========================================================================\n";

const std::string kNoPersistent =
    "Persistent Routes:\n"
    "  None\n";

// Windows 10: one default route through the wired adapter, CRLF line ends.
const std::string kWindows10 = crlf(kHeader +
                                    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\n" +
                                    kLocalRoutes + kNoPersistent);

// Windows 11 on Wi-Fi, with a persistent default route listed as well.
const std::string kWindows11 = crlf(
    kHeader + "          0.0.0.0          0.0.0.0       10.0.0.138       10.0.0.57     35\n" +
    "         10.0.0.0    255.255.255.0         On-link         10.0.0.57    291\n" + kLocalRoutes +
    "Persistent Routes:\n"
    "  Network Address          Netmask  Gateway Address  Metric\n"
    "          0.0.0.0          0.0.0.0       10.0.0.138  Default\n"
    "===========================================================================\n");

TEST(ParseWindowsDefaultGateway, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // empty: "no IPv4 default gateway"
  };
  const std::vector<Case> cases = {
      {"Windows 10, CRLF", kWindows10, "192.168.1.1"},
      {"Windows 11 with persistent routes", kWindows11, "10.0.0.138"},
      {"the same with bare line feeds",
       kHeader + "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\n" + kLocalRoutes,
       "192.168.1.1"},
      {"two default routes: the lower metric wins, not the first printed",
       kHeader + "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     50\n" +
           "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.57      5\n" + kLocalRoutes,
       "10.0.0.1"},
      {"equal metrics: the first printed",
       kHeader + "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\n" +
           "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.57     25\n" + kLocalRoutes,
       "192.168.1.1"},
      {"an on-link default of a lower metric is no gateway",
       kHeader + "          0.0.0.0          0.0.0.0         On-link        10.8.0.2      5\n" +
           "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     75\n" +
           "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.57     30\n" + kLocalRoutes,
       "10.0.0.1"},
      {"an active route wins over a persistent one listed first",
       "0.0.0.0 0.0.0.0 172.16.0.1 1\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 300\n", "10.0.0.1"},
      {"only a persistent default route",
       crlf(kHeader + "          0.0.0.0          0.0.0.0         On-link        10.8.0.2      5\n" + kLocalRoutes +
            "Persistent Routes:\n"
            "  Network Address          Netmask  Gateway Address  Metric\n"
            "          0.0.0.0          0.0.0.0       172.16.0.1        1\n"),
       "172.16.0.1"},
      {"on-link default only", kHeader + "          0.0.0.0          0.0.0.0         On-link        10.8.0.2      5\n" +
                                   kLocalRoutes + kNoPersistent,
       ""},
      {"0.0.0.0 gateway skipped, search goes on",
       "0.0.0.0 0.0.0.0 0.0.0.0 10.0.0.5 5\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.5 10\n", "10.0.0.1"},
      {"three fields are not enough", "          0.0.0.0          0.0.0.0      192.168.5.1\r\n", ""},
      {"three fields, then a full line", "0.0.0.0 0.0.0.0 192.168.5.1\n0.0.0.0 0.0.0.0 192.168.6.1 Default\n",
       "192.168.6.1"},
      {"the tunnel's split routes never match",
       "          0.0.0.0        128.0.0.0        10.64.0.1      10.64.0.2      1\n"
       "        128.0.0.0        128.0.0.0        10.64.0.1      10.64.0.2      1\n",
       ""},
      {"not an address", "0.0.0.0 0.0.0.0 192.168.1.256 192.168.1.23 25\n0.0.0.0 0.0.0.0 gateway x 1\n", ""},
      {"destination must read exactly 0.0.0.0", "0.0.0.00 0.0.0.0 192.168.1.1 192.168.1.23 25\n", ""},
      {"tabs and trailing carriage return", "\t0.0.0.0\t0.0.0.0\t192.168.7.1\t192.168.7.9\t25\r", "192.168.7.1"},
      {"gateway text returned as printed", "0.0.0.0 0.0.0.0 fe80::1 10.0.0.2 25\n", "fe80::1"},
      {"empty output", "", ""},
  };
  for (const auto& c : cases) {
    auto got = sys::parseWindowsDefaultGateway(c.output);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name << ": got " << *got;
      EXPECT_EQ(got.error().text, "no IPv4 default gateway") << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ParseWindowsDefaultRoute, NamesTheInterfaceAndTheMetric) {
  auto got = sys::parseWindowsDefaultRoute(
      kHeader + "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     50\n" +
      "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.57     35\n" + kLocalRoutes);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->gateway, "10.0.0.1");
  EXPECT_EQ(got->interface, "10.0.0.57");
  EXPECT_EQ(got->metric, 35u);
  auto persistent = sys::parseWindowsDefaultRoute("0.0.0.0 0.0.0.0 172.16.0.1 Default\n");
  ASSERT_TRUE(persistent.has_value());
  EXPECT_EQ(persistent->gateway, "172.16.0.1");
  EXPECT_EQ(persistent->interface, "");
}

TEST(HasHostRoute, OnlyAnActiveRouteToTheAddressThroughTheGateway) {
  const std::string table = kHeader + "      203.0.113.7  255.255.255.255      192.168.1.1    192.168.1.23     26\n" +
                            kLocalRoutes + "Persistent Routes:\n      198.51.100.9  255.255.255.255  192.168.1.1  1\n";
  struct Case {
    const char* dest;
    const char* gateway;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"203.0.113.7", "192.168.1.1", true},
                                         {"203.0.113.7", "192.168.1.2", false},
                                         {"203.0.113.70", "192.168.1.1", false},
                                         {"198.51.100.9", "192.168.1.1", false}}) {
    EXPECT_EQ(sys::hasHostRoute(table, c.dest, c.gateway), c.want) << c.dest << " via " << c.gateway;
  }
}

TEST(PhysicalGateway, ReadsTheRouteTableThroughRoute) {
  systest::FakeTools tools;
  auto ctx = base::Context::Background();
  tools.setRoutePrint(kWindows10);
  auto got = sys::physicalGateway(ctx);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "192.168.1.1");
  EXPECT_EQ(tools.log(), std::vector<std::string>{"route|print|-4"});

  tools.setRoutePrint(kHeader + kLocalRoutes + kNoPersistent);
  got = sys::physicalGateway(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "no IPv4 default gateway");
}

TEST(PhysicalGateway, AnyFailureOfTheCommand) {
  systest::FakeTools tools;
  tools.setRoutePrint(kWindows10);
  auto ctx = base::Context::Background();
  auto cancelled = base::Context::WithCancel(ctx);
  cancelled.cancel();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    base::Context ctx;
  };
  const std::vector<Case> cases = {
      {"cancelled scope", [] {}, cancelled.ctx},
      {"route fails with a message", [&] { tools.failOn("route print -4", "The requested operation requires elevation."); }, ctx},
      {"no route program", [&] { tools.hide("route"); }, ctx},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = sys::physicalGateway(c.ctx);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, "could not read the IPv4 route table") << c.name;
  }
}

}  // namespace
