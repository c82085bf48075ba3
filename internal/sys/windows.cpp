#include "sys/windows.h"


#include "base/netip.h"
#include "base/strings.h"
#include "policy/blocks.h"
#include "policy/policy.h"
#include "sys/resolve.h"
#include "sys/run.h"
#include "sys/service_key.h"
#include "sys/winroute.h"

namespace sys {

namespace {

const char kInternetSettings[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The exit's host route outlives a service that was killed, and the next
// run does not know the exit: its address is recorded before the route goes
// in, and whoever clears next deletes the route it names. A route left to a
// gateway of a network the PC has since left would cut that address off.
const char kExitRouteValue[] = "ExitHostRoute";
// Set while the DNS-block rules are being replaced, one by one: a service
// killed between a rule's delete and its add leaves the set short of that
// rule, and the next run's start completes it (the set stays in "off").
const char kDNSBlocksValue[] = "DNSBlocksReplacing";

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// Runs the commands one by one through run; the first failure ends it.
base::Result<void> runAll(const base::Context& ctx, const std::vector<Command>& cmds) {
  for (const auto& c : cmds) {
    if (auto r = run(ctx, c.program, c.args); !r) return r;
  }
  return {};
}

// The tunnel's own commands, shared by entering VPN mode, a new grant and
// a moved gateway. Addresses and routes go to the active store only, so
// that nothing of a tunnel outlives a restart ("netsh interface": store=
// defaults to persistent). The DNS server command has no store to choose.
Command setAddress(const std::string& a) {
  return {"netsh", {"interface", "ipv4", "set", "address", "name=IRVO", "source=static", "addr=" + a,
                    "mask=255.255.255.255", "store=active"}};
}
Command setDNS(const std::string& d) {
  return {"netsh", {"interface", "ipv4", "set", "dnsservers", "name=IRVO", "source=static", "addr=" + d, "validate=no"}};
}
// One half of the IPv4 space through the tunnel: an on-link route that names
// the tunnel's interface. route.exe without IF takes the interface from the
// next hop's subnet ("route": the interface is worked out from the gateway),
// and the tunnel's /32 address has no subnet, so any next hop inside the
// tunnel is refused there. netsh names the interface, and an on-link prefix
// needs no next hop ("netsh interface", add route).
const char* const kSplitHalves[] = {"0.0.0.0/1", "128.0.0.0/1"};
Command addSplitRoute(const std::string& half) {
  return {"netsh",
          {"interface", "ipv4", "add", "route", "prefix=" + half, "interface=IRVO", "metric=1", "store=active"}};
}
Command deleteSplitRoute(const std::string& half) {
  return {"netsh", {"interface", "ipv4", "delete", "route", "prefix=" + half, "interface=IRVO", "store=active"}};
}
// The exit's host route names its adapter by index ("route": IF is the
// interface index that "route print" lists; without it the interface is
// worked out from the gateway, and two adapters on one home router's subnet,
// Ethernet and Wi-Fi, both hold the gateway). Without a known index it is
// left to route.exe.
Command hostRoute(const std::string& e, const std::string& gateway, std::uint32_t index) {
  Command c{"route", {"add", e, "mask", "255.255.255.255", gateway}};
  if (index != 0) {
    c.args.push_back("if");
    c.args.push_back(std::to_string(index));
  }
  return c;
}

// The Tor client's SOCKS listener as an IP literal and port. It is on this
// machine; "localhost" is taken as IPv4 loopback.
std::optional<std::pair<std::string, std::uint16_t>> socksTarget(const base::HostPort& hp) {
  std::string host = hp.host;
  if (base::equalFoldASCII(host, "localhost")) host = "127.0.0.1";
  auto ip = base::IPAddr::parse(host);
  if (!ip) return std::nullopt;
  auto port = base::parsePortNumber(hp.port);
  if (!port) return std::nullopt;
  return std::make_pair(ip->toString(), *port);
}

// A program path that can stand in a firewall rule as one argument: full,
// with no quote or control character.
bool usableProgramPath(const std::string& p) {
  if (p.empty() || p.size() > 32767) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f || c == '"') return false;
  }
  const bool drive = p.size() > 2 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  return drive || p.starts_with("\\\\") || p.front() == '/';
}

}  // namespace

Windows::Windows(StartTUNFunc startTUN, std::function<bool()> elevated, LockdownSettings lockdown,
                 InterfaceIndexFunc interfaceIndex)
    : startTUN_(std::move(startTUN)),
      elevated_(std::move(elevated)),
      interfaceIndex_(std::move(interfaceIndex)),
      lockdown_(std::move(lockdown)) {}

base::Result<void> Windows::addHostRoute(const base::Context& ctx, const std::string& e, const std::string& gateway,
                                         const std::string& adapterAddress) {
  const std::uint32_t index = adapterAddress.empty() || !interfaceIndex_ ? 0 : interfaceIndex_(adapterAddress);
  return runAll(ctx, {{"reg", {"add", kServiceKey, "/v", kExitRouteValue, "/d", e, "/f"}}, hostRoute(e, gateway, index)});
}

bool Windows::LockdownLeftBehind(const base::Context& ctx) {
  leftBehind_ = lockdown_.inForce(ctx);
  return leftBehind_;
}

base::Result<void> Windows::blockAll(const base::Context& ctx) { return lockdown_.hold(ctx, lockdown_.controlPlane(ctx)); }

void Windows::Prepare(const base::Context& ctx) {
  if (!locked() || !elevated_ || !elevated_()) return;
  if (lockdown_.on()) {
    // Not in force yet: the machine is open as the user left it ("off", or
    // a service that just started), and stays so until this change ends,
    // in its mode's opening or in the kill switch. Until then the names it
    // needs (the control plane, the exit) are looked up as usual, and their
    // addresses recorded for when lockdown blocks the lookups.
    if (!lockdown_.inForce(ctx)) {
      (void)lockdown_.controlAddresses(ctx);
      return;
    }
    (void)blockAll(ctx);
    return;
  }
  // Left behind, but not asked for: the chosen mode ends it.
  if (lockdown_.lift(ctx)) leftBehind_ = false;
}

base::Result<void> Windows::Off(const base::Context& ctx) {
  // The tunnel and routes go first and the block is lifted last: when the
  // lift fails, the machine stays blocked (never open) and the controller
  // records that no mode holds, with the error as the reason.
  (void)Clear(ctx);
  if (locked()) {
    if (auto r = lockdown_.lift(ctx); !r) return r;
    leftBehind_ = false;
  }
  return {};
}

void Windows::closeEngine() {
  if (engine) {
    engine->Close();
    engine.reset();
  }
}

base::Result<void> Windows::installDNSBlocks(const base::Context& ctx) {
  auto rules = policy::WindowsDNSBlocks();
  auto names = policy::dnsBlockRuleNames();
  if (auto r = run(ctx, "reg", {"add", kServiceKey, "/v", kDNSBlocksValue, "/d", "1", "/f"}); !r) return r;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Each installation first removes the rule of the same name, so the set
    // is there exactly once however often a mode is entered. The delete
    // fails harmlessly when there is nothing to remove.
    if (i < names.size()) deleteFirewallRules({names[i]});
    if (rules[i].empty()) continue;
    if (auto r = runCommand(ctx, rules[i]); !r) return r;
  }
  // Were this lost, the next start would only replace the set once more.
  runIgnored("reg", {"delete", kServiceKey, "/v", kDNSBlocksValue, "/f"});
  return {};
}

base::Result<void> Windows::CompleteDNSBlocks(const base::Context& ctx) {
  if (!serviceValue(ctx, kDNSBlocksValue)) return {};
  return installDNSBlocks(ctx);
}

// VPN mode's own blocks go with the tunnel; after a crash the next Clear
// finds them by name, so they are deleted whether or not they were added.
void Windows::RemoveVPNBlocks() {
  deleteFirewallRules(policy::vpnBlockRuleNames());
  vpnBlocks_.reset();
}

// The new generation goes in before the old one goes, so that a new grant
// never leaves a moment without them.
base::Result<void> Windows::installVPNBlocks(const base::Context& ctx) {
  const int next = vpnBlocks_ == 0 ? 1 : 0;
  for (const auto& cmd : policy::WindowsVPNBlocks(dns, endpoint, next)) {
    if (auto r = runCommand(ctx, cmd); !r) return r;
  }
  if (vpnBlocks_) deleteFirewallRules(policy::vpnBlockRuleNames(*vpnBlocks_));
  vpnBlocks_ = next;
  return {};
}

base::Result<app::Result> Windows::ApplyIrvo(const base::Context& ctx, const wgconfig::Config& cfg) {
  if (!elevated_ || !elevated_()) return base::fail("IRVO VPN needs an elevated process for Wintun and routes");
  // The tunnel's DNS server is what keeps lookups inside it; a
  // configuration without one is refused before anything changes.
  if (cfg.DNS.empty()) return base::fail("tunnel configuration has no DNS server");
  if (!startTUN_) return base::fail("tunnel engine is not available");

  (void)Clear(ctx);

  auto addr = resolveEndpoint(ctx, cfg, exitLookup());
  if (!addr) return std::unexpected(addr.error());
  const std::string e = addr->toString();
  const std::string endpointText = base::joinHostPort(e, std::to_string(cfg.Endpoint.port));

  // Under lockdown the tunnel's way out is open before its first handshake.
  address = cfg.Address.addr().toString();
  dns = cfg.DNS.front().toString();
  exitPort = std::to_string(cfg.Endpoint.port);
  if (locked()) {
    if (auto r = holdTunnelOpening(ctx, e); !r) return std::unexpected(r.error());
  }

  std::vector<wgconfig::Peer> peers{cfg.ClientPeer(endpointText)};
  auto started = startTUN_("IRVO", cfg.MTU, cfg.PrivateKey, 0, peers);
  if (!started) return std::unexpected(started.error());
  engine = std::move(*started);

  auto table = physicalDefaultRoute(ctx);
  if (!table) {
    (void)Clear(ctx);
    return std::unexpected(table.error());
  }

  endpoint = e;
  gateway = table->route.gateway;
  gatewayInterface = table->route.interface;

  // A host route to the endpoint that a killed process left behind would
  // make the add below fail ("object already exists") and keep the machine
  // out of VPN mode after every restart; like the rules, it goes first.
  runIgnored("route", {"delete", e});
  auto done = runAll(ctx, {setAddress(address), setDNS(dns)});
  if (done) done = addHostRoute(ctx, e, gateway, gatewayInterface);
  if (done) done = runAll(ctx, {addSplitRoute(kSplitHalves[0]), addSplitRoute(kSplitHalves[1])});
  if (done) done = installDNSBlocks(ctx);
  if (done) done = installVPNBlocks(ctx);
  if (!done) {
    (void)Clear(ctx);
    return std::unexpected(done.error());
  }
  return app::Result{kIrvoBackend, locked() ? kLockdownIrvo : "route-and-dns-block"};
}

base::Result<void> Windows::holdTunnelOpening(const base::Context& ctx, const std::string& exitAddress) {
  policy::LockdownOpening tunnel;
  tunnel.tunnelAddress = address;
  tunnel.exitAddress = exitAddress;
  tunnel.exitPort = exitPort;
  tunnel.tunnelDNS = dns;
  return lockdown_.hold(ctx, tunnel);
}

base::Result<void> Windows::RenewIrvo(const base::Context& ctx, const wgconfig::Config& cfg) {
  if (!engine || endpoint.empty()) return base::fail("tunnel is not up");
  if (cfg.DNS.empty()) return base::fail("tunnel configuration has no DNS server");
  auto addr = resolveEndpoint(ctx, cfg, exitLookup());
  if (!addr) return std::unexpected(addr.error());
  const std::string e = addr->toString();
  const std::string a = cfg.Address.addr().toString();
  const std::string d = cfg.DNS.front().toString();
  const std::string port = std::to_string(cfg.Endpoint.port);

  // One set text replaces the key and the peer together, so the old peer
  // never stays beside the new one; the device takes it whole or not at all.
  std::vector<wgconfig::Peer> peers{cfg.ClientPeer(base::joinHostPort(e, port))};
  auto text = cfg.UAPI(0, peers);
  if (!text) return std::unexpected(text.error());
  static constexpr std::string_view kReplace = "replace_peers=true\n";
  std::string full;
  full.reserve(kReplace.size() + text->view().size());
  full.append(kReplace).append(text->view());
  const base::SecretString set(std::move(full));
  if (auto r = engine->Configure(set.view()); !r) return std::unexpected(r.error());

  // From here the device runs the new grant: whatever fails now clears the
  // tunnel rather than leave it half changed.
  std::vector<Command> cmds;
  if (a != address) cmds.push_back(setAddress(a));
  if (d != dns) cmds.push_back(setDNS(d));
  const bool newExit = e != endpoint;
  if (newExit) {
    runIgnored("route", {"delete", endpoint});
    runIgnored("route", {"delete", e});
  }
  const bool opening = newExit || port != exitPort || a != address || d != dns;
  // The blocks name the DNS server and, for an IPv6 exit, the exit.
  const bool ipv6Exit = e.find(':') != std::string::npos || endpoint.find(':') != std::string::npos;
  const bool blocks = d != dns || (newExit && ipv6Exit);
  address = a;
  dns = d;
  exitPort = port;
  endpoint = e;
  auto done = opening && locked() ? holdTunnelOpening(ctx, e) : base::Result<void>{};
  if (done) done = runAll(ctx, cmds);
  if (done && newExit) done = addHostRoute(ctx, e, gateway, gatewayInterface);
  if (done && blocks) done = installVPNBlocks(ctx);
  if (!done) {
    (void)Clear(ctx);
    return done;
  }
  return {};
}

base::Result<void> Windows::ReadyGrant(const base::Context& ctx, wgconfig::Config& cfg) {
  auto addr = resolveEndpoint(ctx, cfg, exitLookup());
  if (!addr) return std::unexpected(addr.error());
  cfg.Endpoint.addr = *addr;
  cfg.EndpointDNS.clear();
  return {};
}

std::optional<app::TunnelActivity> Windows::Activity() {
  if (!engine) return std::nullopt;
  return engine->Activity();
}

base::Result<void> Windows::FollowGateway(const base::Context& ctx) {
  if (!engine || endpoint.empty()) return {};
  auto now = physicalDefaultRoute(ctx);
  if (!now) return std::unexpected(now.error());
  // Another adapter with the same gateway address, or a host route that
  // Windows dropped with its adapter, needs the route as much as a new
  // gateway does.
  if (now->route.gateway == gateway && now->route.interface == gatewayInterface &&
      hasHostRoute(now->text, endpoint, gateway)) {
    return {};
  }
  runIgnored("route", {"delete", endpoint});
  if (auto r = addHostRoute(ctx, endpoint, now->route.gateway, now->route.interface); !r) return r;
  gateway = now->route.gateway;
  gatewayInterface = now->route.interface;
  return {};
}

base::Result<void> Windows::Clear(const base::Context&) {
  closeEngine();
  std::string routed = endpoint;
  if (routed.empty()) {
    // Tied to no context, as the rest of Clear: it runs whatever happens.
    auto recorded = serviceValue(base::Context::Background(), kExitRouteValue);
    if (recorded && base::IPAddr::parse(*recorded)) routed = *recorded;
  }
  if (!routed.empty()) runIgnored("route", {"delete", routed});
  runIgnored("reg", {"delete", kServiceKey, "/v", kExitRouteValue, "/f"});
  endpoint.clear();
  gateway.clear();
  gatewayInterface.clear();
  for (const char* half : kSplitHalves) {
    const auto del = deleteSplitRoute(half);
    runIgnored(del.program, del.args);
  }
  RemoveVPNBlocks();
  // Tor mode's proxy keeps running: without ProxyEnable no program is sent
  // to it, and the next Tor mode writes the same value again.
  runIgnored("reg", {"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"});
  return {};
}

LookupFunc Windows::exitLookup() {
  if (!locked()) return &lookupIPv4Until;
  // Under lockdown the exit's name is found through the tunnel, the cache
  // or the addresses recorded when it was last found.
  return [this](const base::Context& ctx, const std::string& name) -> base::Result<std::vector<base::IPAddr>> {
    std::vector<base::IPAddr> out;
    for (const auto& a : lockdown_.addressesOf(ctx, name)) {
      if (auto ip = base::IPAddr::parse(a)) out.push_back(*ip);
    }
    return out;
  };
}

std::string Windows::lockdownTorNote(const std::string& program, bool openToUsers) {
  std::string note =
      "Under lockdown, inbound traffic, UDP and IPv6 outside loopback are blocked, and direct IPv4 TCP is allowed "
      "only for the Tor client's program (" + program + ") and for programs that Windows Firewall lets out by a rule "
      "of their own.";
  if (openToUsers) {
    note += " Ordinary users can change that program or add files to its folder, and what they put there gets the "
            "same way out.";
  }
  return note;
}

std::vector<std::string> Windows::ControlPlaneAddresses(const base::Context& ctx) {
  // Only while the block is in place: in "off" the name resolves as usual.
  if (!locked() || !lockdown_.known()) return {};
  return lockdown_.controlAddresses(ctx);
}

std::uint16_t Windows::TorProxyPort() const { return torProxy_ ? torProxy_->port() : 0; }

base::Result<app::Result> Windows::Blackhole(const base::Context& ctx, const std::string&) {
  if (!elevated_ || !elevated_()) return base::fail("kill switch needs an elevated process");
  closeEngine();
  if (auto r = installDNSBlocks(ctx); !r) return std::unexpected(r.error());
  if (locked()) {
    if (auto r = blockAll(ctx); !r) return std::unexpected(r.error());
    return app::Result{"none", kLockdownBlockAll};
  }
  return app::Result{"none", "dns-block-only"};
}

base::Result<app::Result> Windows::ApplyTor(const base::Context& ctx, const tor::Availability& a) {
  if (!elevated_ || !elevated_()) return base::fail("Tor mode needs an elevated process");
  auto hp = base::splitHostPort(a.SOCKSAddr);
  if (!hp) return base::fail("tor socks address is invalid");
  auto socks = socksTarget(*hp);
  if (!socks) return base::fail("tor socks address is invalid");

  // Coming straight from VPN mode, the tunnel, its host route and the split
  // routes go first: Tor mode records no tunnel, so none may stay running.
  if (engine || !endpoint.empty()) (void)Clear(ctx);

  // Browsers read a "socks=" entry as SOCKS4 and look every name up with
  // the PC's own resolvers. Over an HTTP proxy they pass the name on, so
  // http and https go to our proxy, which hands names to Tor over SOCKS5;
  // the socks entry stays for programs that speak SOCKS themselves. The
  // value is a proxy list of "scheme=server:port" entries separated by
  // semicolons ("WINHTTP_PROXY_INFO structure").
  if (!torProxy_ || torProxyTarget_ != a.SOCKSAddr) {
    torProxy_.reset();
    auto started = connectproxy::Server::Start(connectproxy::socksDialer(socks->first, socks->second));
    if (!started) return std::unexpected(started.error());
    torProxy_ = std::move(*started);
    torProxyTarget_ = a.SOCKSAddr;
  }
  const std::string local = "127.0.0.1:" + std::to_string(torProxy_->port());
  const std::string server = "http=" + local + ";https=" + local + ";socks=" + hp->host + ":" + hp->port;
  const std::vector<Command> cmds = {
      {"reg", {"add", kInternetSettings, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}},
      {"reg", {"add", kInternetSettings, "/v", "ProxyServer", "/d", server, "/f"}},
  };
  if (auto r = runAll(ctx, cmds); !r) return std::unexpected(r.error());
  if (auto r = installDNSBlocks(ctx); !r) return std::unexpected(r.error());
  if (locked()) {
    // Direct TCP for the Tor client's program alone, by its full path: the
    // one that listens on the SOCKS address.
    const auto& settings = lockdown_.settings();
    auto program = settings.listenerProgram ? settings.listenerProgram(socks->first, socks->second)
                                            : programListeningOn(socks->first, socks->second);
    if (!program) return base::failWrap("lockdown cannot tell the Tor client's program", program.error());
    if (!usableProgramPath(*program)) {
      return base::fail("lockdown cannot tell the Tor client's program: its path \"" + *program + "\" is not usable");
    }
    policy::LockdownOpening torOpening;
    torOpening.directTCP4 = true;
    torOpening.directTCP4Program = *program;
    if (auto r = lockdown_.hold(ctx, torOpening); !r) return std::unexpected(r.error());
    const bool open = settings.openToUsers ? settings.openToUsers(*program) : writableByOrdinaryUsers(*program);
    return app::Result{"local-tor", std::string(kLockdownTor) + (a.Transparent ? "" : "-not-transparent"),
                       lockdownTorNote(*program, open)};
  }
  return app::Result{"local-tor", a.Transparent ? "system-proxy-socks-and-dns-block"
                                                 : "system-proxy-socks-and-dns-block-not-transparent"};
}

}  // namespace sys
