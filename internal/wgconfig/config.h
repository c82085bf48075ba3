// The device grant from the control plane, validated into a tunnel
// configuration, and the WireGuard configuration protocol text rendered
// from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/secure.h"
#include "base/time.h"

namespace wgconfig {

// One WireGuard peer as the configuration text describes it.
struct Peer {
  base::SharedBytes PublicKey;          // 32 bytes when rendered
  std::string Endpoint;                 // "addr:port", IPv6 in brackets; empty: no endpoint line
  std::vector<std::string> AllowedIPs;  // prefix texts, written unchanged; not empty when rendered
  int Keepalive = 0;                    // seconds; 0: no keepalive line
};

// The validated tunnel configuration. Copies share their key buffers:
// Wipe on any copy zeroes the private key for every holder.
struct Config {
  base::SharedBytes PrivateKey;           // 32 bytes
  base::SharedBytes PublicKey;            // 32 bytes, as the grant states it
  base::IPPrefix Address;                 // IPv4 /32 inside 10.64.0.0/16
  std::vector<base::IPAddr> DNS;          // at least one, inside 10.64.0.0/16
  int MTU = 0;                            // 1280..1420
  base::SharedBytes PeerPublic;           // the exit's public key, 32 bytes
  base::AddrPort Endpoint;                // 0.0.0.0:port when the grant names a host
  std::string EndpointDNS;                // the grant's endpoint host, lower case, no trailing dot
  std::vector<base::IPPrefix> AllowedIPs; // 0.0.0.0/0 then ::/0
  int Keepalive = 0;                      // 15..120 seconds
  base::Time Expires;                     // when the grant expires

  // The set-operation lines (without "set=1" and the closing blank line)
  // for this private key, an optional listen port (0: none) and peers.
  base::Result<base::SecretString> UAPI(int listenPort, const std::vector<Peer>& peers) const;

  // The peer through which the client reaches the exit at endpoint; its
  // public key shares PeerPublic's bytes.
  Peer ClientPeer(std::string endpoint) const;

  // Zeroes the private key bytes in place, for every copy.
  void Wipe() const;
};

// Validates a device grant (JSON) into a Config; the first failing rule
// gives the error.
base::Result<Config> ParseGrant(std::string_view grant);

// Steps of ParseGrant whose messages callers rely on.
base::Result<base::SharedBytes> key(std::string_view text);
struct SplitEndpoint {
  std::string host;
  std::uint16_t port = 0;
};
base::Result<SplitEndpoint> splitEndpoint(std::string_view text);
bool publicEnough(const base::IPAddr& addr);

}  // namespace wgconfig
