// Feeds arbitrary bytes to ParseGrant. Whatever it accepts must be a
// configuration the rest of the program can rely on without checking again,
// and must render as configuration text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wgconfig/config.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inPool(const base::IPAddr& a) {
  return base::IPPrefix(base::IPAddr::v4(10, 64, 0, 0), 16).contains(a);
}

void checkValid(const wgconfig::Config& c) {
  check(c.PrivateKey.size() == 32);
  check(c.PublicKey.size() == 32);
  check(c.PeerPublic.size() == 32);

  check(c.Address.valid() && c.Address.addr().is4() && c.Address.bits() == 32);
  check(inPool(c.Address.addr()));
  check(c.Address.addr().toString() != "10.64.0.1");

  check(c.MTU >= 1280 && c.MTU <= 1420);
  check(!c.DNS.empty());
  for (const auto& d : c.DNS) check(inPool(d));

  check(c.AllowedIPs.size() == 2);
  check(c.AllowedIPs[0].toString() == "0.0.0.0/0");
  check(c.AllowedIPs[1].toString() == "::/0");

  check(c.Keepalive >= 15 && c.Keepalive <= 120);

  check(c.Endpoint.port != 0);
  check(c.Endpoint.addr.valid());
  check(!c.EndpointDNS.empty());
  check(c.EndpointDNS.find_first_of(" /@%") == std::string::npos);
  if (auto ip = base::IPAddr::parse(c.EndpointDNS)) {
    check(wgconfig::publicEnough(*ip));
    check(c.Endpoint.addr == *ip);
  } else {
    check(c.Endpoint.addr == base::IPAddr::v4(0, 0, 0, 0));
  }

  const wgconfig::Peer peer = c.ClientPeer(c.Endpoint.toString());
  check(peer.PublicKey.sharesWith(c.PeerPublic));
  auto text = c.UAPI(0, std::vector<wgconfig::Peer>{peer});
  check(text.has_value());
  check(text->view().starts_with("private_key="));
  check(text->view().ends_with("allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));

  const wgconfig::Config copy = c;
  copy.Wipe();
  check(c.PrivateKey.size() == 32);
  for (auto b : c.PrivateKey.bytes()) check(b == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto cfg = wgconfig::ParseGrant(input);
  if (cfg) {
    checkValid(*cfg);
  } else {
    check(!cfg.error().text.empty());
  }
  return 0;
}
