#include "wgconfig/config.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace wgconfig {
namespace {

using Json = nlohmann::ordered_json;

// Three unrelated keys: the client public key deliberately does not belong
// to the private key, which the grant check does not compare.
constexpr const char* kPriv = "POOKMdh/Js10G8JpELdeBaxT+qFI75Y95Isy2YAnznU=";
constexpr const char* kPrivHex = "3ce38a31d87f26cd741bc26910b75e05ac53faa148ef963de48b32d98027ce75";
constexpr const char* kPub = "4TyX8k2oA165FG/KJYDbNpHsR6L9WLMOacQfetUwi+Y=";
constexpr const char* kPubHex = "e13c97f24da8035eb9146fca2580db3691ec47a2fd58b30e69c41f7ad5308be6";
constexpr const char* kExit = "8CFSg7TlFkd4qdoLPG2ezwAxYpPE9SZXiLnqG0x9rt8=";
constexpr const char* kExitHex = "f0215283b4e5164778a9da0b3c6d9ecf00316293c4f5265788b9ea1b4c7daedf";
constexpr const char* kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr const char* kKey31 = "POOKMdh/Js10G8JpELdeBaxT+qFI75Y95Isy2YAnzg==";
constexpr const char* kKey33 = "POOKMdh/Js10G8JpELdeBaxT+qFI75Y95Isy2YAnznUB";
constexpr const char* kPrivUnpadded = "POOKMdh/Js10G8JpELdeBaxT+qFI75Y95Isy2YAnznU";

constexpr std::int64_t kBaseExpiry = 1801439999;  // 2027-01-31T23:59:59Z

Json baseGrant() {
  return Json::parse(std::string(R"({
    "coverage": "device",
    "deviceWide": true,
    "browserOnly": false,
    "dns": "through-tunnel",
    "killSwitch": "fail-closed",
    "expiresAt": "2027-01-31T23:59:59Z",
    "interface": {
      "privateKey": ")") + kPriv + R"(",
      "publicKey": ")" + kPub + R"(",
      "address": "10.64.3.9/32",
      "dns": ["10.64.0.1"],
      "mtu": 1380
    },
    "peer": {
      "publicKey": ")" + kExit + R"(",
      "endpoint": "203.0.113.7:51820",
      "allowedIps": ["0.0.0.0/0", "::/0"],
      "persistentKeepalive": 25
    }
  })");
}

// One change to the base grant, addressed by JSON pointer.
using Edit = std::function<void(Json&)>;

Edit set(std::string ptr, Json value) {
  return [ptr = std::move(ptr), value = std::move(value)](Json& j) { j[Json::json_pointer(ptr)] = value; };
}

Edit drop(std::string ptr) {
  return [ptr = std::move(ptr)](Json& j) {
    Json::json_pointer p(ptr);
    j[p.parent_pointer()].erase(p.back());
  };
}

// Gives the member at ptr another name, keeping its value.
Edit rename(std::string ptr, std::string name) {
  return [ptr = std::move(ptr), name = std::move(name)](Json& j) {
    Json::json_pointer p(ptr);
    Json& parent = j[p.parent_pointer()];
    Json value = parent[p.back()];
    parent.erase(p.back());
    parent[name] = value;
  };
}

std::string grant(const std::vector<Edit>& edits = {}) {
  Json j = baseGrant();
  for (const auto& e : edits) e(j);
  return j.dump();
}

// text with ins put in at pos.
std::string splice(std::string_view text, std::size_t pos, std::string_view ins) {
  return std::string(text.substr(0, pos)).append(ins).append(text.substr(pos));
}

std::vector<std::uint8_t> bytesOf(const base::SharedBytes& b) { return {b.data(), b.data() + b.size()}; }

std::string hexOf(const base::SharedBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b.bytes()) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<base::IPAddr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.toString());
  return out;
}

std::vector<std::string> texts(const std::vector<base::IPPrefix>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.toString());
  return out;
}

std::string errorOf(const base::Result<Config>& r) { return r ? std::string("<accepted>") : r.error().text; }

TEST(ParseGrant, FillsEveryFieldOfTheBaseGrant) {
  auto cfg = ParseGrant(grant());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(hexOf(cfg->PrivateKey), kPrivHex);
  EXPECT_EQ(hexOf(cfg->PublicKey), kPubHex);
  EXPECT_EQ(cfg->Address.toString(), "10.64.3.9/32");
  EXPECT_EQ(texts(cfg->DNS), std::vector<std::string>{"10.64.0.1"});
  EXPECT_EQ(cfg->MTU, 1380);
  EXPECT_EQ(hexOf(cfg->PeerPublic), kExitHex);
  EXPECT_EQ(cfg->Endpoint.toString(), "203.0.113.7:51820");
  EXPECT_EQ(cfg->EndpointDNS, "203.0.113.7");
  EXPECT_EQ(texts(cfg->AllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(cfg->Keepalive, 25);
  EXPECT_EQ(cfg->Expires, base::Time::fromUnix(kBaseExpiry));
  // The three key buffers are distinct.
  EXPECT_FALSE(cfg->PrivateKey.sharesWith(cfg->PublicKey));
  EXPECT_FALSE(cfg->PrivateKey.sharesWith(cfg->PeerPublic));
}

struct RefusedCase {
  const char* name;
  std::vector<Edit> edits;
  const char* want;
};

void expectRefused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(ParseGrant(grant(c.edits))), c.want);
  }
}

constexpr const char* kNotJSON = "device grant is not JSON";
constexpr const char* kMode = "device grant is not a fail-closed IRVO tunnel";
constexpr const char* kNotSlash32 = "client address must be a /32 inside the IRVO pool";
constexpr const char* kOutsidePool = "client address is outside the IRVO pool";
constexpr const char* kMTU = "mtu is outside 1280-1420";
constexpr const char* kNoDNS = "tunnel DNS is required";
constexpr const char* kBadDNS = "DNS must be an address inside the tunnel";
constexpr const char* kFullTunnel = "device mode requires a full tunnel";
constexpr const char* kBadEndpoint = "exit endpoint is invalid";
constexpr const char* kBadPort = "exit port is invalid";
constexpr const char* kBadHost = "exit host is invalid";
constexpr const char* kKeepalive = "keepalive is invalid";
constexpr const char* kExpiry = "expiry is invalid";
constexpr const char* kRefusedExit = "exit address is refused";

TEST(ParseGrant, EachRuleRefusesWithItsMessage) {
  expectRefused({
      // Mode members, compared exactly.
      {"coverage with capital D", {set("/coverage", "Device")}, kMode},
      {"coverage missing", {drop("/coverage")}, kMode},
      {"coverage null", {set("/coverage", nullptr)}, kMode},
      {"deviceWide missing", {drop("/deviceWide")}, kMode},
      {"deviceWide false", {set("/deviceWide", false)}, kMode},
      {"browserOnly true", {set("/browserOnly", true)}, kMode},
      {"dns mode other case", {set("/dns", "Through-Tunnel")}, kMode},
      {"dns mode missing", {drop("/dns")}, kMode},
      {"killSwitch fail-open", {set("/killSwitch", "fail-open")}, kMode},
      {"killSwitch with blank", {set("/killSwitch", "fail-closed ")}, kMode},

      // Keys.
      {"private key all zero", {set("/interface/privateKey", kZeroKey)}, "client private key: blank key"},
      {"private key 31 bytes", {set("/interface/privateKey", kKey31)}, "client private key: expected 32 bytes"},
      {"private key 33 bytes", {set("/interface/privateKey", kKey33)}, "client private key: expected 32 bytes"},
      {"private key without padding", {set("/interface/privateKey", kPrivUnpadded)},
       "client private key: expected 32 bytes"},
      {"private key URL alphabet", {set("/interface/privateKey", "POOKMdh_Js10G8JpELdeBaxT-qFI75Y95Isy2YAnznU=")},
       "client private key: expected 32 bytes"},
      {"private key missing", {drop("/interface/privateKey")}, "client private key: expected 32 bytes"},
      {"interface null", {set("/interface", nullptr)}, "client private key: expected 32 bytes"},
      {"public key all zero", {set("/interface/publicKey", kZeroKey)}, "client public key: blank key"},
      {"public key 31 bytes", {set("/interface/publicKey", kKey31)}, "client public key: expected 32 bytes"},
      {"exit key all zero", {set("/peer/publicKey", kZeroKey)}, "exit public key: blank key"},
      {"exit key missing", {drop("/peer/publicKey")}, "exit public key: expected 32 bytes"},
      {"peer null", {set("/peer", nullptr)}, "exit public key: expected 32 bytes"},

      // Address form, then pool.
      {"address /24", {set("/interface/address", "10.64.12.7/24")}, kNotSlash32},
      {"address without length", {set("/interface/address", "10.64.3.9")}, kNotSlash32},
      {"address empty", {set("/interface/address", "")}, kNotSlash32},
      {"address leading zero", {set("/interface/address", "10.64.03.9/32")}, kNotSlash32},
      {"address length with sign", {set("/interface/address", "10.64.3.9/+32")}, kNotSlash32},
      {"address with zone", {set("/interface/address", "fe80::1%eth0/32")}, kNotSlash32},
      {"address reserved for the exit", {set("/interface/address", "10.64.0.1/32")}, kOutsidePool},
      {"address next pool", {set("/interface/address", "10.65.0.2/32")}, kOutsidePool},
      {"address below pool", {set("/interface/address", "10.63.255.255/32")}, kOutsidePool},
      {"address IPv6 /32", {set("/interface/address", "fd00::1/32")}, kOutsidePool},
      {"address mapped IPv4 /32", {set("/interface/address", "::ffff:10.64.3.9/32")}, kOutsidePool},

      // MTU.
      {"mtu 1279", {set("/interface/mtu", 1279)}, kMTU},
      {"mtu 1421", {set("/interface/mtu", 1421)}, kMTU},
      {"mtu missing", {drop("/interface/mtu")}, kMTU},
      {"mtu negative", {set("/interface/mtu", -1380)}, kMTU},
      {"mtu huge", {set("/interface/mtu", 4294968676LL)}, kMTU},

      // DNS.
      {"dns empty", {set("/interface/dns", Json::array())}, kNoDNS},
      {"dns missing", {drop("/interface/dns")}, kNoDNS},
      {"dns outside pool", {set("/interface/dns", Json::array({"1.1.1.1"}))}, kBadDNS},
      {"dns second outside pool", {set("/interface/dns", Json::array({"10.64.0.1", "1.1.1.1"}))}, kBadDNS},
      {"dns prefix", {set("/interface/dns", Json::array({"10.64.0.0/16"}))}, kBadDNS},
      {"dns with blank", {set("/interface/dns", Json::array({"10.64.0.1 "}))}, kBadDNS},
      {"dns null element", {set("/interface/dns", Json::array({nullptr}))}, kBadDNS},
      {"dns IPv6 with zone", {set("/interface/dns", Json::array({"fe80::1%eth0"}))}, kBadDNS},
      {"dns mapped pool address", {set("/interface/dns", Json::array({"::ffff:10.64.0.1"}))}, kBadDNS},

      // Allowed IPs.
      {"allowed reversed", {set("/peer/allowedIps", Json::array({"::/0", "0.0.0.0/0"}))}, kFullTunnel},
      {"allowed IPv4 only", {set("/peer/allowedIps", Json::array({"0.0.0.0/0"}))}, kFullTunnel},
      {"allowed third entry", {set("/peer/allowedIps", Json::array({"0.0.0.0/0", "::/0", "10.0.0.0/8"}))}, kFullTunnel},
      {"allowed other text of ::/0", {set("/peer/allowedIps", Json::array({"0.0.0.0/0", "::0/0"}))}, kFullTunnel},
      {"allowed missing", {drop("/peer/allowedIps")}, kFullTunnel},

      // Endpoint (more in its own table).
      {"endpoint without port", {set("/peer/endpoint", "203.0.113.7")}, kBadEndpoint},
      {"endpoint port 0", {set("/peer/endpoint", "203.0.113.7:0")}, kBadPort},
      {"endpoint host with zone", {set("/peer/endpoint", "[fe80::1%eth0]:51820")}, kBadHost},
      {"endpoint missing", {drop("/peer/endpoint")}, kBadEndpoint},

      // Keepalive.
      {"keepalive 0", {set("/peer/persistentKeepalive", 0)}, kKeepalive},
      {"keepalive 14", {set("/peer/persistentKeepalive", 14)}, kKeepalive},
      {"keepalive 121", {set("/peer/persistentKeepalive", 121)}, kKeepalive},
      {"keepalive missing", {drop("/peer/persistentKeepalive")}, kKeepalive},

      // Expiry.
      {"expiry date only", {set("/expiresAt", "2027-01-31")}, kExpiry},
      {"expiry without seconds", {set("/expiresAt", "2027-01-31T23:59Z")}, kExpiry},
      {"expiry without zone", {set("/expiresAt", "2027-01-31T23:59:59")}, kExpiry},
      {"expiry month 13", {set("/expiresAt", "2027-13-01T00:00:00Z")}, kExpiry},
      {"expiry missing", {drop("/expiresAt")}, kExpiry},

      // Exit address.
      {"exit unspecified", {set("/peer/endpoint", "0.0.0.0:51820")}, kRefusedExit},
      {"exit multicast", {set("/peer/endpoint", "224.0.0.5:51820")}, kRefusedExit},
  });
}

TEST(ParseGrant, ReportsOnlyTheFirstFailingRule) {
  expectRefused({
      {"mode before keys",
       {set("/coverage", "Device"), set("/interface/privateKey", kZeroKey), set("/interface/mtu", 1)},
       kMode},
      {"mode before everything else in an empty object",
       {drop("/coverage"), drop("/interface"), drop("/peer")},
       kMode},
      {"private key before public key",
       {set("/interface/privateKey", kKey31), set("/interface/publicKey", kZeroKey)},
       "client private key: expected 32 bytes"},
      {"public key before exit key",
       {set("/interface/publicKey", kZeroKey), set("/peer/publicKey", kKey31)},
       "client public key: blank key"},
      {"exit key before address",
       {set("/peer/publicKey", kZeroKey), set("/interface/address", "1.2.3.4/8")},
       "exit public key: blank key"},
      {"address form before mtu", {set("/interface/address", "10.64.3.9/31"), set("/interface/mtu", 1)}, kNotSlash32},
      {"address pool before mtu", {set("/interface/address", "10.64.0.1/32"), set("/interface/mtu", 1)}, kOutsidePool},
      {"mtu before dns", {set("/interface/mtu", 1500), set("/interface/dns", Json::array())}, kMTU},
      {"dns before allowed",
       {set("/interface/dns", Json::array({"8.8.8.8"})), set("/peer/allowedIps", Json::array())},
       kBadDNS},
      {"allowed before endpoint",
       {set("/peer/allowedIps", Json::array({"0.0.0.0/0"})), set("/peer/endpoint", "nope")},
       kFullTunnel},
      {"port before host", {set("/peer/endpoint", "bad host:0")}, kBadPort},
      {"endpoint before keepalive",
       {set("/peer/endpoint", "a/b:51820"), set("/peer/persistentKeepalive", 0)},
       kBadHost},
      {"keepalive before expiry",
       {set("/peer/persistentKeepalive", 0), set("/expiresAt", "soon")},
       kKeepalive},
      {"expiry before exit address",
       {set("/expiresAt", "soon"), set("/peer/endpoint", "0.0.0.0:51820")},
       kExpiry},
      // Decoding happens before any rule: a type error anywhere wins.
      {"type error after a mode fault",
       {set("/coverage", "Device"), set("/peer/persistentKeepalive", "25")},
       kNotJSON},
      {"type error after a key fault",
       {set("/interface/privateKey", kZeroKey), set("/expiresAt", 20270131)},
       kNotJSON},
  });
}

TEST(ParseGrant, RefusesWhatDoesNotDecode) {
  expectRefused({
      {"mtu as string", {set("/interface/mtu", "1380")}, kNotJSON},
      {"mtu with fraction", {set("/interface/mtu", 1380.0)}, kNotJSON},
      {"mtu 1380.5", {set("/interface/mtu", 1380.5)}, kNotJSON},
      {"keepalive as string", {set("/peer/persistentKeepalive", "25")}, kNotJSON},
      {"deviceWide as string", {set("/deviceWide", "true")}, kNotJSON},
      {"deviceWide as number", {set("/deviceWide", 1)}, kNotJSON},
      {"coverage as array", {set("/coverage", Json::array({"device"}))}, kNotJSON},
      {"interface as array", {set("/interface", Json::array())}, kNotJSON},
      {"peer as string", {set("/peer", "exit")}, kNotJSON},
      {"dns list as string", {set("/interface/dns", "10.64.0.1")}, kNotJSON},
      {"dns element as number", {set("/interface/dns", Json::array({10}))}, kNotJSON},
      {"allowed element as object", {set("/peer/allowedIps", Json::array({"0.0.0.0/0", Json::object()}))}, kNotJSON},
      {"private key as number", {set("/interface/privateKey", 0)}, kNotJSON},
      {"mode member as bool", {set("/killSwitch", true)}, kNotJSON},
  });

  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  const std::vector<Case> raw = {
      {"empty input", "", kNotJSON},
      {"blank input", " \n", kNotJSON},
      {"trailing garbage", grant() + "x", kNotJSON},
      {"second object", grant() + "{}", kNotJSON},
      {"truncated", grant().substr(0, 40), kNotJSON},
      {"array at top", std::string("[").append(grant()).append("]"), kNotJSON},
      {"string at top", "\"device\"", kNotJSON},
      {"number at top", "1", kNotJSON},
      {"trailing comma", R"({"coverage":"device",})", kNotJSON},
      {"mtu with exponent",
       [] {
         std::string g = grant();
         auto at = g.find("1380");
         return g.substr(0, at) + "1.38e3" + g.substr(at + 4);
       }(),
       kNotJSON},
      // Null decodes to the empty grant, which the mode rule refuses.
      {"null at top", "null", kMode},
      {"empty object", "{}", kMode},
  };
  for (const auto& c : raw) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(ParseGrant(c.text)), c.want);
  }
}

TEST(ParseGrant, AcceptsOddButValidForms) {
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"member names in other letter case",
       {rename("/deviceWide", "DeviceWide"), rename("/coverage", "COVERAGE"), rename("/interface/mtu", "MTU"),
        set("/interface/MTU", 1300), rename("/interface", "Interface"), rename("/peer/allowedIps", "AllowedIPs")},
       [](const Config& c) { EXPECT_EQ(c.MTU, 1300); }},
      {"unknown members ignored",
       {set("/extra", Json::array({1, 2})), set("/interface/listenPort", "x"), set("/peer/presharedKey", 7)},
       [](const Config& c) { EXPECT_EQ(c.MTU, 1380); }},
      {"browserOnly absent", {drop("/browserOnly")}, [](const Config&) {}},
      {"browserOnly null", {set("/browserOnly", nullptr)}, [](const Config&) {}},
      {"key with surrounding blanks",
       {set("/interface/privateKey", std::string(" \t") + kPriv + "\r\n ")},
       [](const Config& c) { EXPECT_EQ(hexOf(c.PrivateKey), kPrivHex); }},
      {"key with unicode spaces around",
       {set("/peer/publicKey", std::string("\u00a0") + kExit + "\u3000")},
       [](const Config& c) { EXPECT_EQ(hexOf(c.PeerPublic), kExitHex); }},
      {"key with line break inside",
       {set("/interface/publicKey", splice(kPub, 20, "\r\n"))},
       [](const Config& c) { EXPECT_EQ(hexOf(c.PublicKey), kPubHex); }},
      {"lowest pool address", {set("/interface/address", "10.64.0.0/32")},
       [](const Config& c) { EXPECT_EQ(c.Address.toString(), "10.64.0.0/32"); }},
      {"highest pool address", {set("/interface/address", "10.64.255.255/32")},
       [](const Config& c) { EXPECT_EQ(c.Address.toString(), "10.64.255.255/32"); }},
      {"mtu 1280", {set("/interface/mtu", 1280)}, [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }},
      {"mtu 1420", {set("/interface/mtu", 1420)}, [](const Config& c) { EXPECT_EQ(c.MTU, 1420); }},
      {"dns in grant order",
       {set("/interface/dns", Json::array({"10.64.255.53", "10.64.0.0", "10.64.0.1"}))},
       [](const Config& c) {
         EXPECT_EQ(texts(c.DNS), (std::vector<std::string>{"10.64.255.53", "10.64.0.0", "10.64.0.1"}));
       }},
      {"keepalive 15", {set("/peer/persistentKeepalive", 15)}, [](const Config& c) { EXPECT_EQ(c.Keepalive, 15); }},
      {"keepalive 120", {set("/peer/persistentKeepalive", 120)},
       [](const Config& c) { EXPECT_EQ(c.Keepalive, 120); }},
      {"expiry in the past", {set("/expiresAt", "2001-01-01T00:00:00Z")},
       [](const Config& c) { EXPECT_EQ(c.Expires, base::Time::fromUnix(978307200)); }},
      {"expiry with offset and fraction", {set("/expiresAt", "2027-02-01T01:59:59.75+02:00")},
       [](const Config& c) { EXPECT_EQ(c.Expires, base::Time::fromUnix(kBaseExpiry, 750000000)); }},
      {"expiry with negative offset", {set("/expiresAt", "2027-01-31T18:59:59-05:00")},
       [](const Config& c) { EXPECT_EQ(c.Expires, base::Time::fromUnix(kBaseExpiry)); }},
      {"duplicate member: last one counts",
       {set("/interface/Mtu", 1400)},
       [](const Config& c) { EXPECT_EQ(c.MTU, 1400); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParseGrant(grant(c.edits));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
    c.check(*cfg);
  }
}

TEST(ParseGrant, ExitEndpoint) {
  struct Case {
    const char* endpoint;
    const char* wantError;  // nullptr: accepted
    const char* wantHost = "";
    const char* wantEndpoint = "";
  };
  const std::vector<Case> cases = {
      {"203.0.113.7:51820", nullptr, "203.0.113.7", "203.0.113.7:51820"},
      {"EXIT.Example.NET.:51820", nullptr, "exit.example.net", "0.0.0.0:51820"},
      {"exit.example.net..:51820", nullptr, "exit.example.net.", "0.0.0.0:51820"},
      {"exit.example.net:https", nullptr, "exit.example.net", "0.0.0.0:443"},
      {"exit.example.net:HTTPS", nullptr, "exit.example.net", "0.0.0.0:443"},
      {"exit.example.net:+443", nullptr, "exit.example.net", "0.0.0.0:443"},
      {"exit.example.net:65535", nullptr, "exit.example.net", "0.0.0.0:65535"},
      {"exit.example.net:1", nullptr, "exit.example.net", "0.0.0.0:1"},
      {"[2001:DB8::1]:51820", nullptr, "2001:db8::1", "[2001:db8::1]:51820"},
      {"[::ffff:203.0.113.7]:51820", nullptr, "::ffff:203.0.113.7", "[::ffff:203.0.113.7]:51820"},
      {"[::1]:51820", nullptr, "::1", "[::1]:51820"},
      {"127.0.0.1:51820", nullptr, "127.0.0.1", "127.0.0.1:51820"},
      {"192.168.1.10:51820", nullptr, "192.168.1.10", "192.168.1.10:51820"},
      {"100.64.0.1:51820", nullptr, "100.64.0.1", "100.64.0.1:51820"},
      {"10.64.0.1:51820", nullptr, "10.64.0.1", "10.64.0.1:51820"},
      // A dotted text that is not a strict IPv4 address is taken as a name.
      {"010.1.2.3:51820", nullptr, "010.1.2.3", "0.0.0.0:51820"},

      {"exit.example.net", kBadEndpoint},
      {"", kBadEndpoint},
      {"2001:db8::1:51820", kBadEndpoint},
      {"[2001:db8::1:51820", kBadEndpoint},
      {"[2001:db8::1]51820", kBadEndpoint},
      {"exit]:51820", kBadEndpoint},

      {"exit.example.net:", kBadPort},
      {"exit.example.net:0", kBadPort},
      {"exit.example.net:65536", kBadPort},
      {"exit.example.net:-1", kBadPort},
      {"exit.example.net:no-such-service-here", kBadPort},
      {":0", kBadPort},

      {":51820", kBadHost},
      {".:51820", kBadHost},
      {"exit example.net:51820", kBadHost},
      {"exit/example:51820", kBadHost},
      {"user@exit.example.net:51820", kBadHost},
      {"[fe80::1%eth0]:51820", kBadHost},
      {"[]:51820", kBadHost},

      {"0.0.0.0:51820", kRefusedExit},
      {"[::]:51820", kRefusedExit},
      {"224.0.0.5:51820", kRefusedExit},
      {"255.255.255.255:51820", kRefusedExit},
      {"169.254.1.1:51820", kRefusedExit},
      {"[fe80::1]:51820", kRefusedExit},
      {"0.1.2.3:51820", kRefusedExit},
      {"[ff02::1]:51820", kRefusedExit},
      {"[::ffff:224.0.0.5]:51820", kRefusedExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto cfg = ParseGrant(grant({set("/peer/endpoint", c.endpoint)}));
    if (c.wantError) {
      EXPECT_EQ(errorOf(cfg), c.wantError);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
    EXPECT_EQ(cfg->EndpointDNS, c.wantHost);
    EXPECT_EQ(cfg->Endpoint.toString(), c.wantEndpoint);
  }
}

TEST(Key, DecodesTrimmedStandardBase64Of32NonZeroBytes) {
  struct Case {
    std::string text;
    const char* wantError;  // nullptr: accepted as kPriv
  };
  const std::vector<Case> cases = {
      {kPriv, nullptr},
      {std::string("\n ") + kPriv + " \t", nullptr},
      {splice(splice(kPriv, 10, "\n"), 30, "\r"), nullptr},
      {"", "expected 32 bytes"},
      {kKey31, "expected 32 bytes"},
      {kKey33, "expected 32 bytes"},
      {kPrivUnpadded, "expected 32 bytes"},
      {std::string(kPriv) + "=", "expected 32 bytes"},
      {splice(kPriv, 10, " "), "expected 32 bytes"},
      {kZeroKey, "blank key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto k = key(c.text);
    if (c.wantError) {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().text, c.wantError);
    } else {
      ASSERT_TRUE(k.has_value()) << k.error().text;
      EXPECT_EQ(hexOf(*k), kPrivHex);
    }
  }
}

TEST(SplitEndpoint, ReturnsLowerCaseHostAndPort) {
  struct Case {
    const char* text;
    const char* wantHost;  // nullptr: refused with wantError
    std::uint16_t wantPort;
    const char* wantError = "";
  };
  const std::vector<Case> cases = {
      {"Exit.Example.Net.:51820", "exit.example.net", 51820},
      {"[2001:DB8::A]:1", "2001:db8::a", 1},
      {"host:https", "host", 443},
      {"host", nullptr, 0, kBadEndpoint},
      {"host:0", nullptr, 0, kBadPort},
      {"a b:0", nullptr, 0, kBadPort},
      {"a b:1", nullptr, 0, kBadHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = splitEndpoint(c.text);
    if (!c.wantHost) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.wantError);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->host, c.wantHost);
    EXPECT_EQ(r->port, c.wantPort);
  }
}

TEST(PublicEnough, RefusesOnlyAddressesThatCannotBeAnExit) {
  struct Case {
    const char* addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.5", false},
      {"239.255.255.255", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"0.1.2.3", false},
      {"255.255.255.255", false},
      // A mapped address is looked through for multicast and link-local...
      {"::ffff:224.0.0.1", false},
      {"::ffff:169.254.1.1", false},
      // ...but not for the rules on the address as written.
      {"::ffff:0.0.0.0", true},
      {"::ffff:0.1.2.3", true},
      {"::ffff:255.255.255.255", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"192.168.1.10", true},
      {"10.64.0.1", true},
      {"100.64.0.1", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {"223.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.254", true},
      {"169.255.0.1", true},
      {"fec0::1", true},
      {"1.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto ip = base::IPAddr::parse(c.addr);
    ASSERT_TRUE(ip.has_value()) << ip.error().text;
    EXPECT_EQ(publicEnough(*ip), c.want);
  }
}

base::SharedBytes bytesFromHex(std::string_view hex) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return base::SharedBytes(b);
}

TEST(UAPI, RendersSetOperationLines) {
  const base::SharedBytes priv = bytesFromHex(kPrivHex);
  const base::SharedBytes exitKey = bytesFromHex(kExitHex);
  const base::SharedBytes otherKey = bytesFromHex(kPubHex);
  const Peer exitPeer{exitKey, "203.0.113.7:51820", {"0.0.0.0/0", "::/0"}, 25};
  const Peer barePeer{otherKey, "", {"10.64.0.0/16"}, 0};

  struct Case {
    const char* name;
    base::SharedBytes privateKey;
    int listenPort;
    std::vector<Peer> peers;
    std::string want;  // the text, or the error when wantError
    bool wantError = false;
  };
  const std::string privLine = std::string("private_key=") + kPrivHex + "\n";
  const std::string exitLines = std::string("public_key=") + kExitHex +
                                "\n"
                                "endpoint=203.0.113.7:51820\n"
                                "persistent_keepalive_interval=25\n"
                                "allowed_ip=0.0.0.0/0\n"
                                "allowed_ip=::/0\n";
  const std::string bareLines = std::string("public_key=") + kPubHex + "\nallowed_ip=10.64.0.0/16\n";

  const std::vector<Case> cases = {
      {"VPN configuration", priv, 0, {exitPeer}, privLine + exitLines},
      {"key only", priv, 0, {}, privLine},
      {"key and listen port", priv, 51820, {}, privLine + "listen_port=51820\n"},
      {"listen port without key", {}, 1, {barePeer}, "listen_port=1\n" + bareLines},
      {"peer without endpoint and keepalive", priv, 0, {barePeer}, privLine + bareLines},
      {"peers in list order", priv, 0, {barePeer, exitPeer}, privLine + bareLines + exitLines},
      {"allowed texts unchanged",
       priv,
       0,
       {Peer{exitKey, "not checked", {"not a prefix", ""}, 7}},
       privLine + "public_key=" + kExitHex +
           "\nendpoint=not checked\npersistent_keepalive_interval=7\nallowed_ip=not a prefix\nallowed_ip=\n"},
      {"negative keepalive writes no line", priv, 0, {Peer{exitKey, "", {"::/0"}, -5}},
       privLine + "public_key=" + kExitHex + "\nallowed_ip=::/0\n"},

      {"no key, no port", {}, 0, {exitPeer}, "private key is required", true},
      {"no key, no port, no peers", {}, 0, {}, "private key is required", true},
      {"short key, no port", bytesFromHex(std::string(kPrivHex).substr(2)), 0, {}, "private key is required", true},
      {"short peer key", priv, 0, {Peer{bytesFromHex(std::string(kExitHex).substr(2)), "", {"::/0"}, 0}},
       "peer public key is invalid", true},
      {"empty peer key", priv, 0, {Peer{{}, "", {"::/0"}, 0}}, "peer public key is invalid", true},
      {"peer without allowed IPs", priv, 0, {Peer{exitKey, "a:1", {}, 25}}, "peer is missing allowed IPs", true},
      {"second peer bad", priv, 0, {exitPeer, Peer{exitKey, "", {}, 0}}, "peer is missing allowed IPs", true},
      {"key checked before allowed IPs", priv, 0, {Peer{{}, "", {}, 0}}, "peer public key is invalid", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.PrivateKey = c.privateKey;
    auto text = cfg.UAPI(c.listenPort, c.peers);
    if (c.wantError) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().text, c.want);
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().text;
      EXPECT_EQ(text->str(), c.want);
    }
  }
}

TEST(UAPI, ReadsOnlyThePrivateKeyOfTheConfig) {
  auto full = ParseGrant(grant());
  ASSERT_TRUE(full.has_value()) << full.error().text;
  Config keyOnly;
  keyOnly.PrivateKey = full->PrivateKey;
  const std::vector<Peer> peers{full->ClientPeer("198.51.100.1:4500")};
  auto a = full->UAPI(0, peers);
  auto b = keyOnly.UAPI(0, peers);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->str(), b->str());
  EXPECT_EQ(a->str(), std::string("private_key=") + kPrivHex + "\npublic_key=" + kExitHex +
                          "\nendpoint=198.51.100.1:4500\npersistent_keepalive_interval=25\n"
                          "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(ClientPeer, SharesTheExitKeyAndCopiesTheRest) {
  auto cfg = ParseGrant(grant({set("/peer/persistentKeepalive", 40)}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  Peer p = cfg->ClientPeer("[2001:db8::7]:51820");
  EXPECT_TRUE(p.PublicKey.sharesWith(cfg->PeerPublic));
  EXPECT_EQ(p.Endpoint, "[2001:db8::7]:51820");
  EXPECT_EQ(p.AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(p.Keepalive, 40);

  Peer empty = Config{}.ClientPeer("");
  EXPECT_TRUE(empty.PublicKey.empty());
  EXPECT_TRUE(empty.AllowedIPs.empty());
  EXPECT_EQ(empty.Keepalive, 0);
}

// Every field but the private key.
void expectSameExceptPrivateKey(const Config& a, const Config& b) {
  EXPECT_EQ(bytesOf(a.PublicKey), bytesOf(b.PublicKey));
  EXPECT_EQ(a.Address, b.Address);
  EXPECT_EQ(a.DNS, b.DNS);
  EXPECT_EQ(a.MTU, b.MTU);
  EXPECT_EQ(bytesOf(a.PeerPublic), bytesOf(b.PeerPublic));
  EXPECT_EQ(a.Endpoint, b.Endpoint);
  EXPECT_EQ(a.EndpointDNS, b.EndpointDNS);
  EXPECT_EQ(a.AllowedIPs, b.AllowedIPs);
  EXPECT_EQ(a.Keepalive, b.Keepalive);
  EXPECT_EQ(a.Expires, b.Expires);
}

TEST(Wipe, ZeroesThePrivateKeyOfEveryCopyAndNothingElse) {
  auto parsed = ParseGrant(grant());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  const Config reference = *ParseGrant(grant());
  Config original = *parsed;
  const Config copy = original;
  Config assigned;
  assigned = copy;

  copy.Wipe();

  const std::vector<std::uint8_t> zeros(32, 0);
  for (const Config* c : std::vector<const Config*>{&original, &copy, &assigned, &*parsed}) {
    EXPECT_EQ(bytesOf(c->PrivateKey), zeros);
    expectSameExceptPrivateKey(*c, reference);
  }
  EXPECT_EQ(hexOf(reference.PrivateKey), kPrivHex);

  // The renderer still sees 32 bytes, now all zero.
  auto text = original.UAPI(0, {});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->str(), "private_key=" + std::string(64, '0') + "\n");
}

TEST(Wipe, DoesNothingOnTheEmptyConfig) {
  Config empty;
  empty.Wipe();
  EXPECT_TRUE(empty.PrivateKey.empty());
  EXPECT_EQ(empty.PrivateKey.size(), 0u);
  expectSameExceptPrivateKey(empty, Config{});
}

}  // namespace
}  // namespace wgconfig
