#include "wgconfig/config.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/strings.h"

namespace wgconfig {
namespace {

constexpr std::size_t kKeyLen = 32;

// The service's address pool; every client address and tunnel DNS server
// lies inside it.
base::IPPrefix pool() { return base::IPPrefix(base::IPAddr::v4(10, 64, 0, 0), 16); }

// The exit's side of the tunnel; never a client address.
constexpr std::string_view kExitTunnelAddr = "10.64.0.1";

void wipeString(std::string& s) {
  if (s.capacity() > 0) base::secureZero(s.data(), s.capacity());
  s.clear();
}

// The device grant as the control plane sends it, before validation.
struct InterfaceGrant {
  std::string PrivateKey;
  std::string PublicKey;
  std::string Address;
  std::vector<std::string> DNS;
  std::int64_t MTU = 0;
};

struct PeerGrant {
  std::string PublicKey;
  std::string Endpoint;
  std::vector<std::string> Allowed;
  std::int64_t Keepalive = 0;
};

struct Grant {
  std::string Coverage;
  bool DeviceWide = false;
  bool Browser = false;
  std::string DNSMode;
  std::string KillSwitch;
  std::string ExpiresAt;
  InterfaceGrant Interface;
  PeerGrant Peer;

  Grant() = default;
  Grant(const Grant&) = delete;
  Grant& operator=(const Grant&) = delete;
  // The private key text must not outlive the decoding.
  ~Grant() { wipeString(Interface.PrivateKey); }
};

// Assigns a decoded member to its field; false on a type mismatch.
template <class T>
bool take(base::Result<T> r, T& field) {
  if (!r) return false;
  field = std::move(*r);
  return true;
}

bool decodeInterface(const base::json::Value* obj, InterfaceGrant& g) {
  if (!obj) return true;
  namespace json = base::json;
  bool ok = true;
  // Every member is decoded, so that a type error anywhere is found before
  // any rule runs.
  ok &= take(json::asString(json::member(*obj, "privateKey")), g.PrivateKey);
  ok &= take(json::asString(json::member(*obj, "publicKey")), g.PublicKey);
  ok &= take(json::asString(json::member(*obj, "address")), g.Address);
  ok &= take(json::asStringArray(json::member(*obj, "dns")), g.DNS);
  ok &= take(json::asInt(json::member(*obj, "mtu")), g.MTU);
  return ok;
}

bool decodePeer(const base::json::Value* obj, PeerGrant& g) {
  if (!obj) return true;
  namespace json = base::json;
  bool ok = true;
  ok &= take(json::asString(json::member(*obj, "publicKey")), g.PublicKey);
  ok &= take(json::asString(json::member(*obj, "endpoint")), g.Endpoint);
  ok &= take(json::asStringArray(json::member(*obj, "allowedIps")), g.Allowed);
  ok &= take(json::asInt(json::member(*obj, "persistentKeepalive")), g.Keepalive);
  return ok;
}

// Zeroes, in the parsed document, every text that could be the client's
// private key, so the document does not keep a copy of it once dropped.
void wipePrivateKeyTexts(base::json::Value& doc) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!base::equalFoldASCII(it.key(), "interface") || !it.value().is_object()) continue;
    for (auto m = it.value().begin(); m != it.value().end(); ++m) {
      if (base::equalFoldASCII(m.key(), "privateKey") && m.value().is_string()) {
        wipeString(m.value().get_ref<std::string&>());
      }
    }
  }
}

bool decode(std::string_view text, Grant& g) {
  auto parsed = base::json::parseExactlyOne(text);
  if (!parsed) return false;
  base::json::Value& doc = *parsed;
  struct WipeDoc {
    base::json::Value& doc;
    ~WipeDoc() { wipePrivateKeyTexts(doc); }
  } wipeDoc{doc};

  // A top-level null decodes to the empty grant.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;

  namespace json = base::json;
  bool ok = true;
  ok &= take(json::asString(json::member(doc, "coverage")), g.Coverage);
  ok &= take(json::asBool(json::member(doc, "deviceWide")), g.DeviceWide);
  ok &= take(json::asBool(json::member(doc, "browserOnly")), g.Browser);
  ok &= take(json::asString(json::member(doc, "dns")), g.DNSMode);
  ok &= take(json::asString(json::member(doc, "killSwitch")), g.KillSwitch);
  ok &= take(json::asString(json::member(doc, "expiresAt")), g.ExpiresAt);
  auto iface = json::asObject(json::member(doc, "interface"));
  auto peer = json::asObject(json::member(doc, "peer"));
  ok &= iface.has_value() && peer.has_value();
  if (iface) ok &= decodeInterface(*iface, g.Interface);
  if (peer) ok &= decodePeer(*peer, g.Peer);
  return ok;
}

// Wipes the private key of a configuration under construction unless it
// is handed to the caller.
struct WipeUnlessReleased {
  Config& cfg;
  bool released = false;
  ~WipeUnlessReleased() {
    if (!released) cfg.PrivateKey.wipe();
  }
};

}  // namespace

base::Result<base::SharedBytes> key(std::string_view text) {
  auto decoded = base::decodeBase64(base::trimSpace(text));
  if (!decoded) return base::fail("expected 32 bytes");
  std::vector<std::uint8_t>& bytes = *decoded;
  struct Zero {
    std::vector<std::uint8_t>& b;
    ~Zero() {
      if (!b.empty()) base::secureZero(b.data(), b.size());
    }
  } zero{bytes};
  if (bytes.size() != kKeyLen) return base::fail("expected 32 bytes");
  if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    return base::fail("blank key");
  }
  return base::SharedBytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

base::Result<SplitEndpoint> splitEndpoint(std::string_view text) {
  auto hp = base::splitHostPort(text);
  if (!hp) return base::fail("exit endpoint is invalid");
  auto port = base::lookupUDPPort(hp->port);
  if (!port || *port < 1 || *port > 65535) return base::fail("exit port is invalid");
  std::string host = base::toLowerASCII(hp->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || host.find_first_of(" /@%") != std::string::npos) {
    return base::fail("exit host is invalid");
  }
  return SplitEndpoint{std::move(host), static_cast<std::uint16_t>(*port)};
}

bool publicEnough(const base::IPAddr& addr) {
  if (addr.isUnspecified()) return false;
  const base::IPAddr inner = addr.unmap();
  if (inner.isMulticast()) return false;
  if (inner.isLinkLocalUnicast()) return false;
  if (addr.is4()) {
    const auto& b = addr.bytes();
    if (b[0] == 0) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
  }
  return true;
}

base::Result<Config> ParseGrant(std::string_view text) {
  Grant g;
  if (!decode(text, g)) return base::fail("device grant is not JSON");

  if (g.Coverage != "device" || !g.DeviceWide || g.Browser || g.DNSMode != "through-tunnel" ||
      g.KillSwitch != "fail-closed") {
    return base::fail("device grant is not a fail-closed IRVO tunnel");
  }

  Config cfg;
  WipeUnlessReleased guard{cfg};

  auto priv = key(g.Interface.PrivateKey);
  wipeString(g.Interface.PrivateKey);
  if (!priv) return base::failWrap("client private key", priv.error());
  cfg.PrivateKey = std::move(*priv);

  auto pub = key(g.Interface.PublicKey);
  if (!pub) return base::failWrap("client public key", pub.error());
  cfg.PublicKey = std::move(*pub);

  auto exitKey = key(g.Peer.PublicKey);
  if (!exitKey) return base::failWrap("exit public key", exitKey.error());
  cfg.PeerPublic = std::move(*exitKey);

  auto addr = base::IPPrefix::parse(g.Interface.Address);
  if (!addr || addr->bits() != 32) {
    return base::fail("client address must be a /32 inside the IRVO pool");
  }
  const base::IPPrefix irvoPool = pool();
  if (!irvoPool.contains(addr->addr()) || addr->addr().toString() == kExitTunnelAddr) {
    return base::fail("client address is outside the IRVO pool");
  }
  cfg.Address = std::move(*addr);

  if (g.Interface.MTU < 1280 || g.Interface.MTU > 1420) {
    return base::fail("mtu is outside 1280-1420");
  }
  cfg.MTU = static_cast<int>(g.Interface.MTU);

  if (g.Interface.DNS.empty()) return base::fail("tunnel DNS is required");
  cfg.DNS.reserve(g.Interface.DNS.size());
  for (const auto& entry : g.Interface.DNS) {
    auto ip = base::IPAddr::parse(entry);
    if (!ip || !irvoPool.contains(*ip)) return base::fail("DNS must be an address inside the tunnel");
    cfg.DNS.push_back(std::move(*ip));
  }

  const auto& allowed = g.Peer.Allowed;
  if (allowed.size() != 2 || allowed[0] != "0.0.0.0/0" || allowed[1] != "::/0") {
    return base::fail("device mode requires a full tunnel");
  }
  for (const auto& entry : allowed) {
    auto p = base::IPPrefix::parse(entry);
    if (!p) return base::fail("device mode requires a full tunnel");
    cfg.AllowedIPs.push_back(std::move(*p));
  }

  auto ep = splitEndpoint(g.Peer.Endpoint);
  if (!ep) return std::unexpected(std::move(ep.error()));

  if (g.Peer.Keepalive < 15 || g.Peer.Keepalive > 120) return base::fail("keepalive is invalid");
  cfg.Keepalive = static_cast<int>(g.Peer.Keepalive);

  auto expires = base::Time::parseRFC3339(g.ExpiresAt);
  if (!expires) return base::fail("expiry is invalid");
  cfg.Expires = *expires;

  cfg.EndpointDNS = ep->host;
  if (auto ip = base::IPAddr::parse(ep->host)) {
    if (!publicEnough(*ip)) return base::fail("exit address is refused");
    cfg.Endpoint = base::AddrPort{std::move(*ip), ep->port};
  } else {
    // A host name, resolved later by the system side; only the port counts.
    cfg.Endpoint = base::AddrPort{base::IPAddr::v4(0, 0, 0, 0), ep->port};
  }

  guard.released = true;
  return cfg;
}

base::Result<base::SecretString> Config::UAPI(int listenPort, const std::vector<Peer>& peers) const {
  const bool haveKey = PrivateKey.size() == kKeyLen;
  if (!haveKey && listenPort == 0) return base::fail("private key is required");

  // Check every peer and size the text first, so that the buffer holding
  // the private key is never reallocated (leaving a stray copy) and a
  // failure leaves no partial text behind.
  constexpr std::size_t kIntDigits = 11;
  std::size_t size = 0;
  if (haveKey) size += 12 + 2 * kKeyLen + 1;
  if (listenPort > 0) size += 12 + kIntDigits + 1;
  for (const auto& p : peers) {
    if (p.PublicKey.size() != kKeyLen) return base::fail("peer public key is invalid");
    size += 11 + 2 * kKeyLen + 1;
    if (!p.Endpoint.empty()) size += 9 + p.Endpoint.size() + 1;
    if (p.Keepalive > 0) size += 30 + kIntDigits + 1;
    if (p.AllowedIPs.empty()) return base::fail("peer is missing allowed IPs");
    for (const auto& a : p.AllowedIPs) size += 11 + a.size() + 1;
  }

  std::string out;
  out.reserve(size);
  if (haveKey) {
    std::string hex = base::hexLower(PrivateKey.data(), PrivateKey.size());
    out.append("private_key=").append(hex).push_back('\n');
    wipeString(hex);
  }
  if (listenPort > 0) out.append("listen_port=").append(std::to_string(listenPort)).push_back('\n');
  for (const auto& p : peers) {
    out.append("public_key=").append(base::hexLower(p.PublicKey.data(), p.PublicKey.size())).push_back('\n');
    if (!p.Endpoint.empty()) out.append("endpoint=").append(p.Endpoint).push_back('\n');
    if (p.Keepalive > 0) {
      out.append("persistent_keepalive_interval=").append(std::to_string(p.Keepalive)).push_back('\n');
    }
    for (const auto& a : p.AllowedIPs) out.append("allowed_ip=").append(a).push_back('\n');
  }
  return base::SecretString(std::move(out));
}

Peer Config::ClientPeer(std::string endpoint) const {
  Peer p;
  p.PublicKey = PeerPublic;
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs.reserve(AllowedIPs.size());
  for (const auto& a : AllowedIPs) p.AllowedIPs.push_back(a.toString());
  p.Keepalive = Keepalive;
  return p;
}

void Config::Wipe() const { PrivateKey.wipe(); }

}  // namespace wgconfig
