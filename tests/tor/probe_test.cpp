// The probe against scripted loopback servers: every answer a SOCKS port
// can give to the no-auth greeting, and every combination of open, closed
// and absent TransPort and DNSPort.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "inspector.h"
#include "loopback.h"
#include "tor/tor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tortest::Script;
using tortest::ScriptedServer;

const std::string kGreeting("\x05\x01\x00", 3);

const std::vector<std::string> kFourLimits = {
    "UDP other than DNS is dropped. Tor does not carry it.",
    "This is not Tor Browser. Fonts, screen size, and APIs are unchanged.",
    "Transparent mode uses one machine-wide circuit, not per-site isolation.",
    "The Tor executable is not bundled.",
};

std::vector<std::string> fiveLimits() {
  auto v = kFourLimits;
  v.emplace_back(
      "TransPort or DNSPort is not open. Only programs that use SOCKS reach Tor. Other programs connect directly, "
      "outside Tor.");
  return v;
}

Script socksNoAuth() { return Script{.reply = std::string("\x05\x00", 2)}; }
Script plainListener() { return Script{.readGreeting = false}; }

TEST(ProbeSOCKS, AnswersToTheNoAuthGreeting) {
  struct Case {
    const char* name;
    Script script;
    bool ok;
    bool waitsForDeadline;  // no full answer and the connection stays open
  };
  const std::vector<Case> cases = {
      {"no authentication chosen", socksNoAuth(), true, false},
      {"no authentication chosen, then closed", Script{.reply = std::string("\x05\x00", 2), .closeAfterReply = true},
       true, false},
      {"user name and password demanded", Script{.reply = "\x05\x02"}, false, false},
      {"no acceptable method", Script{.reply = "\x05\xFF"}, false, false},
      {"wrong version", Script{.reply = std::string("\x04\x00", 2)}, false, false},
      {"short answer, then closed", Script{.reply = "\x05", .closeAfterReply = true}, false, false},
      {"closed without an answer", Script{.closeAfterReply = true}, false, false},
      {"short answer, then silence", Script{.reply = "\x05"}, false, true},
      {"silence", Script{}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.ok());
    auto start = Clock::now();
    auto r = tor::ProbeSOCKS(base::Context::Background(), server.addr());
    auto took = Clock::now() - start;
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, "tor socks refused no-auth");
    }
    // Giving up early would call a slow but working client broken.
    if (c.waitsForDeadline) {
      EXPECT_GE(took, 1900ms);
    }
    server.stop();
    // Exactly the greeting: one method, no authentication; never a connect request.
    EXPECT_EQ(server.firstReceived(), kGreeting);
  }
}

TEST(ProbeSOCKS, NothingListening) {
  const std::string addr = tortest::closedAddr();
  auto r = tor::ProbeSOCKS(base::Context::Background(), addr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("tor socks is not reachable: dial tcp " + addr + ": ")) << r.error().text;
}

TEST(ProbeSOCKS, UnansweredConnectionGivesUp) {
  tortest::FullListener full;
  ASSERT_TRUE(full.ok());
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> ctxTimeout;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"own time-out", std::nullopt, "i/o timeout"},
      {"context deadline first", 300ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context::WithCancelResult scope{base::Context::Background(), {}};
    if (c.ctxTimeout) scope = base::Context::WithTimeout(base::Context::Background(), *c.ctxTimeout);
    auto r = tor::ProbeSOCKS(scope.ctx, full.addr());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "tor socks is not reachable: dial tcp " + full.addr() + ": " + c.reason);
  }
}

TEST(ProbeSOCKS, BadAddress) {
  for (const char* addr : {"127.0.0.1", "[::1:9050", "127.0.0.1:notaport"}) {
    SCOPED_TRACE(addr);
    auto r = tor::ProbeSOCKS(base::Context::Background(), addr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("tor socks is not reachable: ")) << r.error().text;
  }
}

// Which kind of server stands behind an address in a case.
enum class Peer { none, closed, open, noAuth, userPass };

struct InspectCase {
  const char* name;
  Peer socks, trans, dns;
  std::optional<std::string> err;  // the error text's start, when the call fails
  bool transparent = false;
};

TEST(Inspect, PortsDecideCoverage) {
  const std::vector<InspectCase> cases = {
      {"all three open", Peer::noAuth, Peer::open, Peer::open, std::nullopt, true},
      {"DNSPort closed", Peer::noAuth, Peer::open, Peer::closed},
      {"TransPort closed, DNSPort still probed", Peer::noAuth, Peer::closed, Peer::open},
      {"both closed", Peer::noAuth, Peer::closed, Peer::closed},
      {"no TransPort and DNSPort given", Peer::noAuth, Peer::none, Peer::none},
      {"only TransPort given", Peer::noAuth, Peer::open, Peer::none},
      {"only DNSPort given", Peer::noAuth, Peer::none, Peer::open},
      {"SOCKS port closed", Peer::closed, Peer::open, Peer::open, "tor socks is not reachable: dial tcp "},
      {"SOCKS port wants a password", Peer::userPass, Peer::open, Peer::open, "tor socks refused no-auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    auto addrOf = [&](Peer p) -> std::string {
      switch (p) {
        case Peer::none:
          return "";
        case Peer::closed:
          return tortest::closedAddr();
        case Peer::open:
          servers.push_back(std::make_unique<ScriptedServer>(plainListener()));
          break;
        case Peer::noAuth:
          servers.push_back(std::make_unique<ScriptedServer>(socksNoAuth()));
          break;
        case Peer::userPass:
          servers.push_back(std::make_unique<ScriptedServer>(Script{.reply = "\x05\x02"}));
          break;
      }
      EXPECT_TRUE(servers.back()->ok());
      return servers.back()->addr();
    };
    const std::string socks = addrOf(c.socks);
    ScriptedServer* transServer = nullptr;
    const std::string trans = addrOf(c.trans);
    if (c.trans == Peer::open) transServer = servers.back().get();
    ScriptedServer* dnsServer = nullptr;
    const std::string dns = addrOf(c.dns);
    if (c.dns == Peer::open) dnsServer = servers.back().get();

    auto r = tor::Inspect(base::Context::Background(), socks, trans, dns);

    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text.starts_with(*c.err)) << r.error().text;
      // A failed SOCKS probe ends the call before the ports are touched.
      for (ScriptedServer* s : {transServer, dnsServer}) {
        if (s != nullptr) {
          EXPECT_EQ(s->acceptedAfterStop(), 0);
        }
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(r->SOCKS);
    EXPECT_EQ(r->Transparent, c.transparent);
    EXPECT_EQ(r->SOCKSAddr, socks);
    EXPECT_EQ(r->TransAddr, trans);
    EXPECT_EQ(r->DNSAddr, dns);
    EXPECT_EQ(r->Coverage, c.transparent ? "tcp-and-dns-redirected" : "socks-fail-closed");
    EXPECT_EQ(r->HonestLimits, c.transparent ? kFourLimits : fiveLimits());
    // Every given port is probed, whatever the other one gave.
    for (ScriptedServer* s : {transServer, dnsServer}) {
      if (s != nullptr) {
        EXPECT_EQ(s->acceptedAfterStop(), 1);
      }
    }
  }
}

TEST(Inspect, UnansweredPortsCountAsClosed) {
  ScriptedServer socks(socksNoAuth());
  ScriptedServer dns(plainListener());
  tortest::FullListener trans;
  ASSERT_TRUE(socks.ok() && dns.ok() && trans.ok());
  auto r = tor::Inspect(base::Context::Background(), socks.addr(), trans.addr(), dns.addr());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(r->Transparent);
  EXPECT_EQ(r->Coverage, "socks-fail-closed");
  EXPECT_EQ(dns.acceptedAfterStop(), 1);
}

TEST(Inspect, EmptySOCKSAddressMeansTheUsualTorPort) {
  ScriptedServer server(socksNoAuth(), 9050);
  if (!server.ok()) GTEST_SKIP() << "127.0.0.1:9050 is in use on this machine";
  auto r = tor::Inspect(base::Context::Background(), "", "", "");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->SOCKSAddr, "127.0.0.1:9050");
  EXPECT_FALSE(r->Transparent);
  EXPECT_EQ(server.acceptedAfterStop(), 1);
  EXPECT_EQ(server.firstReceived(), kGreeting);
}

TEST(Inspect, CancelledBeforehandContactsNothing) {
  ScriptedServer server(socksNoAuth());
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto r = tor::Inspect(ctx, server.addr(), "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "tor socks is not reachable: dial tcp " + server.addr() + ": context canceled");
  EXPECT_EQ(server.acceptedAfterStop(), 0);
}

TEST(Inspect, CancelEndsAWaitingProbe) {
  // The server never answers, so only the cancellation can end the wait
  // well before the 2-second deadline.
  ScriptedServer server(Script{});
  ASSERT_TRUE(server.ok());
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = tor::Inspect(ctx, server.addr(), "", "");
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "tor socks refused no-auth");
  EXPECT_LT(took, 1800ms);
}

TEST(TorInspector, ProbesTheFixedTransparentAndDNSAddresses) {
  ScriptedServer server(socksNoAuth());
  ASSERT_TRUE(server.ok());
  cmd::torInspector inspector(server.addr());
  auto r = inspector.Inspect(base::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->SOCKSAddr, server.addr());
  EXPECT_EQ(r->TransAddr, "127.0.0.1:9040");
  EXPECT_EQ(r->DNSAddr, "127.0.0.1:5353");

  cmd::torInspector broken(tortest::closedAddr());
  auto e = broken.Inspect(base::Context::Background());
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().text.starts_with("tor socks is not reachable: ")) << e.error().text;
}

}  // namespace
