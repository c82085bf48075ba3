/*
 * Checks the applier of VPN mode, Tor mode, the kill switch and lockdown by the exact commands it
 * gives to netsh, route and reg. Builder functions make the expected logs, one record per command
 * with its arguments parted by '|'. Harness runs the applier on fake tools and an engine double
 * that notes its events in the same log, so the order of both can be compared. For lockdown,
 * Firewall replays the log into a model of policies, rules and registry values, and
 * LockdownMachine gives that model back as the tools' answers; settle() must come between two
 * changes to keep them in step.
 */
#include "sys/windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/controller.h"
#include "fakes.h"
#include "policy/lockdown.h"
#include "sys/service_key.h"

#ifndef _WIN32
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

const std::string kSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
const std::string kRouteTable =
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

// The left side is taken by value, so a chain such as clearCmds() + kStart + irvoRun() grows a
// copy and leaves constants like kStart as they are. A bare braced list cannot be an operand,
// hence the Log{...} around single records.
Log operator+(Log a, const Log& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Turns a log record into the command line by which the fake tools look up a failure or an output.
// They compare the whole line, joined by blanks, so a command registered with one argument missing
// or changed would simply not match.
std::string joined(const std::string& record) {
  std::string s = record;
  std::replace(s.begin(), s.end(), '|', ' ');
  return s;
}

const std::string kServiceKey = R"(HKLM\SOFTWARE\Calvestra\IRVO Desktop)";

// Without a tunnel of its own Clear reads which exit a killed process
// routed, and deletes that route.
Log clearCmds(const std::string& endpoint = "", const std::string& recorded = "") {
  Log v;
  if (endpoint.empty()) v.push_back("reg|query|" + kServiceKey + "|/v|ExitHostRoute");
  if (!endpoint.empty() || !recorded.empty()) v.push_back("route|delete|" + (endpoint.empty() ? recorded : endpoint));
  // The record goes after the route it names, so that a process killed between the two still
  // leaves the next Clear something to find the route by.
  v.push_back("reg|delete|" + kServiceKey + "|/v|ExitHostRoute|/f");
  v.push_back("netsh|interface|ipv4|delete|route|prefix=0.0.0.0/1|interface=IRVO|store=active");
  v.push_back("netsh|interface|ipv4|delete|route|prefix=128.0.0.0/1|interface=IRVO|store=active");
  v.push_back("netsh|advfirewall|firewall|delete|rule|name=IRVO VPN no IPv6");
  v.push_back("netsh|advfirewall|firewall|delete|rule|name=IRVO VPN no DNS");
  // Both generations of names are deleted, because a renewal may have left the blocks under either
  // the plain names or those with " #2".
  v.push_back("netsh|advfirewall|firewall|delete|rule|name=IRVO VPN no IPv6 #2");
  v.push_back("netsh|advfirewall|firewall|delete|rule|name=IRVO VPN no DNS #2");
  v.push_back("reg|add|" + kSettings + "|/v|ProxyEnable|/t|REG_DWORD|/d|0|/f");
  return v;
}

// Starts at ::2 so that :: and the loopback address ::1 stay outside the block; the end is the
// highest IPv6 address.
const std::string kAllIPv6 = "::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

const std::string kDNSButTheTunnels = "0.0.0.0-10.64.0.0,10.64.0.2-126.255.255.255,128.0.0.0-255.255.255.255";

// VPN mode's blocks of IPv6 and of port 53 outside the tunnel, under one
// generation's names (mark: "" or " #2"), and the deletes of the other's.
Log vpnBlockAdds(const std::string& dns4 = kDNSButTheTunnels, const std::string& all6 = kAllIPv6,
                 const std::string& mark = "") {
  // IPv6 is blocked in both directions, port 53 outwards for UDP and TCP. The rules share a name
  // in pairs, so the two deletes of vpnBlockDeletes undo these four adds.
  const std::string add = "netsh|advfirewall|firewall|add|rule|";
  return {add + "name=IRVO VPN no IPv6" + mark + "|dir=out|action=block|remoteip=" + all6,
          add + "name=IRVO VPN no IPv6" + mark + "|dir=in|action=block|remoteip=" + all6,
          add + "name=IRVO VPN no DNS" + mark + "|dir=out|action=block|protocol=UDP|remoteport=53|remoteip=" + dns4,
          add + "name=IRVO VPN no DNS" + mark + "|dir=out|action=block|protocol=TCP|remoteport=53|remoteip=" + dns4};
}
Log vpnBlockDeletes(const std::string& mark) {
  return {"netsh|advfirewall|firewall|delete|rule|name=IRVO VPN no IPv6" + mark,
          "netsh|advfirewall|firewall|delete|rule|name=IRVO VPN no DNS" + mark};
}
// A new tunnel's: the plain names, with nothing of its own to delete.
Log vpnBlockCmds(const std::string& all6 = kAllIPv6) { return vpnBlockAdds(kDNSButTheTunnels, all6); }

// The delete runs before the add of the same name. A firewall add does not replace a rule of that
// name but puts a second one beside it, so without the delete a repeated run would pile up
// duplicates.
struct Rule {
  std::string del;
  std::string add;
};

// The twenty rules, resolver first, then protocol, then port.
std::vector<Rule> rules() {
  std::vector<Rule> out;
  for (const char* r : {"8.8.8.8", "8.8.4.4", "1.1.1.1", "1.0.0.1", "9.9.9.9"}) {
    for (const char* p : {"UDP", "TCP"}) {
      for (const char* n : {"53", "853"}) {
        std::string name = std::string("name=IRVO block ") + p + "/" + n + " " + r;
        out.push_back({"netsh|advfirewall|firewall|delete|rule|" + name,
                       "netsh|advfirewall|firewall|add|rule|" + name + "|dir=out|action=block|protocol=" + p +
                           "|remoteip=" + r + "|remoteport=" + n});
      }
    }
  }
  return out;
}

// The mark that the set is being replaced, set before its first rule and
// taken away after its last.
const std::string kMarkDNSBlocks = "reg|add|" + kServiceKey + "|/v|DNSBlocksReplacing|/d|1|/f";
const std::string kUnmarkDNSBlocks = "reg|delete|" + kServiceKey + "|/v|DNSBlocksReplacing|/f";

// The rule commands up to and including rule `count` (1-based); the mark
// goes only when all twenty went in.
Log ruleCmds(std::size_t count = 20, bool finished = true) {
  // A full run has 42 records: the mark, twenty pairs of delete and add, and the unmark. With
  // count 5 and finished false it has eleven, the mark and five pairs.
  Log v{kMarkDNSBlocks};
  auto all = rules();
  for (std::size_t i = 0; i < count; ++i) {
    v.push_back(all[i].del);
    v.push_back(all[i].add);
  }
  // The flag finished is needed for a failure at the twentieth rule: all the pairs were tried
  // then, so the count alone would look like success, but the mark has to stay.
  if (finished && count == all.size()) v.push_back(kUnmarkDNSBlocks);
  return v;
}

// The commands of a successful ApplyIrvo after its Clear, up to the rules.
Log irvoCmds(const std::string& e = "203.0.113.7", const std::string& a = "10.64.12.34",
             const std::string& d = "10.64.0.1") {
  // The two /1 routes together cover all of IPv4 and win over the default route because they are
  // more specific, without replacing it. The route to the exit is more specific still, so the
  // tunnel's own packets keep going to the real gateway. Its registry record is written before the
  // route is added, so a kill between the two leaves no unrecorded route.
  return {
      "netsh|interface|ipv4|set|address|name=IRVO|source=static|addr=" + a + "|mask=255.255.255.255|store=active",
      "netsh|interface|ipv4|set|dnsservers|name=IRVO|source=static|addr=" + d + "|validate=no",
      "reg|add|" + kServiceKey + "|/v|ExitHostRoute|/d|" + e + "|/f",
      "route|add|" + e + "|mask|255.255.255.255|192.168.1.1|if|12",
      "netsh|interface|ipv4|add|route|prefix=0.0.0.0/1|interface=IRVO|metric=1|store=active",
      "netsh|interface|ipv4|add|route|prefix=128.0.0.0/1|interface=IRVO|metric=1|store=active",
  };
}

// The same, preceded by the removal of a host route that a killed process may
// have left (its failure is ignored).
Log irvoRun(const std::string& e = "203.0.113.7") { return Log{"route|delete|" + e} + irvoCmds(e); }

// P stands for the port of the local proxy, which Harness::log() writes in place of the real
// number. A comparison with the raw tools.log() would need that number.
Log torCmds(const std::string& server = "http=127.0.0.1:P;https=127.0.0.1:P;socks=127.0.0.1:9050") {
  return {"reg|add|" + kSettings + "|/v|ProxyEnable|/t|REG_DWORD|/d|1|/f",
          "reg|add|" + kSettings + "|/v|ProxyServer|/d|" + server + "|/f"};
}

// The engine starts before the route table is read, so a failure to read the table has to close
// the engine again. STARTTUN comes from the engine double, not from a tool, and is absent when the
// real engine runs.
const Log kStart = {"STARTTUN", "route|print|-4"};

// The bytes count up from first, so each key can be told by its start: bytes(51) begins 33 34 35
// in hex and bytes(77) begins 4d 4e 4f, which the renewal test looks for in the device's
// configuration text.
base::SharedBytes bytes(std::uint8_t first, std::size_t n = 32) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return base::SharedBytes(b);
}

// This grant's address, first DNS server and endpoint are repeated in the defaults of irvoCmds, in
// kDNSButTheTunnels and in tunnelOpening(); a change here has to be made there too.
wgconfig::Config config() {
  wgconfig::Config cfg;
  cfg.PrivateKey = bytes(1);
  cfg.PublicKey = bytes(100);
  cfg.Address = *base::IPPrefix::parse("10.64.12.34/32");
  cfg.DNS = {*base::IPAddr::parse("10.64.0.1"), *base::IPAddr::parse("10.64.0.2"), *base::IPAddr::parse("10.64.0.3")};
  cfg.MTU = 1380;
  cfg.PeerPublic = bytes(200);
  cfg.Endpoint = {*base::IPAddr::parse("203.0.113.7"), 443};
  cfg.AllowedIPs = {*base::IPPrefix::parse("0.0.0.0/0"), *base::IPPrefix::parse("::/0")};
  cfg.Keepalive = 25;
  return cfg;
}

// Coverage and HonestLimits end up in the status detail. FakeInspector asks for transparent =
// false, which gives the "socks-fail-closed. UDP is not carried" that the lockdown walk expects at
// the start of its Tor text.
tor::Availability torAvailability(std::string socks = "127.0.0.1:9050", bool transparent = true) {
  tor::Availability a;
  a.SOCKS = true;
  a.Transparent = transparent;
  a.SOCKSAddr = std::move(socks);
  a.Coverage = transparent ? "tcp-and-dns-redirected" : "socks-fail-closed";
  a.HonestLimits = {"UDP is not carried"};
  return a;
}

// What a test sees of the device's reconfiguration.
struct Configured {
  // Receives each text handed to the device, a refused one included, because the double stores it
  // before it looks at fail.
  std::vector<std::string> texts;
  std::optional<std::string> fail;
};

// A WireGuard device that notes its closing and reconfiguration in the
// command log.
class DeviceDouble : public tunnel::Backend {
 public:
  // The three pointers are borrowed from the Harness. The device itself belongs to the engine
  // inside the applier, so the Harness members have to outlive the applier.
  DeviceDouble(systest::FakeTools* tools, int* closes, Configured* configured)
      : tools_(tools), closes_(closes), configured_(configured) {}
  base::Result<void> Down() override { return {}; }
  void Close() override {
    // The counter tells how often the device was closed, the note where the closing falls among
    // the commands.
    ++*closes_;
    tools_->note("CLOSE");
  }
  base::Result<int> ListenPort() const override { return 51820; }
  base::Result<void> Configure(std::string_view text) override {
    // Noted before the failure is decided, so that a refused reconfiguration still shows in the
    // log.
    tools_->note("CONFIGURE");
    configured_->texts.emplace_back(text);
    if (configured_->fail) return base::fail(*configured_->fail);
    return {};
  }

 private:
  systest::FakeTools* tools_;
  int* closes_;
  Configured* configured_;
};

struct StartCall {
  std::string name;
  int mtu = 0;
  std::vector<std::uint8_t> key;
  // Starts at -1 so that the expected 0, a port left to the system, can only come from the call.
  int listenPort = -1;
  std::vector<wgconfig::Peer> peers;
};

// The interfaces of the machine in the tests' route tables, by address.
std::uint32_t indexOf(std::string_view address) {
  // An address that is not listed gives 0, which stands for an unknown index. The route add is
  // then expected without its "if" part, as in the FollowGateway case with 192.168.1.99.
  const std::map<std::string_view, std::uint32_t> known = {
      {"192.168.1.23", 12}, {"10.20.0.5", 7}, {"192.168.1.77", 9}};
  auto it = known.find(address);
  return it == known.end() ? 0 : it->second;
}

// The fakes on PATH, the engine starter double and the applier under test.
struct Harness {
  systest::FakeTools tools;
  int closes = 0;
  Configured configured;
  std::vector<StartCall> starts;
  std::optional<std::string> startFail;
  bool elevated = true;
  base::Context ctx = base::Context::Background();
  // Declared after the tools and counters, so it is destroyed before them: an engine still open at
  // the end can note its closing while they exist.
  std::unique_ptr<sys::Windows> owned;
  // Stays usable after a test has moved owned into a controller, since the applier itself does not
  // move. From then on it is good only as long as that controller lives.
  sys::Windows* win;

  // With no starter given, the engine is a recording double.
  explicit Harness(sys::StartTUNFunc start = {}, sys::LockdownSettings lockdown = {}) {
    tools.setRoutePrint(kRouteTable);
    // The test for elevation reads the member at the time of each call, so a test can change
    // h.elevated after construction. The lambdas hold this, which is why a Harness must stay where
    // it was built.
    owned = std::make_unique<sys::Windows>(start ? std::move(start) : starter(), [this] { return elevated; },
                                           std::move(lockdown), [](std::string_view a) { return indexOf(a); });
    win = owned.get();
  }

  sys::StartTUNFunc starter() {
    return [this](const std::string& name, int mtu, const base::SharedBytes& key, int port,
                  const std::vector<wgconfig::Peer>& peers) -> base::Result<std::unique_ptr<tunnel::Engine>> {
      // The note and the record of the call come before startFail is looked at, so a start that
      // fails still leaves STARTTUN in the log.
      tools.note("STARTTUN");
      starts.push_back({name, mtu, std::vector<std::uint8_t>(key.bytes().begin(), key.bytes().end()), port, peers});
      if (startFail) return base::fail(*startFail);
      return std::make_unique<tunnel::Engine>(std::make_unique<DeviceDouble>(&tools, &closes, &configured), name);
    };
  }

  // The commands so far, with the port of Tor mode's local proxy (chosen by
  // the system, the same in both entries) read as P.
  Log log() const {
    // The \1 demands the same port in the http and the https entry. If they differed, the line
    // would be left as it is and the comparison with P would fail.
    static const std::regex kProxyPort(R"(http=127\.0\.0\.1:(\d+);https=127\.0\.0\.1:\1;)");
    Log out = tools.log();
    for (auto& line : out) line = std::regex_replace(line, kProxyPort, "http=127.0.0.1:P;https=127.0.0.1:P;");
    return out;
  }

  // Brings VPN mode up and forgets the commands that took.
  void irvoUp() {
    // A failed ASSERT ends only this helper, before the log is cleared; the test that called it
    // goes on and is marked as failed.
    auto r = win->ApplyIrvo(ctx, config());
    ASSERT_TRUE(r.has_value()) << r.error().text;
    tools.clearLog();
  }
};

TEST(ApplyIrvo, RunsItsCommandsInOrder) {
  Harness h;
  auto cfg = config();
  auto got = h.win->ApplyIrvo(h.ctx, cfg);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->Backend, "irvo-wireguard-wintun");
  EXPECT_EQ(got->Enforcement, "route-and-dns-block");
  // With nothing held from before, the first Clear asks the registry for a recorded exit. The IRVO
  // VPN blocks come last, after the twenty resolver rules and their unmark, and carry the plain
  // names.
  EXPECT_EQ(h.log(), clearCmds() + kStart + irvoRun() + ruleCmds() + vpnBlockCmds());
  ASSERT_NE(h.win->engine, nullptr);
  EXPECT_EQ(h.win->endpoint, "203.0.113.7");
  EXPECT_EQ(h.closes, 0);

  ASSERT_EQ(h.starts.size(), 1u);
  const auto& s = h.starts[0];
  EXPECT_EQ(s.name, "IRVO");
  EXPECT_EQ(s.mtu, 1380);
  EXPECT_EQ(s.key, std::vector<std::uint8_t>(cfg.PrivateKey.bytes().begin(), cfg.PrivateKey.bytes().end()));
  EXPECT_EQ(s.listenPort, 0);
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].Endpoint, "203.0.113.7:443");
  // StartCall copies the private key's bytes, so that one is compared by value above. The peer's
  // key is kept as it was passed, and here it must be the grant's own storage.
  EXPECT_TRUE(s.peers[0].PublicKey.sharesWith(cfg.PeerPublic));
  EXPECT_EQ(s.peers[0].AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(s.peers[0].Keepalive, 25);
}

TEST(ApplyIrvo, EndpointAndAddressForms) {
  struct Case {
    const char* name;
    const char* endpoint;
    std::uint16_t port;
    const char* dns;
    const char* address;
    std::string peerEndpoint;
    std::string e;
    std::string all6 = kAllIPv6;  // what the IPv6 block covers
  };
  const std::vector<Case> cases = {
      {"IPv6 endpoint in brackets, and let through the IPv6 block", "2001:db8::7", 51820, "", "10.64.12.34/32",
       "[2001:db8::7]:51820", "2001:db8::7", "::2-2001:db8::6,2001:db8::8-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"name looked up, port kept", "0.0.0.0", 0, "localhost", "10.64.12.34/32", "127.0.0.1:0", "127.0.0.1"},
      {"any prefix length", "203.0.113.7", 443, "", "10.64.12.34/16", "203.0.113.7:443", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto cfg = config();
    cfg.Endpoint = {*base::IPAddr::parse(c.endpoint), c.port};
    cfg.EndpointDNS = c.dns;
    cfg.Address = *base::IPPrefix::parse(c.address);
    auto got = h.win->ApplyIrvo(h.ctx, cfg);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    ASSERT_EQ(h.starts.size(), 1u) << c.name;
    EXPECT_EQ(h.starts[0].peers.at(0).Endpoint, c.peerEndpoint) << c.name;
    EXPECT_EQ(h.win->endpoint, c.e) << c.name;
    EXPECT_EQ(h.log(), clearCmds() + kStart + irvoRun(c.e) + ruleCmds() + vpnBlockCmds(c.all6)) << c.name;
  }
}

TEST(ApplyIrvo, FailureAtEveryCommandClears) {
  const std::string e = "203.0.113.7";
  // Lists just the commands whose failure must stop the run: six for interface and routes, the
  // mark, twenty rule adds and four block adds, 31 in all. The deletes and the unmark are left
  // out, as a rule that was not there to delete is no failure.
  Log steps = irvoCmds(e);
  steps.push_back(kMarkDNSBlocks);
  for (const auto& r : rules()) steps.push_back(r.add);
  for (const auto& b : vpnBlockAdds()) steps.push_back(b);
  ASSERT_EQ(steps.size(), 31u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Harness h;
    // The last step fails without a word: the platform's error then.
    bool silent = i + 1 == steps.size();
    if (silent) {
      h.tools.failSilentlyOn(joined(steps[i]));
    } else {
      // The blanks and the tab around the message must be gone from the error text.
      h.tools.failOn(joined(steps[i]), "  step " + std::to_string(i + 1) + " failed \t");
    }
    auto got = h.win->ApplyIrvo(h.ctx, config());
    ASSERT_FALSE(got.has_value()) << i;
    EXPECT_EQ(got.error().text, silent ? "exit status 1" : "step " + std::to_string(i + 1) + " failed") << i;

    Log want = clearCmds() + kStart + Log{"route|delete|" + e};
    Log cmds = irvoCmds(e);
    // With six interface and route commands these are 7 and 27. So k = 6 is the mark, k = 7 to 26
    // are the rules, each with its delete before it, and k = 27 is the first IRVO VPN block, which
    // the unmark precedes.
    const std::size_t rulesFrom = cmds.size() + 1, blocksFrom = rulesFrom + rules().size();
    for (std::size_t k = 0; k <= i; ++k) {
      if (k < cmds.size()) {
        want.push_back(cmds[k]);
      } else if (k < rulesFrom) {
        want.push_back(kMarkDNSBlocks);
      } else if (k < blocksFrom) {
        want = want + Log{rules()[k - rulesFrom].del, rules()[k - rulesFrom].add};
      } else {
        if (k == blocksFrom) want.push_back(kUnmarkDNSBlocks);
        want.push_back(vpnBlockAdds()[k - blocksFrom]);
      }
    }
    // The exit is already held when the first command runs. Even for i = 0, before any host route
    // was added, the closing Clear therefore deletes the route by its address and does not query
    // the registry.
    want = want + Log{"CLOSE"} + clearCmds(e);
    EXPECT_EQ(h.log(), want) << i;
    EXPECT_EQ(h.win->engine, nullptr) << i;
    EXPECT_EQ(h.win->endpoint, "") << i;
    EXPECT_EQ(h.closes, 1) << i;
  }
}

TEST(ApplyIrvo, FailuresBeforeTheCommands) {
  struct Case {
    const char* name;
    std::function<void(Harness&, wgconfig::Config&)> arrange;
    std::string want;
    Log log;
  };
  // For failures after the engine's start but before the exit is held: the engine closes first,
  // and Clear then has to ask the registry, hence clearCmds() without an address.
  const Log clearThenClose = Log{"CLOSE"} + clearCmds();
  // The exit is resolved after the first Clear but before the engine starts, so the first two
  // cases show neither STARTTUN nor CLOSE. When the start itself fails there is no engine to close
  // and no second Clear.
  const std::vector<Case> cases = {
      {"endpoint missing",
       [](Harness&, wgconfig::Config& c) { c.Endpoint.addr = *base::IPAddr::parse("0.0.0.0"); },
       "exit endpoint is missing", clearCmds()},
      {"lookup finds no IPv4 address",
       [](Harness&, wgconfig::Config& c) {
         c.Endpoint.addr = *base::IPAddr::parse("0.0.0.0");
         c.EndpointDNS = "::1";
       },
       "exit DNS lookup failed", clearCmds()},
      {"engine does not start", [](Harness& h, wgconfig::Config&) { h.startFail = "wintun: adapter not created"; },
       "wintun: adapter not created", clearCmds() + Log{"STARTTUN"}},
      {"route table unreadable",
       [](Harness& h, wgconfig::Config&) { h.tools.failOn("route print -4", "route: access denied"); },
       "could not read the IPv4 route table", clearCmds() + kStart + clearThenClose},
      {"no default gateway",
       [](Harness& h, wgconfig::Config&) { h.tools.setRoutePrint("0.0.0.0 0.0.0.0 On-link 10.0.0.1 5\r\n"); },
       "no IPv4 default gateway", clearCmds() + kStart + clearThenClose},
      {"ended scope",
       [](Harness& h, wgconfig::Config&) {
         // Replaces the context that the test passes on. With it ended, route print is not started
         // at all and does not appear in the log, while the Clear commands before and after still
         // run.
         auto scope = base::Context::WithCancel(h.ctx);
         scope.cancel();
         h.ctx = scope.ctx;
       },
       "could not read the IPv4 route table", clearCmds() + Log{"STARTTUN"} + clearThenClose},
  };
  for (const auto& c : cases) {
    Harness h;
    auto cfg = config();
    c.arrange(h, cfg);
    auto got = h.win->ApplyIrvo(h.ctx, cfg);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, c.want) << c.name;
    EXPECT_EQ(h.log(), c.log) << c.name;
    EXPECT_EQ(h.win->engine, nullptr) << c.name;
    EXPECT_EQ(h.win->endpoint, "") << c.name;
  }
}

TEST(ApplyIrvo, CancelledWhileACommandRuns) {
  Harness h;
  // The fifth command of irvoCmds(). The fake tool records a call before it looks for a failure to
  // play, so the command is in the log while the tool still sleeps, and the canceller can wait for
  // it there.
  const std::string hanging = "netsh|interface|ipv4|add|route|prefix=0.0.0.0/1|interface=IRVO|metric=1|store=active";
  h.tools.failOn(joined(hanging), "HANG");
  auto scope = base::Context::WithCancel(h.ctx);
  std::thread canceller([&, cancel = scope.cancel] {
    // The limit keeps the canceller from polling for ever if the command is not reached; the
    // cancel then happens anyway and the join below returns.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto log = h.log();
      if (std::find(log.begin(), log.end(), hanging) != log.end()) break;
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  auto got = h.win->ApplyIrvo(scope.ctx, config());
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "context canceled");
  Log cmds = irvoCmds();
  // The first five commands ran, the hanging one included, and the second /1 route was not
  // started. The cancelled scope does not stop the clean-up: the engine closes and the whole Clear
  // runs.
  EXPECT_EQ(h.log(), clearCmds() + kStart + Log{"route|delete|203.0.113.7"} + Log(cmds.begin(), cmds.begin() + 5) + Log{"CLOSE"} +
                               clearCmds("203.0.113.7"));
}

TEST(ApplyIrvo, AgainWhileUpReplacesTheTunnel) {
  Harness h;
  h.irvoUp();
  auto got = h.win->ApplyIrvo(h.ctx, config());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // A second apply is a full one: the running engine closes, Clear deletes the route of the exit
  // it knows, and everything is put in again. The close count of 1 below is the old engine; the
  // new one stays open.
  EXPECT_EQ(h.log(), Log{"CLOSE"} + clearCmds("203.0.113.7") + kStart + irvoRun() + ruleCmds() + vpnBlockCmds());
  EXPECT_EQ(h.closes, 1);
  EXPECT_NE(h.win->engine, nullptr);
}

TEST(RenewIrvo, ChangesOnlyWhatDiffers) {
  const std::string k = "203.0.113.7";
  struct Case {
    const char* name;
    std::function<void(wgconfig::Config&)> change;
    Log commands;  // after the device took the new grant
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"new keys only", [](wgconfig::Config&) {}, {}, k},
      {"another address",
       [](wgconfig::Config& c) { c.Address = *base::IPPrefix::parse("10.64.12.99/32"); },
       {"netsh|interface|ipv4|set|address|name=IRVO|source=static|addr=10.64.12.99|mask=255.255.255.255|store=active"},
       k},
      {"another DNS server: the on-link split routes stay, the DNS block lets the new one through",
       [](wgconfig::Config& c) { c.DNS = {*base::IPAddr::parse("10.64.0.9")}; },
       Log{"netsh|interface|ipv4|set|dnsservers|name=IRVO|source=static|addr=10.64.0.9|validate=no"} +
           vpnBlockAdds("0.0.0.0-10.64.0.8,10.64.0.10-126.255.255.255,128.0.0.0-255.255.255.255", kAllIPv6, " #2") +
           vpnBlockDeletes(""),
       k},
      {"another exit: its host route replaces the old one",
       [](wgconfig::Config& c) { c.Endpoint = {*base::IPAddr::parse("203.0.113.9"), 51820}; },
       {"route|delete|" + k, "route|delete|203.0.113.9", "reg|add|" + kServiceKey + "|/v|ExitHostRoute|/d|203.0.113.9|/f",
        "route|add|203.0.113.9|mask|255.255.255.255|192.168.1.1|if|12"},
       "203.0.113.9"},
      {"an IPv6 exit: the IPv6 block lets it through",
       [](wgconfig::Config& c) { c.Endpoint = {*base::IPAddr::parse("2001:db8::9"), 51820}; },
       Log{"route|delete|" + k, "route|delete|2001:db8::9", "reg|add|" + kServiceKey + "|/v|ExitHostRoute|/d|2001:db8::9|/f",
           "route|add|2001:db8::9|mask|255.255.255.255|192.168.1.1|if|12"} +
           vpnBlockAdds(kDNSButTheTunnels, "::2-2001:db8::8,2001:db8::a-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                        " #2") +
           vpnBlockDeletes(""),
       "2001:db8::9"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.irvoUp();
    auto cfg = config();
    cfg.PrivateKey = bytes(51);
    cfg.PeerPublic = bytes(77);
    c.change(cfg);
    auto r = h.win->RenewIrvo(h.ctx, cfg);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
    EXPECT_EQ(h.log(), Log{"CONFIGURE"} + c.commands) << c.name;
    EXPECT_EQ(h.win->endpoint, c.endpoint) << c.name;
    EXPECT_NE(h.win->engine, nullptr) << c.name;
    ASSERT_EQ(h.configured.texts.size(), 1u) << c.name;
    // The old peer goes in the same change that brings the new one.
    const std::string& text = h.configured.texts[0];
    // rfind with position 0 tests for a prefix: the text must begin by dropping the old peers,
    // followed directly by the new private key, whose bytes from 51 on read 333435 in hex.
    EXPECT_EQ(text.rfind("replace_peers=true\nprivate_key=333435", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find("public_key=4d4e4f"), std::string::npos) << c.name;
    const bool v6 = c.endpoint.find(':') != std::string::npos;
    EXPECT_NE(text.find("endpoint=" + (v6 ? "[" + c.endpoint + "]" : c.endpoint) + ":"), std::string::npos) << c.name;
    EXPECT_NE(text.find("allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"), std::string::npos) << c.name;
  }
}

// Run without the controller's lock: only the grant changes, and no tool runs.
TEST(ReadyGrant, LooksUpTheExitsNameAndTouchesNothingElse) {
  Harness h;
  auto cfg = config();
  cfg.Endpoint = {*base::IPAddr::parse("0.0.0.0"), 51820};
  cfg.EndpointDNS = "localhost";
  ASSERT_TRUE(h.win->ReadyGrant(h.ctx, cfg).has_value());
  EXPECT_EQ(cfg.Endpoint.addr.toString(), "127.0.0.1");
  EXPECT_EQ(cfg.Endpoint.port, 51820);
  EXPECT_EQ(cfg.EndpointDNS, "");
  auto literal = config();
  ASSERT_TRUE(h.win->ReadyGrant(h.ctx, literal).has_value());
  EXPECT_EQ(literal.Endpoint.addr.toString(), "203.0.113.7");
  auto none = config();
  none.Endpoint = {*base::IPAddr::parse("0.0.0.0"), 51820};
  auto r = h.win->ReadyGrant(h.ctx, none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "exit endpoint is missing");
  EXPECT_TRUE(h.log().empty());
  EXPECT_EQ(h.win->engine, nullptr);
}

TEST(RenewIrvo, FailuresKeepTheOldGrantOrClear) {
  {
    Harness h;
    auto r = h.win->RenewIrvo(h.ctx, config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "tunnel is not up");
    EXPECT_TRUE(h.log().empty());
  }
  {
    Harness h;
    h.irvoUp();
    // The double refuses before anything else has been touched, so the old grant can simply go on.
    // Compare the next block, where the device has already accepted the new one.
    h.configured.fail = "wireguard configuration rejected";
    auto r = h.win->RenewIrvo(h.ctx, config());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "wireguard configuration rejected");
    EXPECT_EQ(h.log(), Log{"CONFIGURE"}) << "nothing else changes";
    EXPECT_NE(h.win->engine, nullptr) << "the old grant runs on";
    EXPECT_EQ(h.win->endpoint, "203.0.113.7");
  }
  {
    Harness h;
    h.irvoUp();
    // The device has taken the new keys by the time this command fails, so neither the old grant
    // nor the new one is whole. The expected way out is to close the engine and run a full Clear
    // for the exit held.
    h.tools.failOn("netsh interface ipv4 set address name=IRVO source=static addr=10.64.12.99 mask=255.255.255.255 "
                   "store=active",
                   "address refused");
    auto cfg = config();
    cfg.Address = *base::IPPrefix::parse("10.64.12.99/32");
    auto r = h.win->RenewIrvo(h.ctx, cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "address refused");
    EXPECT_EQ(h.win->engine, nullptr) << "a half-changed tunnel does not stay";
    EXPECT_FALSE(h.win->Activity().has_value());
    const Log want = Log{"CONFIGURE",
                         "netsh|interface|ipv4|set|address|name=IRVO|source=static|addr=10.64.12.99|"
                         "mask=255.255.255.255|store=active",
                         "CLOSE"} +
                     clearCmds("203.0.113.7");
    EXPECT_EQ(h.log(), want);
  }
}

// A route table with one default route and, when hostVia is given, the
// exit's host route through it.
std::string routeTable(const std::string& gateway, const std::string& iface, const std::string& hostVia) {
  std::string t = "Active Routes:\r\n"
                  "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
                  "          0.0.0.0          0.0.0.0      " + gateway + "    " + iface + "     25\r\n";
  if (!hostVia.empty()) t += "      203.0.113.7  255.255.255.255      " + hostVia + "    " + iface + "     26\r\n";
  return t + "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n";
}

TEST(FollowGateway, PutsTheHostRouteBackWhenItsWayChanged) {
  {
    Harness h;
    ASSERT_TRUE(h.win->FollowGateway(h.ctx).has_value());
    EXPECT_TRUE(h.log().empty()) << "no tunnel, no look";
  }
  // The commands shared by the cases that put the route back; each case adds its own route add,
  // where gateway and interface index differ.
  const Log readd = {"route|print|-4", "route|delete|203.0.113.7",
                     "reg|add|" + kServiceKey + "|/v|ExitHostRoute|/d|203.0.113.7|/f"};
  struct Case {
    const char* name;
    std::string table;
    Log want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", routeTable("192.168.1.1", "192.168.1.23", "192.168.1.1"), {"route|print|-4"}},
      {"a new gateway", routeTable("10.20.0.1", "10.20.0.5", "192.168.1.1"),
       readd + Log{"route|add|203.0.113.7|mask|255.255.255.255|10.20.0.1|if|7"}},
      {"the same gateway on another adapter, named by its index", routeTable("192.168.1.1", "192.168.1.77", ""),
       readd + Log{"route|add|203.0.113.7|mask|255.255.255.255|192.168.1.1|if|9"}},
      {"the host route has gone", routeTable("192.168.1.1", "192.168.1.23", ""),
       readd + Log{"route|add|203.0.113.7|mask|255.255.255.255|192.168.1.1|if|12"}},
      {"an adapter whose index is unknown: route.exe chooses", routeTable("192.168.1.1", "192.168.1.99", ""),
       readd + Log{"route|add|203.0.113.7|mask|255.255.255.255|192.168.1.1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.irvoUp();
    h.tools.setRoutePrint(c.table);
    ASSERT_TRUE(h.win->FollowGateway(h.ctx).has_value()) << c.name;
    EXPECT_EQ(h.log(), c.want) << c.name;
    // What it found is now the recorded way: a second look changes nothing.
    h.tools.setRoutePrint(routeTable(h.win->gateway, h.win->gatewayInterface, h.win->gateway));
    h.tools.clearLog();
    ASSERT_TRUE(h.win->FollowGateway(h.ctx).has_value()) << c.name;
    EXPECT_EQ(h.log(), Log{"route|print|-4"}) << c.name;
  }
  // A table that cannot be read changes nothing; the next look tries again.
  Harness h;
  h.irvoUp();
  h.tools.failOn("route print -4", "route: access denied");
  EXPECT_FALSE(h.win->FollowGateway(h.ctx).has_value());
  EXPECT_EQ(h.log(), Log{"route|print|-4"});
  EXPECT_NE(h.win->engine, nullptr);
}

TEST(NotElevated, EachOperationRefusesAndStartsNothing) {
  Harness h;
  // VPN mode comes up while elevated, and the right is taken away afterwards. That way the
  // refusals can be seen to leave a running tunnel alone, not just to start nothing.
  h.irvoUp();
  h.elevated = false;
  auto irvo = h.win->ApplyIrvo(h.ctx, config());
  ASSERT_FALSE(irvo.has_value());
  EXPECT_EQ(irvo.error().text, "IRVO VPN needs an elevated process for Wintun and routes");
  auto torMode = h.win->ApplyTor(h.ctx, torAvailability());
  ASSERT_FALSE(torMode.has_value());
  EXPECT_EQ(torMode.error().text, "Tor mode needs an elevated process");
  auto kill = h.win->Blackhole(h.ctx, "reason");
  ASSERT_FALSE(kill.has_value());
  EXPECT_EQ(kill.error().text, "kill switch needs an elevated process");

  EXPECT_EQ(h.log(), Log{});
  EXPECT_EQ(h.starts.size(), 1u) << "only the first ApplyIrvo started an engine";
  EXPECT_NE(h.win->engine, nullptr) << "the running engine keeps running";
  EXPECT_EQ(h.closes, 0);
  EXPECT_EQ(h.win->endpoint, "203.0.113.7");

  // Clear makes no elevation test.
  ASSERT_TRUE(h.win->Clear(h.ctx).has_value());
  EXPECT_EQ(h.log(), Log{"CLOSE"} + clearCmds("203.0.113.7"));
}

TEST(Clear, RunsItsCommandsWhateverHappens) {
  struct Case {
    const char* name;
    bool afterIrvo;
    bool afterBlackhole;
    bool endedScope;
    bool allFail;
    Log log;
  };
  const std::vector<Case> cases = {
      {"fresh applier", false, false, false, false, clearCmds()},
      {"fresh applier, every command fails", false, false, false, true, clearCmds()},
      {"after VPN mode: engine first, then the host route", true, false, false, false,
       Log{"CLOSE"} + clearCmds("203.0.113.7")},
      {"ended scope still runs everything", true, false, true, true, Log{"CLOSE"} + clearCmds("203.0.113.7")},
      {"after the kill switch the host route still goes", true, true, false, false, clearCmds("203.0.113.7")},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.afterIrvo) h.irvoUp();
    // After the kill switch the engine is gone but the exit is still held, so the Clear under test
    // shows no CLOSE and yet deletes the route without a query.
    if (c.afterBlackhole) {
      ASSERT_TRUE(h.win->Blackhole(h.ctx, "").has_value());
      h.tools.clearLog();
    }
    if (c.allFail) {
      for (const auto& cmd : clearCmds("203.0.113.7")) h.tools.failOn(joined(cmd), "not found");
    }
    auto ctx = h.ctx;
    if (c.endedScope) {
      auto scope = base::Context::WithCancel(h.ctx);
      scope.cancel();
      ctx = scope.ctx;
    }
    EXPECT_TRUE(h.win->Clear(ctx).has_value()) << c.name;
    EXPECT_EQ(h.log(), c.log) << c.name;
    EXPECT_EQ(h.win->engine, nullptr) << c.name;
    EXPECT_EQ(h.win->endpoint, "") << c.name;
    // A second Clear right after runs only the three fixed commands.
    h.tools.clearLog();
    EXPECT_TRUE(h.win->Clear(ctx).has_value()) << c.name;
    // The exit was forgotten by the first Clear, so this one asks the registry again instead of
    // deleting a known route.
    EXPECT_EQ(h.log(), clearCmds()) << c.name;
  }
}

TEST(ParseRegString, FindsTheNamedTextValue) {
  const std::string head = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Calvestra\\IRVO Desktop\r\n";
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> data;
  };
  // The name must match as a whole, in any letter case, and the type must be REG_SZ.
  // ExitHostRoute2 is refused though it begins the same, and so is the right name with a
  // REG_DWORD.
  const std::vector<Case> cases = {
      {"the value", head + "    ExitHostRoute    REG_SZ    203.0.113.7\r\n\r\n", "203.0.113.7"},
      {"its name in other letter case", head + "    exithostroute    REG_SZ    203.0.113.7\r\n", "203.0.113.7"},
      {"after another value", head + "    LockdownPolicy    REG_SZ    x\r\n    ExitHostRoute    REG_SZ    y\r\n", "y"},
      {"only another value", head + "    LockdownPolicy    REG_SZ    203.0.113.7\r\n", std::nullopt},
      {"a name that only begins the same", head + "    ExitHostRoute2    REG_SZ    203.0.113.7\r\n", std::nullopt},
      {"not text", head + "    ExitHostRoute    REG_DWORD    0x1\r\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sys::parseRegString(c.output, "ExitHostRoute");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.data) << c.name;
  }
}

// A process killed in VPN mode leaves its host route to the exit, which the
// next one knows only from the record; a damaged record deletes nothing.
TEST(Clear, DeletesTheHostRouteThatAKilledProcessRecorded) {
  auto recordOf = [](const std::string& data) {
    return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Calvestra\\IRVO Desktop\r\n    ExitHostRoute    REG_SZ    " + data +
           "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> output;  // what reg query prints; none: it fails
    std::string deleted;                // the route deleted, if any
  };
  const std::vector<Case> cases = {
      {"an IPv4 exit", recordOf("203.0.113.7"), "203.0.113.7"},
      {"an IPv6 exit", recordOf("2001:db8::9"), "2001:db8::9"},
      {"no record", std::nullopt, ""},
      {"not an address", recordOf("203.0.113.7 mask 0.0.0.0"), ""},
      {"no text value", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Calvestra\\IRVO Desktop\r\n", ""},
  };
  for (const auto& c : cases) {
    Harness h;
    const std::string query = "reg query " + kServiceKey + " /v ExitHostRoute";
    if (c.output) {
      h.tools.setOutput(query, *c.output);
    } else {
      h.tools.failOn(query, "ERROR: The system was unable to find the specified registry key or value.");
    }
    EXPECT_TRUE(h.win->Clear(h.ctx).has_value()) << c.name;
    EXPECT_EQ(h.log(), clearCmds("", c.deleted)) << c.name;
  }
}

// A run killed between a DNS-block rule's delete and its add leaves the mark
// behind, and only then does the next start put the set in again.
TEST(CompleteDNSBlocks, ReplacesTheSetOnlyAfterARunThatWasCutOff) {
  const std::string query = "reg query " + kServiceKey + " /v DNSBlocksReplacing";
  const std::string queried = "reg|query|" + kServiceKey + "|/v|DNSBlocksReplacing";
  struct Case {
    const char* name;
    std::optional<std::string> output;  // what reg query prints; none: it fails
    Log after;                          // the commands after the query
  };
  // In the last case the query succeeds and prints the key's heading without a value. The value
  // itself has to be found; the tool's success alone does not count as the mark.
  const std::vector<Case> cases = {
      {"marked", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Calvestra\\IRVO Desktop\r\n    DNSBlocksReplacing    REG_SZ    1\r\n\r\n",
       ruleCmds()},
      {"no mark", std::nullopt, {}},
      {"no text value", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Calvestra\\IRVO Desktop\r\n", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.output) {
      h.tools.setOutput(query, *c.output);
    } else {
      h.tools.failOn(query, "ERROR: The system was unable to find the specified registry key or value.");
    }
    EXPECT_TRUE(h.win->CompleteDNSBlocks(h.ctx).has_value()) << c.name;
    EXPECT_EQ(h.log(), Log{queried} + c.after) << c.name;
  }
}

TEST(Blackhole, InstallsTheRuleSet) {
  Harness h;
  h.irvoUp();
  // The reason changes neither the commands nor the result: the empty one and the long one lead to
  // the same set of rules.
  for (const char* reason : {"", "IRVO control plane refused the session: timeout"}) {
    auto got = h.win->Blackhole(h.ctx, reason);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->Backend, "none");
    EXPECT_EQ(got->Enforcement, "dns-block-only");
  }
  // The engine goes first; the second call finds the rules in place and
  // replaces them rather than adding a second set.
  EXPECT_EQ(h.log(), Log{"CLOSE"} + ruleCmds() + ruleCmds());
  EXPECT_EQ(h.win->engine, nullptr);
  EXPECT_EQ(h.win->endpoint, "203.0.113.7") << "the host route stays recorded for Clear";
  EXPECT_EQ(h.closes, 1);
}

TEST(Blackhole, RuleFailureStopsTheSet) {
  // Counted from 1: the first rule, one in the middle and the last. For the twentieth, all pairs
  // are in the log, but the unmark is missing, so CompleteDNSBlocks would find the mark at the
  // next start and put the set in again.
  for (std::size_t failing : {1u, 5u, 20u}) {
    Harness h;
    h.irvoUp();
    h.tools.failOn(joined(rules()[failing - 1].add), "The rule could not be added.");
    auto got = h.win->Blackhole(h.ctx, "why");
    ASSERT_FALSE(got.has_value()) << failing;
    EXPECT_EQ(got.error().text, "The rule could not be added.") << failing;
    EXPECT_EQ(h.log(), Log{"CLOSE"} + ruleCmds(failing, false)) << failing;
    EXPECT_EQ(h.win->engine, nullptr) << failing;
    EXPECT_EQ(h.win->endpoint, "203.0.113.7") << failing;
  }
}

TEST(ApplyTor, ProxyAndRules) {
  struct Case {
    std::string socks;
    bool transparent;
    std::string server;
    std::string enforcement;
  };
  // Whether Tor is transparent changes the Enforcement text alone; the commands are the same in
  // the first two cases.
  const std::vector<Case> cases = {
      {"127.0.0.1:9050", true, "socks=127.0.0.1:9050", "system-proxy-socks-and-dns-block"},
      {"127.0.0.1:9050", false, "socks=127.0.0.1:9050", "system-proxy-socks-and-dns-block-not-transparent"},
      {"[::1]:9050", true, "socks=::1:9050", "system-proxy-socks-and-dns-block"},
      {"localhost:9150", true, "socks=localhost:9150", "system-proxy-socks-and-dns-block"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto a = torAvailability(c.socks, c.transparent);
    a.SOCKS = false;  // not read
    auto got = h.win->ApplyTor(h.ctx, a);
    ASSERT_TRUE(got.has_value()) << c.socks << ": " << got.error().text;
    EXPECT_EQ(got->Backend, "local-tor");
    EXPECT_EQ(got->Enforcement, c.enforcement);
    EXPECT_EQ(h.log(), torCmds("http=127.0.0.1:P;https=127.0.0.1:P;" + c.server) + ruleCmds()) << c.socks;
    // The value names the proxy that runs; Tor mode again after Clear
    // writes the same value.
    const std::uint16_t port = h.win->TorProxyPort();
    ASSERT_NE(port, 0) << c.socks;
    // tools.log() is the raw log, with the real port where h.log() would show P. Entry 1 is the
    // ProxyServer command, because nothing was held before and so no Clear precedes the two proxy
    // commands.
    const std::string value = h.tools.log()[1];
    EXPECT_NE(value.find("http=127.0.0.1:" + std::to_string(port) + ";"), std::string::npos);
    ASSERT_TRUE(h.win->Clear(h.ctx));
    h.tools.clearLog();
    ASSERT_TRUE(h.win->ApplyTor(h.ctx, a));
    EXPECT_EQ(h.tools.log()[1], value) << c.socks;
  }
}

TEST(ApplyTor, InvalidSocksAddressChangesNothing) {
  // The local proxy needs the listener as an address (or localhost) and a port.
  for (const char* socks : {"127.0.0.1", "::1:9050", "[::1:9050", "[::1]9050", "a]:1", "", "localhost:",
                            "tor.example:9050", "127.0.0.1:0", "127.0.0.1:65536"}) {
    Harness h;
    // With VPN mode up, a late check of the address would show: Tor mode clears the tunnel before
    // its own commands, so the empty log and the live engine prove that the address is judged
    // first. Among the refused ones are an IPv6 address without brackets, a host name other than
    // localhost, and the ports 0 and 65536, just outside the range.
    h.irvoUp();
    auto got = h.win->ApplyTor(h.ctx, torAvailability(socks));
    ASSERT_FALSE(got.has_value()) << socks;
    EXPECT_EQ(got.error().text, "tor socks address is invalid") << socks;
    EXPECT_EQ(h.log(), Log{}) << socks;
    EXPECT_NE(h.win->engine, nullptr) << socks;
  }
}

TEST(ApplyTor, FailureAtEveryCommandUndoesNothing) {
  // Two proxy commands, the mark and twenty rule adds make 23 steps. As in VPN mode, the rule
  // deletes are not among them, since their failure is ignored.
  Log steps = torCmds();
  steps.push_back(kMarkDNSBlocks);
  for (const auto& r : rules()) steps.push_back(r.add);
  ASSERT_EQ(steps.size(), 23u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Harness h;
    // Tor mode once already, so that the local proxy's port is known; the
    // same mode again keeps the same proxy and runs the same commands.
    ASSERT_TRUE(h.win->ApplyTor(h.ctx, torAvailability()));
    h.tools.clearLog();
    std::string failing = joined(steps[i]);
    const std::string port = std::to_string(h.win->TorProxyPort());
    for (auto at = failing.find("127.0.0.1:P;"); at != std::string::npos; at = failing.find("127.0.0.1:P;")) {
      failing.replace(at + 10, 1, port);
    }
    h.tools.failOn(failing, "ERROR: Access is denied.");
    auto got = h.win->ApplyTor(h.ctx, torAvailability());
    ASSERT_FALSE(got.has_value()) << i;
    EXPECT_EQ(got.error().text, "ERROR: Access is denied.") << i;
    // Steps 0 to 2 are the proxy commands and the mark, so the log is the first i + 1 steps. From
    // i = 3 on, rule i - 2 is the failing one: i = 3 gives one pair, i = 22 all twenty without the
    // unmark. No Clear follows the failure.
    Log want = i < 3 ? Log(steps.begin(), steps.begin() + static_cast<long>(i) + 1) : torCmds() + ruleCmds(i - 2, false);
    EXPECT_EQ(h.log(), want) << i;
  }
}

TEST(ApplyTor, LeavingVPNModeClearsFirst) {
  struct Case {
    const char* name;
    bool irvo;
    bool blackhole;
    Log before;
  };
  // CLOSE is expected only when an engine still runs, and the Clear only when an engine or an exit
  // is held. With nothing held, Tor mode starts directly with its proxy commands.
  const std::vector<Case> cases = {
      {"straight from VPN mode", true, false, Log{"CLOSE"} + clearCmds("203.0.113.7")},
      {"kill switch after VPN mode, host route recorded", true, true, clearCmds("203.0.113.7")},
      {"nothing held", false, false, Log{}},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.irvo) h.irvoUp();
    if (c.blackhole) {
      ASSERT_TRUE(h.win->Blackhole(h.ctx, "").has_value());
      h.tools.clearLog();
    }
    auto got = h.win->ApplyTor(h.ctx, torAvailability());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(h.log(), c.before + torCmds() + ruleCmds()) << c.name;
    EXPECT_EQ(h.win->engine, nullptr) << c.name;
    EXPECT_EQ(h.win->endpoint, "") << c.name;
  }
}

// The applier behind the mode controller.
class FakeControl : public app::ControlClient {
 public:
  base::Result<wgconfig::Config> Connect(const base::Context&, const std::string&) override { return config(); }
  base::Result<void> Disconnect(const base::Context&) override { return {}; }
};

class FakeInspector : public app::TorInspector {
 public:
  base::Result<tor::Availability> Inspect(const base::Context&) override { return torAvailability("127.0.0.1:9050", false); }
};

TEST(ThroughTheController, ModesAndStatus) {
  Harness h;
  app::Controller c(std::move(h.owned), std::make_unique<FakeControl>(), std::make_unique<FakeInspector>(), "iad-1");

  ASSERT_TRUE(c.SetMode(h.ctx, "irvo").has_value());
  auto s = c.Status();
  EXPECT_EQ(s.Mode, "irvo");
  EXPECT_TRUE(s.TunnelUp);
  EXPECT_EQ(s.Backend, "irvo-wireguard-wintun");
  EXPECT_EQ(s.Enforcement, "route-and-dns-block");
  EXPECT_EQ(s.Coverage, "device");

  h.tools.clearLog();
  ASSERT_TRUE(c.SetMode(h.ctx, "tor").has_value());
  s = c.Status();
  EXPECT_EQ(s.Mode, "tor");
  EXPECT_FALSE(s.TunnelUp);
  EXPECT_EQ(s.Backend, "local-tor");
  EXPECT_EQ(s.Enforcement, "system-proxy-socks-and-dns-block-not-transparent");
  EXPECT_EQ(h.log(), Log{"CLOSE"} + clearCmds("203.0.113.7") + torCmds() + ruleCmds())
      << "no tunnel stays up behind Tor mode";
  EXPECT_EQ(h.win->engine, nullptr);

  h.tools.clearLog();
  ASSERT_TRUE(c.SetMode(h.ctx, "off").has_value());
  EXPECT_EQ(c.Status().Mode, "off");
  // Tor mode holds no exit, so Clear begins with the registry query; its last command is the one
  // that switches the system proxy off.
  EXPECT_EQ(h.log(), clearCmds());
}

TEST(ThroughTheController, FailedVPNModeFallsBackToTheKillSwitch) {
  Harness h;
  // The second /1 route, the last command before the resolver rules. The log therefore holds the
  // whole of irvoRun() and no rule until the kill switch.
  const std::string failing = irvoCmds()[5];
  h.tools.failOn(joined(failing), "The route addition failed: The object already exists.");
  app::Controller c(std::move(h.owned), std::make_unique<FakeControl>(), std::make_unique<FakeInspector>(), "iad-1");
  // SetMode succeeds although the tunnel failed: the mode stays "irvo" with the kill switch on,
  // and the tool's message is kept as the detail.
  ASSERT_TRUE(c.SetMode(h.ctx, "irvo").has_value());
  auto s = c.Status();
  EXPECT_EQ(s.Mode, "irvo");
  EXPECT_FALSE(s.TunnelUp);
  EXPECT_TRUE(s.KillSwitch);
  EXPECT_EQ(s.Backend, "none");
  EXPECT_EQ(s.Enforcement, "dns-block-only");
  EXPECT_EQ(s.Detail, "The route addition failed: The object already exists.");
  EXPECT_EQ(s.Coverage, "device-blocked");
  // ApplyIrvo's own Clear, the controller's Clear, then the kill switch.
  EXPECT_EQ(h.log(), clearCmds() + kStart + irvoRun() + Log{"CLOSE"} + clearCmds("203.0.113.7") +
                               clearCmds() + ruleCmds());
  EXPECT_EQ(h.win->engine, nullptr);
}

TEST(ThroughTheController, NotElevated) {
  Harness h;
  h.elevated = false;
  app::Controller c(std::move(h.owned), std::make_unique<FakeControl>(), std::make_unique<FakeInspector>(), "iad-1");
  auto got = c.SetMode(h.ctx, "irvo");
  ASSERT_FALSE(got.has_value());
  // Without elevation the fallback is refused as well, so this is an error and not a kill switch.
  // The text joins the reason VPN mode gave with the fact that nothing blocks.
  EXPECT_EQ(got.error().text, "IRVO VPN needs an elevated process for Wintun and routes: kill switch was not installed");
  EXPECT_EQ(c.Status().Mode, "off");
  EXPECT_EQ(h.log(), clearCmds()) << "only the controller's Clear ran";
}

// Lockdown: the firewall that the commands leave behind, replayed from the
// log the way Windows would keep it: the default policy of each profile,
// the rules (an add adds one more rule, a delete by name removes every
// rule of that name) and the registry record.
const char* const kProfiles[] = {"domainprofile", "privateprofile", "publicprofile"};
const std::string kBlocked = "blockinbound,blockoutbound";

// The reverse of the log's joining by '|'. Empty arguments are kept as empty fields, so the
// positions that Firewall::replay relies on stay right; an empty record gives one empty field.
std::vector<std::string> fields(const std::string& record) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : record) {
    if (ch == '|') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  out.push_back(cur);
  return out;
}

struct Firewall {
  // The domain profile differs from the other two on purpose of comparison: a restore that wrote
  // one policy to every profile, or the Windows default, would show there.
  std::map<std::string, std::string> policy = {{"domainprofile", "allowinbound,allowoutbound"},
                                               {"privateprofile", "blockinbound,allowoutbound"},
                                               {"publicprofile", "blockinbound,allowoutbound"}};
  std::map<std::string, std::string> state = {
      {"domainprofile", "on"}, {"privateprofile", "on"}, {"publicprofile", "on"}};
  std::vector<std::vector<std::string>> rules;  // add commands without "netsh"
  std::optional<std::string> record;
  std::optional<std::string> stateRecord;
  std::optional<std::string> nameRecord;
  int recordWrites = 0;
  int nameRecordWrites = 0;

  void replay(const Log& log) {
    for (const auto& rec : log) {
      auto f = fields(rec);
      // Tests whether the record begins with the given words; the length is compared first so that
      // std::equal does not read past the end of f. Records that fit no branch below, such as
      // route commands, queries and engine notes, leave the model unchanged.
      auto is = [&](std::vector<std::string> head) {
        return f.size() >= head.size() && std::equal(head.begin(), head.end(), f.begin());
      };
      // A policy command has six fields, with the profile at 3 and the policy at 5. It may name
      // allprofiles, which sets the three at once.
      if (is({"netsh", "advfirewall", "set"}) && f.size() == 6 && f[4] == "firewallpolicy") {
        for (const char* p : kProfiles) {
          if (f[3] == "allprofiles" || f[3] == p) policy[p] = f[5];
        }
      } else if (is({"netsh", "advfirewall", "set"}) && f.size() == 6 && f[4] == "state") {
        // The profile is used as the key as it stands, so the model expects one state command for
        // each profile.
        state[f[3]] = f[5];
      } else if (is({"reg", "add", kServiceKey, "/v", "LockdownFirewallState", "/d"})) {
        stateRecord = f.at(6);
      } else if (is({"reg", "delete", kServiceKey, "/v", "LockdownFirewallState", "/f"})) {
        stateRecord.reset();
      } else if (is({"reg", "add", kServiceKey, "/v", "LockdownNames", "/d"})) {
        nameRecord = f.at(6);
        ++nameRecordWrites;
      } else if (is({"reg", "delete", kServiceKey, "/v", "LockdownNames", "/f"})) {
        nameRecord.reset();
      } else if (is({"netsh", "advfirewall", "firewall", "add", "rule"})) {
        // Drops the five words "netsh advfirewall firewall add rule", so the first element left is
        // the "name=..." that deletes and counts compare. The rule is appended even if the name
        // exists, as Windows does.
        rules.emplace_back(f.begin() + 5, f.end());
      } else if (is({"netsh", "advfirewall", "firewall", "delete", "rule"})) {
        std::erase_if(rules, [&](const auto& r) { return r.front() == f.at(5); });
      } else if (is({"reg", "add", kServiceKey, "/v", "LockdownPolicy", "/d"})) {
        record = f.at(6);
        ++recordWrites;
      } else if (is({"reg", "delete", kServiceKey, "/v", "LockdownPolicy", "/f"})) {
        record.reset();
      }
    }
  }

  // The lockdown rules, sorted, as "name=...|dir=...|...", whichever
  // generation's name each carries.
  std::vector<std::string> lockdownRules() const {
    std::vector<std::string> out;
    for (const auto& r : rules) {
      if (r.front().starts_with("name=IRVO lockdown ")) {
        std::string joinedRule;
        for (const auto& x : r) joinedRule += (joinedRule.empty() ? "" : "|") + x;
        // Cuts out the three characters of " #2" and leaves the '|' after them, so "name=IRVO
        // lockdown loopback #2|dir=out" reads like the plain rule. Expected rules then fit
        // whichever generation is in place.
        if (auto g = joinedRule.find(" #2|"); g != std::string::npos) joinedRule.erase(g, 3);
        out.push_back(joinedRule);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t dnsRules() const {
    return static_cast<std::size_t>(
        std::count_if(rules.begin(), rules.end(), [](const auto& r) { return r.front().starts_with("name=IRVO block "); }));
  }
  bool blocked() const {
    // Looks at the policies only. Whether a profile's firewall is on at all is kept in state and
    // has to be checked there.
    return std::all_of(policy.begin(), policy.end(), [](const auto& p) { return p.second == kBlocked; });
  }
};

std::vector<std::string> expectedRules(const policy::LockdownOpening& o) {
  std::vector<std::string> out;
  // The expected rules come from the policy code itself, not from text written here. The tests
  // thus check which opening is in force, not how a rule is worded. The first five words of each
  // command are left out, as in replay.
  for (const auto& cmd : policy::WindowsLockdownRules(o)) {
    std::string r;
    for (std::size_t i = 5; i < cmd.size(); ++i) r += (r.empty() ? "" : "|") + cmd[i];
    out.push_back(r);
  }
  std::sort(out.begin(), out.end());
  return out;
}

policy::LockdownOpening tunnelOpening() {
  policy::LockdownOpening o;
  o.tunnelAddress = "10.64.12.34";
  o.exitAddress = "203.0.113.7";
  o.exitPort = "443";
  o.tunnelDNS = "10.64.0.1";
  return o;
}
// The service's own program in these tests.
const char kServiceProgram[] = R"(C:\Program Files\IRVO Desktop\irvo-desktop.exe)";

policy::LockdownOpening controlOpening() {
  policy::LockdownOpening o;
  o.controlAddresses = {"198.51.100.10"};
  o.controlPort = "8443";
  o.controlProgram = kServiceProgram;
  return o;
}
// Where the Tor client's program lives in these tests.
const char kTorProgram[] = R"(C:\Program Files\Tor Browser\tor.exe)";

policy::LockdownOpening torOpening() {
  policy::LockdownOpening o;
  o.directTCP4 = true;
  o.directTCP4Program = kTorProgram;
  return o;
}

// Lockdown's settings with the Tor client's program found at kTorProgram,
// a folder that only administrators may write.
sys::LockdownSettings lockdownSettings(bool on, std::string host = "198.51.100.10") {
  sys::LockdownSettings s{on, std::move(host), "8443"};
  s.program = kServiceProgram;
  // The applier has to ask for the program behind the very address that torAvailability gives,
  // hence the check inside the callback.
  s.listenerProgram = [](const std::string& ip, std::uint16_t port) -> base::Result<std::string> {
    EXPECT_EQ(ip + ":" + std::to_string(port), "127.0.0.1:9050");
    return std::string(kTorProgram);
  };
  s.openToUsers = [](const std::string&) { return false; };
  return s;
}

// Calls onConnect_ before it decides anything, so the firewall is also captured for a session that
// is then refused. The fields refuse and grant are public because tests change them between two
// changes of mode.
class LockdownControl : public app::ControlClient {
 public:
  explicit LockdownControl(std::function<void()> onConnect) : onConnect_(std::move(onConnect)) {}
  base::Result<wgconfig::Config> Connect(const base::Context&, const std::string&) override {
    onConnect_();
    if (refuse) return base::fail("403 device limit reached");
    return grant;
  }
  base::Result<void> Disconnect(const base::Context&) override { return {}; }
  bool refuse = false;
  wgconfig::Config grant = config();

 private:
  std::function<void()> onConnect_;
};

// The applier with lockdown behind the controller, and the firewall that
// its commands build. Between changes the fakes answer the policy and
// registry queries from that firewall.
struct LockdownMachine {
  Harness h;
  Firewall fw;
  // The firewall as it stood when the controller called Connect, in the middle of a change; empty
  // if the last change did not connect.
  std::optional<Firewall> atConnect;
  LockdownControl* control = nullptr;
  // Declared last and so destroyed first: the applier and the control client inside it refer to
  // the tools and the model above.
  std::unique_ptr<app::Controller> c;

  // The parameter on counts only while settings is left at its default. Once settings names a
  // control host it is used as given, and settings.on decides.
  explicit LockdownMachine(bool on, sys::LockdownSettings settings = {})
      : h({}, settings.controlHost.empty() ? lockdownSettings(on) : settings) {
    auto ctl = std::make_unique<LockdownControl>([this] {
      // The model stands at the last settle(), and the log holds what was run since. Replaying the
      // log on a copy gives the present moment and leaves the model to be brought up to date by
      // settle().
      atConnect = fw;
      atConnect->replay(h.log());
    });
    control = ctl.get();
    answer();
    c = std::make_unique<app::Controller>(std::move(h.owned), std::move(ctl), std::make_unique<FakeInspector>(),
                                          "iad-1");
  }

  void answer() {
    for (const char* p : kProfiles) {
      // The model keeps policies in lower case, as the commands write them, while the fake netsh
      // shows a capital. For the record to equal kOriginalRecord the applier has to compare and
      // store without regard to case.
      std::string shown = fw.policy[p];
      shown[0] = static_cast<char>(std::toupper(shown[0]));  // netsh writes BlockInbound,AllowOutbound
      h.tools.setOutput(std::string("netsh advfirewall show ") + p + " firewallpolicy",
                        "\r\nProfile Settings:\r\n------\r\nFirewall Policy        " + shown + "\r\nOk.\r\n\r\n");
      std::string st = fw.state[p];
      for (auto& ch : st) ch = static_cast<char>(std::toupper(ch));
      h.tools.setOutput(std::string("netsh advfirewall show ") + p + " state",
                        "\r\nProfile Settings:\r\n------\r\nState                                 " + st +
                            "\r\nOk.\r\n\r\n");
    }
    // A missing value is answered with empty output. The answer is set anew each time, and the
    // last listing wins, so it also replaces the one from an earlier state.
    h.tools.setOutput("reg query " + kServiceKey + " /v LockdownFirewallState",
                      fw.stateRecord ? "\r\n" + kServiceKey + "\r\n    LockdownFirewallState    REG_SZ    " +
                                           *fw.stateRecord + "\r\n\r\n"
                                     : "");
    h.tools.setOutput("reg query " + kServiceKey + " /v LockdownNames",
                      fw.nameRecord ? "\r\n" + kServiceKey + "\r\n    LockdownNames    REG_SZ    " +
                                             *fw.nameRecord + "\r\n\r\n"
                                       : "");
    h.tools.setOutput("reg query " + kServiceKey + " /v LockdownPolicy",
                      fw.record ? "\r\n" + kServiceKey + "\r\n    LockdownPolicy    REG_SZ    " + *fw.record + "\r\n\r\n"
                                : "");
  }

  // Takes in what the last step's commands did.
  void settle() {
    // The order matters. The log must be replayed before it is cleared, and cleared so that the
    // same adds are not replayed a second time and counted as duplicates; the answers come last
    // because they are made from the updated model.
    fw.replay(h.log());
    h.tools.clearLog();
    answer();
  }

  base::Result<void> set(const std::string& mode) {
    // Forgets the snapshot of an earlier change, which could otherwise pass for this one's. The
    // model is settled even when SetMode fails, since some commands may have run before the
    // failure.
    atConnect.reset();
    auto r = c->SetMode(h.ctx, mode);
    settle();
    return r;
  }
};

// The policies Firewall starts with, joined in the order of the profiles. If those defaults
// change, this text has to change with them.
const std::string kOriginalRecord =
    "domainprofile=allowinbound,allowoutbound;privateprofile=blockinbound,allowoutbound;"
    "publicprofile=blockinbound,allowoutbound";

// The walks below start some six hundred fake tools or more; under Wine
// each start costs most of a second, so they run natively only. Every command
// shape, with its quoting, also passes through the shorter cases after
// them, which run under Wine too.
#ifndef _WIN32
// Every kind of change, each from a different state. Each one replaces the
// rule set by name, so more changes cannot leave more behind.
TEST(Lockdown, EachChangeAllowsOnlyWhatItNeedsAndOffRestores) {
  LockdownMachine m(true);
  const Firewall before = m.fw;
  const std::string torDetail =
      std::string("socks-fail-closed. UDP is not carried ") + sys::Windows::lockdownTorNote(kTorProgram, false);
  struct Step {
    const char* mode;
    bool refuse;
    policy::LockdownOpening opening;
    std::string enforcement;
    std::string detail;
  };
  // Modes are repeated and mixed with refusals so that each change starts from a different state,
  // including the very one it leads to. A refused session ends with the control plane's opening
  // alone, ready for the next attempt.
  const std::vector<Step> steps = {
      {"irvo", false, tunnelOpening(), "route-and-lockdown", "IRVO VPN"},
      {"irvo", false, tunnelOpening(), "route-and-lockdown", "IRVO VPN"},
      {"tor", false, torOpening(), "system-proxy-socks-and-lockdown-not-transparent", torDetail},
      {"irvo", true, controlOpening(), "lockdown-block-all", "IRVO control plane refused the session: 403 device limit reached"},
      {"irvo", true, controlOpening(), "lockdown-block-all", "IRVO control plane refused the session: 403 device limit reached"},
      {"tor", false, torOpening(), "system-proxy-socks-and-lockdown-not-transparent", torDetail},
      {"irvo", false, tunnelOpening(), "route-and-lockdown", "IRVO VPN"},
      {"off", false, {}, "", "off"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const std::string where = "step " + std::to_string(i + 1) + " " + step.mode;
    m.control->refuse = step.refuse;
    ASSERT_TRUE(m.set(step.mode).has_value()) << where;
    auto s = m.c->Status();
    EXPECT_EQ(s.Enforcement, step.enforcement) << where;
    EXPECT_EQ(s.Detail, step.detail) << where;
    EXPECT_EQ(s.FailClosed, std::string(step.mode) != "off") << where;
    // Twenty after every step, the last one included: the resolver rules are replaced, not
    // doubled, and they stay when lockdown is lifted.
    EXPECT_EQ(m.fw.dnsRules(), 20u) << where;
    if (std::string(step.mode) == "irvo" && i == 0) {
      // Lockdown is not in force before its first change: the machine is
      // as the user left it until that change ends, so that the names it
      // needs can still be looked up.
      ASSERT_TRUE(m.atConnect.has_value()) << where;
      EXPECT_EQ(m.atConnect->policy, before.policy) << where;
      EXPECT_EQ(m.atConnect->lockdownRules(), std::vector<std::string>{}) << where;
    } else if (std::string(step.mode) == "irvo") {
      ASSERT_TRUE(m.atConnect.has_value()) << where;
      EXPECT_TRUE(m.atConnect->blocked()) << where << ": blocked from the start of the change";
      EXPECT_EQ(m.atConnect->lockdownRules(), expectedRules(controlOpening()))
          << where << ": only the control plane while connecting";
    }
    if (std::string(step.mode) == "off") {
      EXPECT_EQ(m.fw.lockdownRules(), std::vector<std::string>{}) << where;
      EXPECT_EQ(m.fw.policy, before.policy) << where << ": each profile gets its own policy back";
      EXPECT_EQ(m.fw.record, std::nullopt) << where;
    } else {
      EXPECT_EQ(m.fw.lockdownRules(), expectedRules(step.opening)) << where;
      EXPECT_TRUE(m.fw.blocked()) << where;
      EXPECT_EQ(m.fw.record, kOriginalRecord) << where << ": the record keeps the first policies";
    }
  }
  EXPECT_EQ(m.fw.recordWrites, 1) << "recorded once, before the first change";
  EXPECT_EQ(m.h.win->engine, nullptr);
}

TEST(Lockdown, AnEarlierRunIsHeldUntilAModeIsChosen) {
  struct Case {
    const char* name;
    bool on;
    const char* pick;
    std::string enforcement;
    bool blockedAfter;
  };
  const std::vector<Case> cases = {
      {"lockdown on, off lifts it", true, "off", "", false},
      {"lockdown on, VPN mode keeps it", true, "irvo", "route-and-lockdown", true},
      {"lockdown off, off lifts it", false, "off", "", false},
      {"lockdown off, VPN mode lifts it first", false, "irvo", "route-and-dns-block", false},
  };
  for (const auto& c : cases) {
    LockdownMachine m(c.on);
    // What a killed run left: its record and rules, every profile blocked.
    m.fw.record = kOriginalRecord;
    for (const char* p : kProfiles) m.fw.policy[p] = kBlocked;
    for (const auto& cmd : policy::WindowsLockdownRules(tunnelOpening())) m.fw.rules.emplace_back(cmd.begin() + 5, cmd.end());
    // The model was changed by hand, and the applier learns of it only through the tools' output,
    // so the answers have to be made again.
    m.answer();

    // Asked before the controller does anything: it is the record that tells of the earlier run,
    // and the answer is the same whether lockdown is on or off in the settings.
    ASSERT_TRUE(m.h.win->LockdownLeftBehind(m.h.ctx)) << c.name;
    ASSERT_TRUE(m.c->Hold(m.h.ctx, "held from an earlier run").has_value()) << c.name;
    m.settle();
    auto s = m.c->Status();
    EXPECT_EQ(s.Mode, "off") << c.name;
    EXPECT_TRUE(s.KillSwitch && s.FailClosed) << c.name;
    EXPECT_EQ(s.Enforcement, "lockdown-block-all") << c.name;
    EXPECT_EQ(s.Detail, "held from an earlier run") << c.name;
    EXPECT_TRUE(m.fw.blocked()) << c.name;
    EXPECT_EQ(m.fw.lockdownRules(), expectedRules(controlOpening())) << c.name;
    EXPECT_EQ(m.fw.record, kOriginalRecord) << c.name << ": the blocked policy is not recorded over it";

    ASSERT_TRUE(m.set(c.pick).has_value()) << c.name;
    EXPECT_EQ(m.c->Status().Enforcement, c.enforcement) << c.name;
    EXPECT_EQ(m.fw.blocked(), c.blockedAfter) << c.name;
    if (!c.blockedAfter) {
      // The domain profile's original policy is the one that differs from the Windows default, so
      // this value can only have come from the record.
      EXPECT_EQ(m.fw.policy.at("domainprofile"), "allowinbound,allowoutbound") << c.name << ": from the record";
      EXPECT_EQ(m.fw.lockdownRules(), std::vector<std::string>{}) << c.name;
      EXPECT_EQ(m.fw.record, std::nullopt) << c.name;
    }
  }
}

// Under a blocking policy, until lockdown's rules of all else are in, every
// program with an allow rule of its own (Windows' own among them) leaves to
// any address, and a crash there leaves the machine so. The first change
// of each kind therefore sets that policy only once they are in.
TEST(Lockdown, TheBlockingPolicyComesOnlyWithTheRulesOfAllElse) {
  struct Case {
    const char* name;
    const char* mode;
    bool refuse;
  };
  const std::vector<Case> cases = {
      {"VPN mode", "irvo", false}, {"Tor mode", "tor", false}, {"the kill switch", "irvo", true}};
  for (const auto& c : cases) {
    LockdownMachine m(true);
    m.control->refuse = c.refuse;
    // A copy from before the change, replayed one command at a time, so that each state in between
    // can be looked at; m.fw itself is not updated here.
    Firewall fw = m.fw;
    (void)m.c->SetMode(m.h.ctx, c.mode);
    bool blocking = false;
    for (const auto& step : m.h.log()) {
      fw.replay({step});
      // Steps before any profile blocks outgoing traffic are passed over. From the first such step
      // on, the rule of all else must be there after each command.
      if (!std::any_of(std::begin(kProfiles), std::end(kProfiles),
                       [&](const char* p) { return fw.policy[p].ends_with("blockoutbound"); })) {
        continue;
      }
      blocking = true;
      ASSERT_TRUE(std::any_of(fw.rules.begin(), fw.rules.end(),
                              [](const auto& r) { return r.front().starts_with("name=IRVO lockdown all else"); }))
          << c.name << ", after " << step;
    }
    // Without this, a run that did not reach a blocking policy would pass the loop with nothing
    // checked.
    EXPECT_TRUE(blocking) << c.name;
  }
}
#endif  // !_WIN32

TEST(Lockdown, NothingLeftBehindIsNothingHeld) {
  for (bool on : {true, false}) {
    LockdownMachine m(on);
    EXPECT_FALSE(m.h.win->LockdownLeftBehind(m.h.ctx)) << on;
    // One query for the policy record settles the question; no rule and no policy is read.
    EXPECT_EQ(m.h.log(), Log{"reg|query|" + kServiceKey + "|/v|LockdownPolicy"}) << on;
  }
}

// A new grant for another exit and address moves the lockdown opening with
// it; a grant that changes neither leaves the firewall alone.
TEST(Lockdown, ARenewalMovesTheOpeningOnlyWhenTheTunnelMoves) {
  LockdownMachine m(true);
  ASSERT_TRUE(m.set("irvo").has_value());
  ASSERT_TRUE(m.h.win->RenewIrvo(m.h.ctx, config()).has_value());
  // Checked before settle(), which empties the log. The grant is the same as the one in force, so
  // the device's reconfiguration is the only event.
  EXPECT_EQ(m.h.log(), Log{"CONFIGURE"});
  m.settle();

  auto cfg = config();
  cfg.Endpoint = {*base::IPAddr::parse("203.0.113.9"), 51820};
  cfg.Address = *base::IPPrefix::parse("10.64.12.99/32");
  ASSERT_TRUE(m.h.win->RenewIrvo(m.h.ctx, cfg).has_value());
  m.settle();
  // The address, the exit and its port follow the new grant; the tunnel's DNS server is unchanged.
  // The record must still hold the policies from before lockdown, not the blocking ones now in
  // force.
  auto moved = tunnelOpening();
  moved.tunnelAddress = "10.64.12.99";
  moved.exitAddress = "203.0.113.9";
  moved.exitPort = "51820";
  EXPECT_EQ(m.fw.lockdownRules(), expectedRules(moved));
  EXPECT_TRUE(m.fw.blocked());
  EXPECT_EQ(m.fw.record, kOriginalRecord);
}

TEST(Lockdown, FailuresAreReportedAndNeverOpenTheMachine) {
  struct Case {
    const char* name;
    std::string failing;  // command line
    const char* mode;
    std::string error;  // empty: success
    bool irvoFirst;
  };
  const std::string restorePrivate = "netsh advfirewall set privateprofile firewallpolicy blockinbound,allowoutbound";
  // The first text has "exit status 1" although the tool prints "access denied", because the
  // policy is read through the form that drops the output of a failed tool. The other two are
  // plain runs and carry the message. The first two failures come before anything is blocked, the
  // third after the tunnel was taken down.
  const std::vector<Case> cases = {
      {"policy cannot be read", "netsh advfirewall show privateprofile firewallpolicy", "irvo",
       "lockdown could not read the firewall policy: exit status 1: kill switch was not installed", false},
      {"record cannot be written", "reg add " + kServiceKey + " /v LockdownPolicy /d " + kOriginalRecord + " /f", "irvo",
       "lockdown could not record the firewall policy: access denied: kill switch was not installed", false},
      {"policy cannot be restored", restorePrivate, "off", "lockdown could not restore the firewall policy: access denied",
       true},
  };
  for (const auto& c : cases) {
    LockdownMachine m(true);
    if (c.irvoFirst) {
      ASSERT_TRUE(m.set("irvo").has_value()) << c.name;
    }
    const auto before = m.c->Status();
    const Firewall fwBefore = m.fw;
    m.h.tools.failOn(c.failing, "access denied");
    auto got = m.set(c.mode);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
    // Whatever failed, the record claims nothing that may not hold.
    const auto after = m.c->Status();
    EXPECT_EQ(after.Mode, "off") << c.name;
    EXPECT_FALSE(after.TunnelUp) << c.name;
    EXPECT_FALSE(after.KillSwitch) << c.name;
    EXPECT_EQ(after.Enforcement, "") << c.name;
    EXPECT_EQ(after.Detail, c.error) << c.name;
    if (c.irvoFirst) {
      EXPECT_EQ(m.fw.record, kOriginalRecord) << c.name << ": the record stays for the next try";
      EXPECT_EQ(m.h.win->engine, nullptr) << c.name << ": the tunnel went before the lift failed";
    } else {
      EXPECT_EQ(m.fw.policy, fwBefore.policy) << c.name << ": not blocked without a record to undo it";
    }
  }
}

// Every change puts the new rules in beside the old ones before the old
// ones go, so that no moment of it lacks the blocks of IPv6 and of DNS
// outside the tunnel, nor loopback: replayed command by command.
TEST(Lockdown, NoMomentOfAChangeWithoutTheBlocks) {
  LockdownMachine m(true);
  ASSERT_TRUE(m.set("irvo").has_value());
  auto cfg = config();
  cfg.DNS = {*base::IPAddr::parse("10.64.0.9")};
  cfg.Endpoint = {*base::IPAddr::parse("203.0.113.9"), 51820};
  struct Change {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Change> changes = {
      {"to Tor mode", [&] { (void)m.c->SetMode(m.h.ctx, "tor"); }},
      {"refused VPN mode", [&] {
         m.control->refuse = true;
         (void)m.c->SetMode(m.h.ctx, "irvo");
         m.control->refuse = false;
       }},
      {"VPN mode", [&] { (void)m.c->SetMode(m.h.ctx, "irvo"); }},
      {"a renewal that moves the opening", [&] { (void)m.h.win->RenewIrvo(m.h.ctx, cfg); }},
  };
  // Counts by the beginning of the name, so the plain rules and those with " #2" are counted
  // together.
  auto count = [](const Firewall& fw, const std::string& prefix) {
    return std::count_if(fw.rules.begin(), fw.rules.end(), [&](const auto& r) { return r.front().starts_with(prefix); });
  };
  for (const auto& change : changes) {
    // Takes in the change before this one. The changes call SetMode or RenewIrvo directly and not
    // m.set(), which would clear the log that is to be replayed one command at a time.
    m.settle();
    Firewall fw = m.fw;
    change.run();
    const Log log = m.h.log();
    ASSERT_FALSE(log.empty()) << change.name;
    for (std::size_t i = 0; i < log.size(); ++i) {
      fw.replay({log[i]});
      const std::string where = std::string(change.name) + ", after " + log[i];
      // Two rules are one generation's share, as the count after the change confirms. While both
      // generations stand the number is higher; falling below two at any command would mean that
      // the old rules went before the new ones were in.
      ASSERT_GE(count(fw, "name=IRVO lockdown no DNS"), 2) << where;
      ASSERT_GE(count(fw, "name=IRVO lockdown no IPv6"), 2) << where;
      ASSERT_GE(count(fw, "name=IRVO lockdown loopback"), 2) << where;
    }
    // And afterwards one set only.
    EXPECT_EQ(count(fw, "name=IRVO lockdown no DNS"), 2) << change.name;
  }
}

// A profile whose firewall is off applies no rule: lockdown turns it on at
// every change, and its end turns off what was off before it began.
TEST(Lockdown, AFirewallThatIsOffIsTurnedOnAndBackOffAtTheEnd) {
  LockdownMachine m(true);
  m.fw.state["publicprofile"] = "off";
  m.answer();
  ASSERT_TRUE(m.set("irvo").has_value());
  EXPECT_EQ(m.fw.state.at("publicprofile"), "on");
  EXPECT_EQ(m.fw.stateRecord, "domainprofile=on;privateprofile=on;publicprofile=off");
  EXPECT_EQ(m.c->Status().Enforcement, "route-and-lockdown");
  // Another program turns one off while lockdown holds: the next change
  // turns it on again, and the record keeps what was before lockdown.
  m.fw.state["domainprofile"] = "off";
  m.answer();
  ASSERT_TRUE(m.set("tor").has_value());
  EXPECT_EQ(m.fw.state.at("domainprofile"), "on");
  EXPECT_EQ(m.fw.stateRecord, "domainprofile=on;privateprofile=on;publicprofile=off");
  ASSERT_TRUE(m.set("off").has_value());
  EXPECT_EQ(m.fw.state, (std::map<std::string, std::string>{
                            {"domainprofile", "on"}, {"privateprofile", "on"}, {"publicprofile", "off"}}));
  EXPECT_EQ(m.fw.stateRecord, std::nullopt);
  EXPECT_EQ(m.fw.record, std::nullopt);

  // A firewall that cannot be turned on is no kill switch, and the status
  // says so rather than claim a block.
  LockdownMachine stuck(true);
  stuck.fw.state["publicprofile"] = "off";
  stuck.answer();
  stuck.h.tools.failOn("netsh advfirewall set publicprofile state on", "access denied");
  auto got = stuck.set("irvo");
  ASSERT_FALSE(got.has_value());
  const std::string why =
      "lockdown could not turn on the firewall of the public profile, which blocks nothing while it is off: "
      "access denied: kill switch was not installed";
  EXPECT_EQ(got.error().text, why);
  EXPECT_FALSE(stuck.c->Status().KillSwitch);
  EXPECT_EQ(stuck.c->Status().Detail, why);
}

TEST(Lockdown, DamagedRecordRestoresTheWindowsDefault) {
  LockdownMachine m(true);
  ASSERT_TRUE(m.set("irvo").has_value());
  // A text that names one profile, with a policy that is none. The domain profile began with
  // allowinbound, so it does not get its own policy back here but the default, like the other two.
  m.fw.record = "domainprofile=allowall";
  m.answer();
  ASSERT_TRUE(m.set("off").has_value());
  for (const char* p : kProfiles) EXPECT_EQ(m.fw.policy.at(p), "blockinbound,allowoutbound") << p;
  EXPECT_EQ(m.fw.record, std::nullopt);
}

TEST(Lockdown, TheServiceStopKeepsTheBlockOnlyWhileAModeHolds) {
  LockdownMachine m(true);
  ASSERT_TRUE(m.set("irvo").has_value());
  // Leave takes the tunnel down but keeps the block with the control plane's opening and the
  // record, so that a later "off" can still restore. In "off" the second Leave finds nothing to
  // hold and leaves the machine open.
  ASSERT_TRUE(m.c->Leave(m.h.ctx, "stopped").has_value());
  m.settle();
  EXPECT_EQ(m.c->Status().Enforcement, "lockdown-block-all");
  EXPECT_TRUE(m.fw.blocked());
  EXPECT_EQ(m.fw.lockdownRules(), expectedRules(controlOpening()));
  EXPECT_EQ(m.fw.record, kOriginalRecord);
  EXPECT_EQ(m.h.win->engine, nullptr);

  ASSERT_TRUE(m.set("off").has_value());
  ASSERT_TRUE(m.c->Leave(m.h.ctx, "stopped").has_value());
  m.settle();
  EXPECT_EQ(m.c->Status().Mode, "off");
  EXPECT_FALSE(m.c->Status().KillSwitch);
  EXPECT_FALSE(m.fw.blocked());
  EXPECT_EQ(m.fw.lockdownRules(), std::vector<std::string>{});
}

// Tor mode under lockdown lets the Tor client's program out and no other:
// a program that cannot be told, or whose path could not stand in a rule,
// ends in the kill switch; one that ordinary users may change is said.
TEST(Lockdown, TorModeOpensTheTorClientsProgramAlone) {
  struct Case {
    base::Result<std::string> program;
    bool openToUsers;
    std::string detail;  // empty: Tor mode, with the note for the program
  };
  // The path becomes part of a firewall rule. In the fourth case a quote inside it would end the
  // program's value and begin a remoteip of its own, and "tor.exe" names no folder, so both are
  // refused. A path that ordinary users may change is still accepted, with a warning in the
  // detail.
  const std::vector<Case> cases = {
      {std::string(kTorProgram), false, ""},
      {std::string(kTorProgram), true, ""},
      {base::fail("no program listens on 127.0.0.1:9050"), false,
       "lockdown cannot tell the Tor client's program: no program listens on 127.0.0.1:9050"},
      {std::string(R"(C:\Tor\tor.exe" remoteip="any)"), false,
       R"(lockdown cannot tell the Tor client's program: its path "C:\Tor\tor.exe" remoteip="any" is not usable)"},
      {std::string("tor.exe"), false,
       R"(lockdown cannot tell the Tor client's program: its path "tor.exe" is not usable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program ? *c.program : c.program.error().text);
    auto settings = lockdownSettings(true);
    settings.listenerProgram = [&](const std::string&, std::uint16_t) { return c.program; };
    settings.openToUsers = [&](const std::string& p) {
      EXPECT_EQ(p, *c.program);
      return c.openToUsers;
    };
    LockdownMachine m(true, settings);
    // The change succeeds in the failing cases too: they end in the kill switch, with the reason
    // as the detail and the control plane's opening in place of Tor's.
    ASSERT_TRUE(m.set("tor").has_value());
    auto s = m.c->Status();
    if (c.detail.empty()) {
      EXPECT_EQ(s.Mode, "tor");
      EXPECT_TRUE(s.Detail.ends_with(sys::Windows::lockdownTorNote(*c.program, c.openToUsers))) << s.Detail;
      EXPECT_EQ(s.Detail.find("Ordinary users can change") != std::string::npos, c.openToUsers);
      EXPECT_EQ(m.fw.lockdownRules(), expectedRules(torOpening()));
    } else {
      EXPECT_EQ(s.Enforcement, "lockdown-block-all");
      EXPECT_EQ(s.Detail, c.detail);
      EXPECT_EQ(m.fw.lockdownRules(), expectedRules(controlOpening()));
    }
    EXPECT_TRUE(m.fw.blocked());
  }
}

// The control plane by name: lockdown blocks port 53 outside the tunnel, so
// once the name stops resolving (the cache expired, a reboot) the addresses
// found before are used, by the firewall's opening and by the client alike,
// from this process or from the record an earlier one left.
TEST(Lockdown, TheControlPlaneStaysReachableWhenItsNameNoLongerResolves) {
  // No value means that the lookup fails. The callback reads the variable by reference, so the
  // test can change the answer between two modes, for this machine and for the later ones.
  std::optional<std::vector<std::string>> answer = std::vector<std::string>{"198.51.100.10"};
  int lookups = 0;
  sys::LockdownSettings settings = lockdownSettings(true, "plane.example");
  settings.lookup = [&](const base::Context&, const std::string& name) -> base::Result<std::vector<base::IPAddr>> {
    ++lookups;
    EXPECT_EQ(name, "plane.example");
    if (!answer) return base::fail("exit DNS lookup failed");
    std::vector<base::IPAddr> out;
    for (const auto& a : *answer) out.push_back(*base::IPAddr::parse(a));
    return out;
  };
  auto opening = [](std::vector<std::string> addresses) {
    auto o = controlOpening();
    o.controlAddresses = std::move(addresses);
    return o;
  };
  LockdownMachine m(true, settings);
  m.control->refuse = true;  // the kill switch: the control plane's opening stays in place

  // Looked up before the block is in place, and recorded.
  ASSERT_TRUE(m.set("irvo").has_value());
  EXPECT_EQ(m.fw.lockdownRules(), expectedRules(opening({"198.51.100.10"})));
  EXPECT_EQ(m.fw.nameRecord, "plane.example=198.51.100.10");
  EXPECT_EQ(m.h.win->ControlPlaneAddresses(m.h.ctx), std::vector<std::string>{"198.51.100.10"});

  // The name stops resolving: the same addresses, and the record is not
  // written again.
  answer.reset();
  ASSERT_TRUE(m.set("irvo").has_value());
  EXPECT_EQ(m.fw.lockdownRules(), expectedRules(opening({"198.51.100.10"})));
  EXPECT_EQ(m.h.win->ControlPlaneAddresses(m.h.ctx), std::vector<std::string>{"198.51.100.10"});
  EXPECT_EQ(m.fw.nameRecordWrites, 1);

  // A new answer (through the tunnel, or from the cache) replaces them.
  answer = std::vector<std::string>{"198.51.100.20", "198.51.100.21"};
  ASSERT_TRUE(m.set("irvo").has_value());
  EXPECT_EQ(m.fw.lockdownRules(), expectedRules(opening({"198.51.100.20", "198.51.100.21"})));
  EXPECT_EQ(m.fw.nameRecord, "plane.example=198.51.100.20,198.51.100.21");

  // A later process (after a reboot, lockdown left in force), with no
  // answer: the record's addresses. A damaged record, or one for another
  // host, gives none: no opening, and the client looks up as usual.
  struct Later {
    std::optional<std::string> record;
    std::vector<std::string> addresses;
  };
  const std::vector<Later> later = {
      {"plane.example=198.51.100.20,198.51.100.21", {"198.51.100.20", "198.51.100.21"}},
      {"PLANE.example=198.51.100.20", {"198.51.100.20"}},
      {"other.example=198.51.100.20", {}},
      {"plane.example=198.51.100.20 remoteip=any", {}},
      {"plane.example=2001:db8::1", {}},
      {"plane.example=", {}},
      {std::nullopt, {}},
  };
  answer.reset();
  for (const auto& l : later) {
    SCOPED_TRACE(l.record.value_or("(none)"));
    LockdownMachine next(true, settings);
    // The new applier has no memory of its own but meets the machine as the first one left it:
    // blocked, with its rules and records. Only the name record is then exchanged for the case's.
    next.fw = m.fw;
    next.fw.nameRecord = l.record;
    next.answer();
    next.control->refuse = true;
    ASSERT_TRUE(next.set("irvo").has_value());
    EXPECT_EQ(next.h.win->ControlPlaneAddresses(next.h.ctx), l.addresses);
    // With no addresses an opening without any field set is expected: the block holds and not even
    // the control plane is let through.
    EXPECT_EQ(next.fw.lockdownRules(), expectedRules(l.addresses.empty() ? policy::LockdownOpening{}
                                                                          : opening(l.addresses)));
  }

  // Lockdown's end takes the record away, also one that a first change
  // cut off before the policies' record left behind; without lockdown
  // nothing is looked up for the client.
  ASSERT_TRUE(m.set("off").has_value());
  EXPECT_EQ(m.fw.nameRecord, std::nullopt);
  m.fw.nameRecord = "plane.example=198.51.100.10";
  m.answer();
  ASSERT_TRUE(m.set("off").has_value());
  EXPECT_EQ(m.fw.nameRecord, std::nullopt);
  // Two ways of having no lockdown follow, one lifted by "off" and one switched off in the
  // settings. Neither may start a lookup, so the counter has to stay where it is.
  const int before = lookups;
  EXPECT_EQ(m.h.win->ControlPlaneAddresses(m.h.ctx), std::vector<std::string>{});
  auto offSettings = settings;
  offSettings.on = false;
  LockdownMachine off(false, offSettings);
  EXPECT_EQ(off.h.win->ControlPlaneAddresses(off.h.ctx), std::vector<std::string>{});
  EXPECT_EQ(lookups, before);
}

// Group Policy that keeps lockdown's rules or policy from applying fails
// the change in plain words, and nothing is recorded or blocked under a
// claim that would not hold.
TEST(Lockdown, GroupPolicyThatOverridesItFailsTheChange) {
  LockdownMachine m(true);
  // With AllowLocalPolicyMerge at 0, Windows ignores local rules in that profile, so lockdown's
  // rules would have no effect. The one profile is enough to refuse the change.
  m.h.tools.setOutput(R"(reg query HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall\PrivateProfile)",
                      "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\PrivateProfile\r\n"
                      "    AllowLocalPolicyMerge    REG_DWORD    0x0\r\n\r\n");
  auto got = m.set("irvo");
  ASSERT_FALSE(got.has_value());
  const std::string why = "lockdown cannot hold: Group Policy keeps the local firewall rules from applying in the "
                          "private profile: kill switch was not installed";
  EXPECT_EQ(got.error().text, why);
  EXPECT_EQ(m.c->Status().Detail, why);
  EXPECT_FALSE(m.c->Status().KillSwitch);
  // The check comes before the first write: no policy was recorded and none was changed, so there
  // is nothing to undo.
  EXPECT_EQ(m.fw.record, std::nullopt);
  EXPECT_FALSE(m.fw.blocked());
}

// A grant that names the exit by host name: its addresses are found like
// the control plane's, through the lookup while it answers and through
// what was recorded afterwards, in this process and the next one.
TEST(Lockdown, TheExitsNameIsFoundWhileLookupsAreBlocked) {
  // The control plane's name keeps answering (from the cache, say); each
  // of its lookups must keep the exit's entry in the record.
  std::optional<std::string> exitAnswer = "203.0.113.7";
  auto settings = lockdownSettings(true, "plane.example");
  settings.lookup = [&](const base::Context&, const std::string& name) -> base::Result<std::vector<base::IPAddr>> {
    if (name == "plane.example") return std::vector<base::IPAddr>{*base::IPAddr::parse("198.51.100.10")};
    EXPECT_EQ(name, "exit.example");
    if (!exitAnswer) return base::fail("exit DNS lookup failed");
    return std::vector<base::IPAddr>{*base::IPAddr::parse(*exitAnswer)};
  };
  auto byName = config();
  // The unspecified address makes the applier go by the name; with a literal one no lookup would
  // take place.
  byName.Endpoint = {base::IPAddr::v4(0, 0, 0, 0), 443};
  byName.EndpointDNS = "exit.example";
  auto tunnelTo = [](const std::string& exit) {
    auto o = tunnelOpening();
    o.exitAddress = exit;
    return o;
  };

  LockdownMachine m(true, settings);
  m.control->grant = byName;
  ASSERT_TRUE(m.set("irvo").has_value());
  EXPECT_EQ(m.c->Status().Enforcement, "route-and-lockdown") << m.c->Status().Detail;
  EXPECT_EQ(m.fw.lockdownRules(), expectedRules(tunnelTo("203.0.113.7")));
  // Hosts are parted by semicolons, each with its addresses after the equals sign. The control
  // plane is looked up again at later changes, and writing its entry must not drop the exit's.
  EXPECT_EQ(m.fw.nameRecord, "plane.example=198.51.100.10;exit.example=203.0.113.7");

  // Lookups blocked from now on: the same exit, in this process and after a
  // restart; without a record the change ends in the kill switch.
  exitAnswer.reset();
  ASSERT_TRUE(m.set("irvo").has_value());
  EXPECT_EQ(m.c->Status().Enforcement, "route-and-lockdown") << m.c->Status().Detail;
  for (bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded" : "no record");
    LockdownMachine next(true, settings);
    next.fw = m.fw;
    // Without the record the new process has nothing to fall back on. The exit's lookup error
    // becomes the detail of the kill switch, although the control plane's name still resolves.
    if (!recorded) next.fw.nameRecord.reset();
    next.answer();
    next.control->grant = byName;
    ASSERT_TRUE(next.set("irvo").has_value());
    if (recorded) {
      EXPECT_EQ(next.c->Status().Enforcement, "route-and-lockdown") << next.c->Status().Detail;
      EXPECT_EQ(next.fw.lockdownRules(), expectedRules(tunnelTo("203.0.113.7")));
    } else {
      EXPECT_EQ(next.c->Status().Enforcement, "lockdown-block-all");
      EXPECT_EQ(next.c->Status().Detail, "exit DNS lookup failed");
    }
  }
}

#ifndef _WIN32
// The MTU of an interface in this namespace (sysfs may show another one's).
int interfaceMTU(const char* name) {
  // The socket carries no traffic; it is only the handle that the ioctl needs. A failure gives -1,
  // which is no MTU, and snprintf cuts a long name to fit and ends it with a null.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "%s", name);
  int got = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : -1;
  ::close(fd);
  return got;
}

// VPN mode with the real engine on a real TUN named "IRVO": the recorded
// tools see the same commands as with the double, the interface exists
// with the grant's MTU while the mode holds, and Clear takes it away.
TEST(ApplyIrvoOnARealTUN, InterfaceComesWithTheModeAndGoesWithClear) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  if (std::getenv("IRVO_OWN_NETNS") == nullptr) GTEST_SKIP() << "runs only in a namespace of its own";
  // The real engine notes nothing in the command log, so STARTTUN and CLOSE are missing from the
  // expected logs below and the interface itself is examined instead.
  Harness h(&tunnel::StartTUN);
  auto got = h.win->ApplyIrvo(h.ctx, config());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->Backend, "irvo-wireguard-wintun");
  EXPECT_EQ(h.log(), clearCmds() + Log{"route|print|-4"} + irvoRun() + ruleCmds() + vpnBlockCmds());

  ASSERT_NE(h.win->engine, nullptr);
  EXPECT_EQ(h.win->engine->Name(), "IRVO");
  EXPECT_NE(if_nametoindex("IRVO"), 0u);
  EXPECT_EQ(interfaceMTU("IRVO"), 1380);
  auto port = h.win->engine->ListenPort();
  ASSERT_TRUE(port.has_value()) << port.error().text;
  EXPECT_GT(*port, 0) << "the device listens on a port the system chose";

  h.tools.clearLog();
  ASSERT_TRUE(h.win->Clear(h.ctx).has_value());
  EXPECT_EQ(h.log(), clearCmds("203.0.113.7"));
  EXPECT_EQ(h.win->engine, nullptr);
  EXPECT_EQ(if_nametoindex("IRVO"), 0u) << "Clear removes the interface";
}
#endif

}  // namespace
