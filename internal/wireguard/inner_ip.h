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
std::span<const std::uint8_t> innerDestination(std::span<const std::uint8_t> packet);

struct InnerPacket {
  std::size_t length;                   // by its own header, at most the bytes given
  std::span<const std::uint8_t> source;  // 4 or 16 bytes
};
// The length and source address of an IPv4 or IPv6 packet at the start of
// `plain` (which may hold padding after it); none when the bytes are not
// one, or its length does not fit.
std::optional<InnerPacket> innerPacket(std::span<const std::uint8_t> plain);

}  // namespace wireguard
