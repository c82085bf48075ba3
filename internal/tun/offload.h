// Segmentation offload for a TUN device that exchanges large TCP segments
// with the system: a frame read from the device may hold many MTU-sized TCP
// segments behind one set of headers (split here, with every checksum
// computed), and consecutive segments of one TCP flow written to the device
// may be merged into one frame (so the system's TCP handles them at once).
// Portable byte work only; the device that uses it is Linux's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace tun::offload {

// The header in front of every frame on a device opened for offload (the
// virtio-net header, in host byte order).
struct FrameHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = 0;
  std::uint16_t hdrLen = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t csumStart = 0;
  std::uint16_t csumOffset = 0;
};
inline constexpr std::size_t kFrameHeaderSize = 10;
inline constexpr std::uint8_t kNeedsChecksum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTCPv4 = 1;
inline constexpr std::uint8_t kGsoTCPv6 = 4;
inline constexpr std::uint8_t kGsoECN = 0x80;

FrameHeader decodeHeader(std::span<const std::uint8_t, kFrameHeaderSize> b);
void encodeHeader(const FrameHeader& h, std::span<std::uint8_t, kFrameHeaderSize> b);

// The one's-complement sum of data added to `initial`, folded to 16 bits
// (not complemented).
std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

// A frame read from the device, ready to be cut into packets.
class Splitter {
 public:
  // Checks the frame against its header. A frame without segmentation
  // yields itself (its checksum completed when the header asks for it).
  base::Result<void> reset(const FrameHeader& h, std::span<std::uint8_t> frame);
  // Packets still to come out of the frame.
  std::size_t remaining() const { return count_ - next_; }
  // Writes the next packet into out and returns its length; fails when
  // out is too small (the packet is then skipped).
  base::Result<std::size_t> next(std::span<std::uint8_t> out);

 private:
  std::span<std::uint8_t> frame_;
  bool gso_ = false;
  bool v6_ = false;
  std::size_t ipLen_ = 0, hdrLen_ = 0, mss_ = 0, payload_ = 0;
  std::size_t count_ = 0, next_ = 0;
};

// How many packets from the front of `packets` may go to the device as one
// frame: 1 when the first cannot be merged with the next. Merged packets
// belong to one TCP flow, carry nothing but data (ACK, PSH on the last
// only), follow each other in sequence with identical options, have valid
// checksums, and all but the last carry the same payload length (the last
// no more).
std::size_t mergeable(std::span<const std::span<const std::uint8_t>> packets);

// The frame header and the adjusted headers of the first packet for the
// first n packets (n >= 2, as mergeable allowed) sent as one frame; their
// payloads follow it in order. Returns the bytes written into out, 0 when
// out is too small (kFrameHeaderSize + 120 always suffices).
std::size_t mergedHeaders(std::span<const std::span<const std::uint8_t>> packets, std::size_t n,
                          std::span<std::uint8_t> out);

}  // namespace tun::offload
