// Byte-level helpers for IPv4, IPv6, TCP and ICMP: big-endian fields, the
// Internet checksum and the parsed forms of headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace netstack::wire {

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The one's-complement sum of data taken as 16-bit words in memory order,
// added to an earlier partial sum. Partial sums chain only across pieces of
// even length (all but the last).
std::uint64_t sum(const std::uint8_t* data, std::size_t len, std::uint64_t partial = 0);

// Folds a partial sum and complements it: the value to store, in memory
// order, into a checksum field (write it with storeChecksum).
std::uint16_t finish(std::uint64_t partial);
inline void storeChecksum(std::uint8_t* field, std::uint16_t c) { std::memcpy(field, &c, 2); }
// Whether data including its checksum field sums to all ones.
inline bool verify(std::uint64_t partial) { return finish(partial) == 0; }

// Partial sum of the pseudo-header of TCP/UDP/ICMPv6 over IPv4 or IPv6.
std::uint64_t pseudoSum(bool v6, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t proto,
                        std::uint32_t len);

constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoICMPv6 = 58;

// The network-layer view of one received packet.
struct IPPacket {
  bool v6 = false;
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint8_t proto = 0;
  std::span<const std::uint8_t> payload;  // the transport header and data
};

// Checks the IP header (version, lengths, IPv4 header checksum) and walks
// IPv6 extension headers. Fragments and malformed packets give false.
bool parseIP(std::span<const std::uint8_t> pkt, IPPacket& out);

constexpr std::size_t kIPv4Header = 20;
constexpr std::size_t kIPv6Header = 40;

// Writes an IP header for a payload of payloadLen bytes of proto; returns
// the header length. id is used for IPv4 only.
std::size_t writeIP(std::uint8_t* p, bool v6, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t proto,
                    std::size_t payloadLen, std::uint16_t id);

// TCP flags.
constexpr std::uint8_t kFIN = 0x01;
constexpr std::uint8_t kSYN = 0x02;
constexpr std::uint8_t kRST = 0x04;
constexpr std::uint8_t kPSH = 0x08;
constexpr std::uint8_t kACK = 0x10;

struct TCPSegment {
  std::uint16_t srcPort = 0, dstPort = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> data;
  // Options seen (looked at on SYN segments only).
  std::uint16_t mss = 0;     // 0: none
  int windowScale = -1;      // -1: none
};

// Parses a TCP header and verifies the checksum against the pseudo-header.
bool parseTCP(const IPPacket& ip, TCPSegment& out);

constexpr std::size_t kTCPHeader = 20;

}  // namespace netstack::wire
