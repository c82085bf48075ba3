#include "wireguard/inner_ip.h"

namespace wireguard {

std::span<const std::uint8_t> innerDestination(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return {};
  const std::uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return packet.subspan(16, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(24, 16);
  return {};
}

std::optional<InnerPacket> innerPacket(std::span<const std::uint8_t> plain) {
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
