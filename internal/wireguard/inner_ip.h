// What the device reads of the IP packets inside the tunnel: the
// destination that picks the peer a packet goes to, and the length and
// source of a packet that arrived (the length drops the padding, the
// source must be one the peer may use). Private to the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wireguard {

// The destination address of an IPv4 or IPv6 packet (4 or 16 bytes, inside
// `packet`); empty when the packet is neither or too short for its header.
// (Inline: each packet of the data path passes here.)
inline std::span<const std::uint8_t> innerDestination(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  const std::uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return packet.subspan(16, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(24, 16);
  return {};
}

struct InnerPacket {
  std::size_t length;                   // by its own header, at most the bytes given
  std::span<const std::uint8_t> source;  // 4 or 16 bytes
};
// The length and source address of an IPv4 or IPv6 packet at the start of
// `plain` (which may hold padding after it); none when the bytes are not
// one, or its length does not fit.
inline std::optional<InnerPacket> innerPacket(std::span<const std::uint8_t> plain) {
  if (plain.empty()) return std::nullopt;
  std::size_t len = 0;
  std::span<const std::uint8_t> src;
  const std::uint8_t version = plain[0] >> 4;
  if (version == 4 && plain.size() >= 20) {
    len = std::size_t(plain[2]) << 8 | plain[3];
    src = plain.subspan(12, 4);
  } else if (version == 6 && plain.size() >= 40) {
    len = 40 + (std::size_t(plain[4]) << 8 | plain[5]);
    src = plain.subspan(8, 16);
  } else {
    return std::nullopt;
  }
  if (len > plain.size() || len < (version == 4 ? 20u : 40u)) return std::nullopt;
  return InnerPacket{len, src};
}

}  // namespace wireguard
