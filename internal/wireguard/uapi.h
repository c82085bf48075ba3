// The configuration protocol text: "key=value" lines. A set text is
// parsed and checked whole into a ConfigChange before the device applies
// any of it, so a refused text changes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/secure.h"
#include "wireguard/keys.h"

namespace wireguard {

// The protocol reports failures as errno numbers; the Linux numbering is
// used on every platform, as the tools reading them expect it.
inline constexpr int kErrnoIO = 5;
inline constexpr int kErrnoInvalid = 22;
inline constexpr int kErrnoProtocol = 71;
inline constexpr int kErrnoAddressInUse = 98;

struct UapiError {
  int code = kErrnoInvalid;
  std::string text;
};

template <class T = void>
using UapiResult = std::expected<T, UapiError>;

struct PeerChange {
  PublicKey publicKey{};
  bool remove = false;
  bool updateOnly = false;
  std::optional<Key> presharedKey;  // all zero: none
  std::optional<base::AddrPort> endpoint;
  std::optional<std::uint16_t> keepalive;  // seconds, 0: off
  bool replaceAllowedIPs = false;
  std::vector<base::IPPrefix> allowedIPs;
};

struct ConfigChange {
  std::optional<Key> privateKey;  // all zero: remove the key
  std::optional<std::uint16_t> listenPort;
  std::optional<std::uint32_t> fwmark;  // accepted and ignored: no platform of ours marks packets
  bool replacePeers = false;
  std::vector<PeerChange> peers;  // in the order of the text
};

// Parses the lines of a set operation (without the "set=1" line). Blank
// lines are ignored. Every key and value is checked.
UapiResult<ConfigChange> parseSet(std::string_view text);

// Exactly 64 hexadecimal digits (either case) to 32 bytes.
bool parseHexKey(std::string_view text, std::span<std::uint8_t, kKeySize> out);

class Device;

// Serves one request of the protocol: `request` is "get=1" or "set=1"
// followed by its lines (the terminating blank line may be included).
// Returns the whole answer, ending in "errno=N" and a blank line; a
// failure's errno goes out negated, which is how wg(8) reads it. The
// answer to get carries the private key, hence the wiping string.
base::SecretString serveRequest(Device& dev, std::string_view request);

}  // namespace wireguard
