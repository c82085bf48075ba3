#include "tor/tor.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "base/netip.h"
#include "tor/sock.h"

namespace tor {

namespace {

using Clock = Socket::Clock;
using namespace std::chrono_literals;

constexpr const char kDefaultSOCKS[] = "127.0.0.1:9050";
constexpr auto kSOCKSConnectTimeout = 2s;
constexpr auto kSOCKSGreetingTimeout = 2s;
constexpr auto kPortTimeout = 500ms;

// The order is what the user reads: the general limits first, then the one
// that only applies when the machine cannot be redirected transparently.
constexpr std::array<const char*, 4> kBaseLimits = {
    "UDP other than DNS is dropped. Tor does not carry it.",
    "This is not Tor Browser. Fonts, screen size, and APIs are unchanged.",
    "Transparent mode uses one machine-wide circuit, not per-site isolation.",
    "The Tor executable is not bundled.",
};
// Nothing in Tor mode blocks a program that ignores the proxy, so the
// sentence says where its traffic goes rather than promise a block.
constexpr const char kSOCKSOnlyLimit[] =
    "TransPort or DNSPort is not open. Only programs that use SOCKS reach Tor. Other programs connect directly, "
    "outside Tor.";

// Opens a connection to addr. The caller interrupts the socket when ctx
// ends (its deadline included), so the error names the context's reason
// rather than the bare interruption.
base::Result<void> connectWithin(const base::Context& ctx, Socket& sock, const std::string& addr,
                                 Clock::duration timeout) {
  const std::string what = "dial tcp " + addr;
  auto hp = base::splitHostPort(addr);
  if (!hp) return base::failWrap(what, hp.error());
  if (auto e = ctx.err()) return base::failWrap(what, *e);
  auto r = sock.connect(hp->host, hp->port, Clock::now() + timeout);
  if (!r) {
    if (auto e = ctx.err()) return base::failWrap(what, *e);
    return base::failWrap(what, r.error());
  }
  return {};
}

// Whether a TCP connection to addr can be opened; it is closed at once.
base::Result<void> dial(const base::Context& ctx, const std::string& addr) {
  Socket sock;
  // Declared after the socket so that it is unregistered before the socket goes.
  auto reg = ctx.onDone([&sock] { sock.interrupt(); });
  if (auto r = connectWithin(ctx, sock, addr, kPortTimeout); !r) return r;
  return sock.close();
}

}  // namespace

base::Result<void> ProbeSOCKS(const base::Context& ctx, const std::string& addr) {
  Socket sock;  // closed on every way out by its destructor
  auto reg = ctx.onDone([&sock] { sock.interrupt(); });
  if (auto r = connectWithin(ctx, sock, addr, kSOCKSConnectTimeout); !r) {
    return base::failWrap("tor socks is not reachable", r.error());
  }
  const Clock::time_point deadline = Clock::now() + kSOCKSGreetingTimeout;
  // Version 5, one method offered: 0, no authentication required.
  const std::array<std::uint8_t, 3> greeting = {0x05, 0x01, 0x00};
  if (!sock.writeAll(greeting, deadline)) return base::fail("tor socks did not accept a greeting");
  std::array<std::uint8_t, 2> reply{};
  if (!sock.readFull(reply, deadline) || reply[0] != 0x05 || reply[1] != 0x00) {
    return base::fail("tor socks refused no-auth");
  }
  return {};
}

base::Result<Availability> Inspect(const base::Context& ctx, const std::string& socksAddr,
                                   const std::string& transAddr, const std::string& dnsAddr) {
  const std::string socks = socksAddr.empty() ? std::string(kDefaultSOCKS) : socksAddr;
  if (auto r = ProbeSOCKS(ctx, socks); !r) return std::unexpected(r.error());

  Availability a;
  a.SOCKS = true;
  a.SOCKSAddr = socks;
  a.TransAddr = transAddr;
  a.DNSAddr = dnsAddr;

  // One after the other, and the DNSPort even when the TransPort failed.
  bool transOpen = !transAddr.empty() && dial(ctx, transAddr).has_value();
  bool dnsOpen = !dnsAddr.empty() && dial(ctx, dnsAddr).has_value();

  a.Transparent = transOpen && dnsOpen;
  a.Coverage = a.Transparent ? "tcp-and-dns-redirected" : "socks-fail-closed";
  a.HonestLimits.assign(kBaseLimits.begin(), kBaseLimits.end());
  if (!a.Transparent) a.HonestLimits.emplace_back(kSOCKSOnlyLimit);
  return a;
}

}  // namespace tor
