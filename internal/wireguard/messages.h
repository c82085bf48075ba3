// The four message layouts on the wire, little-endian, with exact size
// checks. Every message starts with a 32-bit type whose upper three bytes
// are zero. The two MACs close both handshake messages; mac1 covers
// everything before it, mac2 everything before mac2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "wireguard/keys.h"

namespace wireguard {

enum class MessageType : std::uint32_t {
  initiation = 1,
  response = 2,
  cookieReply = 3,
  transport = 4,
};

inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kEncryptedStaticSize = kKeySize + kTagSize;          // 48
inline constexpr std::size_t kEncryptedTimestampSize = kTimestampSize + kTagSize;  // 28
inline constexpr std::size_t kEncryptedNothingSize = kTagSize;                     // 16
inline constexpr std::size_t kCookieSize = 16;
inline constexpr std::size_t kEncryptedCookieSize = kCookieSize + kTagSize;  // 32

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;  // a keepalive
// Transport plaintext is padded with zeros to a multiple of this.
inline constexpr std::size_t kPaddingMultiple = 16;

struct Initiation {
  std::uint32_t sender = 0;
  PublicKey ephemeral{};
  std::array<std::uint8_t, kEncryptedStaticSize> encryptedStatic{};
  std::array<std::uint8_t, kEncryptedTimestampSize> encryptedTimestamp{};
  Mac mac1{};
  Mac mac2{};
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  PublicKey ephemeral{};
  std::array<std::uint8_t, kEncryptedNothingSize> encryptedNothing{};
  Mac mac1{};
  Mac mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonceSize> nonce{};
  std::array<std::uint8_t, kEncryptedCookieSize> encryptedCookie{};
};

struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};

// The type of a datagram when its first four bytes name a known type and
// its length fits that type (exact for handshake messages and cookie
// replies, at least kTransportMinSize for transport); nullopt otherwise.
std::optional<MessageType> messageType(std::span<const std::uint8_t> datagram);

std::array<std::uint8_t, kInitiationSize> encode(const Initiation& m);
std::array<std::uint8_t, kResponseSize> encode(const Response& m);
std::array<std::uint8_t, kCookieReplySize> encode(const CookieReply& m);
void encodeTransportHeader(std::span<std::uint8_t, kTransportHeaderSize> out, const TransportHeader& h);

base::Result<Initiation> parseInitiation(std::span<const std::uint8_t> b);
base::Result<Response> parseResponse(std::span<const std::uint8_t> b);
base::Result<CookieReply> parseCookieReply(std::span<const std::uint8_t> b);
// Reads the header of a transport message of at least kTransportMinSize.
base::Result<TransportHeader> parseTransportHeader(std::span<const std::uint8_t> b);

// The length `n` bytes of plaintext take once padded: the next multiple of
// kPaddingMultiple, but never beyond `mtu` (when the packet itself is
// shorter than the MTU) so padding never makes a packet too big to send.
std::size_t paddedLength(std::size_t n, std::size_t mtu);

// Where the MACs sit in a handshake message of `size` bytes.
inline constexpr std::size_t mac1Offset(std::size_t size) { return size - 2 * kMacSize; }
inline constexpr std::size_t mac2Offset(std::size_t size) { return size - kMacSize; }

}  // namespace wireguard
