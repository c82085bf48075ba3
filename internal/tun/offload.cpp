#include "tun/offload.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"

namespace tun::offload {

namespace {

constexpr std::uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;
constexpr std::size_t kMaxMerged = 64;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t fold(std::uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint32_t>(s);
}

// The sum of the pseudo-header of a TCP segment of `len` bytes (header
// and payload) in the packet whose IP header starts at ip.
std::uint32_t pseudoSum(const std::uint8_t* ip, bool v6, std::size_t len) {
  std::uint64_t s = 6 + len;
  const std::uint8_t* addrs = v6 ? ip + 8 : ip + 12;
  const std::size_t n = v6 ? 32 : 8;
  for (std::size_t i = 0; i < n; i += 2) s += load16(addrs + i);
  return fold(s);
}

void ipv4HeaderChecksum(std::uint8_t* ip, std::size_t ipLen) {
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<std::uint16_t>(~checksum({ip, ipLen}) & 0xffff));
}

// What merging needs to know of one packet.
struct Tcp {
  bool v6 = false;
  std::size_t ipLen = 0, tcpLen = 0, payload = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
};

bool parseTcp(std::span<const std::uint8_t> p, Tcp& t) {
  if (p.size() < 20) return false;
  const std::uint8_t version = p[0] >> 4;
  if (version == 4) {
    t.v6 = false;
    t.ipLen = static_cast<std::size_t>(p[0] & 15) * 4;
    // Plain 20-byte headers only, no fragments, exact length.
    if (t.ipLen != 20 || p[9] != 6 || load16(&p[2]) != p.size() || (load16(&p[6]) & 0x3fff) != 0) return false;
  } else if (version == 6) {
    t.v6 = true;
    t.ipLen = 40;
    if (p.size() < 40 || p[6] != 6 || std::size_t(load16(&p[4])) + 40 != p.size()) return false;
  } else {
    return false;
  }
  if (p.size() < t.ipLen + 20) return false;
  const std::uint8_t* tcp = p.data() + t.ipLen;
  t.tcpLen = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (t.tcpLen < 20 || t.ipLen + t.tcpLen > p.size()) return false;
  t.payload = p.size() - t.ipLen - t.tcpLen;
  t.flags = tcp[13];
  t.seq = load32(tcp + 4);
  return true;
}

bool tcpChecksumValid(std::span<const std::uint8_t> p, const Tcp& t) {
  const std::size_t len = p.size() - t.ipLen;
  return checksum(p.subspan(t.ipLen), pseudoSum(p.data(), t.v6, len)) == 0xffff;
}

// Headers of two packets that may be merged: the same addresses, ports,
// IP fields that the system compares, acknowledgement, window and options.
bool sameFlow(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, const Tcp& ta, const Tcp& tb) {
  if (ta.v6 != tb.v6 || ta.tcpLen != tb.tcpLen) return false;
  if (!ta.v6) {
    // TOS, DF, TTL, protocol, addresses.
    if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8] ||
        std::memcmp(a.data() + 12, b.data() + 12, 8) != 0)
      return false;
  } else {
    // Version, traffic class and flow label; hop limit; addresses.
    if (std::memcmp(a.data(), b.data(), 4) != 0 || a[7] != b[7] || std::memcmp(a.data() + 8, b.data() + 8, 32) != 0)
      return false;
  }
  const std::uint8_t* x = a.data() + ta.ipLen;
  const std::uint8_t* y = b.data() + tb.ipLen;
  // Ports; acknowledgement; window; options.
  return std::memcmp(x, y, 4) == 0 && std::memcmp(x + 8, y + 8, 4) == 0 && std::memcmp(x + 14, y + 14, 2) == 0 &&
         std::memcmp(x + 20, y + 20, ta.tcpLen - 20) == 0;
}

bool dataOnly(std::uint8_t flags) { return (flags & ~kPSH) == kACK; }

}  // namespace

FrameHeader decodeHeader(std::span<const std::uint8_t, kFrameHeaderSize> b) {
  auto le16 = [&](std::size_t i) { return static_cast<std::uint16_t>(b[i] | b[i + 1] << 8); };
  return FrameHeader{b[0], b[1], le16(2), le16(4), le16(6), le16(8)};
}

void encodeHeader(const FrameHeader& h, std::span<std::uint8_t, kFrameHeaderSize> b) {
  auto le16 = [&](std::size_t i, std::uint16_t v) {
    b[i] = static_cast<std::uint8_t>(v);
    b[i + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  b[0] = h.flags;
  b[1] = h.gsoType;
  le16(2, h.hdrLen);
  le16(4, h.gsoSize);
  le16(6, h.csumStart);
  le16(8, h.csumOffset);
}

std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  // The sum of words in memory order, swapped into a number (the one's
  // complement sum does not depend on byte order, up to that final swap).
  const std::uint32_t le = base::foldSum(base::onesSum(data.data(), data.size()));
  const std::uint32_t be = ((le & 0xff) << 8) | (le >> 8);
  return static_cast<std::uint16_t>(fold(std::uint64_t(be) + initial));
}

base::Result<void> Splitter::reset(const FrameHeader& h, std::span<std::uint8_t> frame) {
  frame_ = frame;
  next_ = 0;
  count_ = 0;
  const std::uint8_t type = h.gsoType & ~kGsoECN;
  if (type == kGsoNone) {
    gso_ = false;
    if (h.flags & kNeedsChecksum) {
      const std::size_t at = std::size_t(h.csumStart) + h.csumOffset;
      if (h.csumStart >= frame.size() || at + 2 > frame.size()) return base::fail("tun: bad checksum offsets");
      // The field holds the pseudo-header sum already.
      store16(&frame[at], static_cast<std::uint16_t>(~checksum(frame.subspan(h.csumStart)) & 0xffff));
    }
    count_ = 1;
    return {};
  }
  if (type != kGsoTCPv4 && type != kGsoTCPv6) return base::fail("tun: unsupported segmentation type");
  if (h.gsoSize == 0) return base::fail("tun: segment size zero");
  if (frame.size() < 20) return base::fail("tun: frame too short");
  v6_ = type == kGsoTCPv6;
  if ((frame[0] >> 4) != (v6_ ? 6 : 4)) return base::fail("tun: frame does not match its header");
  if (v6_) {
    ipLen_ = 40;
    if (frame.size() < 60 || frame[6] != 6) return base::fail("tun: IPv6 frame without a plain TCP header");
  } else {
    ipLen_ = static_cast<std::size_t>(frame[0] & 15) * 4;
    if (ipLen_ < 20 || frame.size() < ipLen_ + 20 || frame[9] != 6) return base::fail("tun: bad IPv4 frame");
  }
  const std::size_t tcpLen = static_cast<std::size_t>(frame[ipLen_ + 12] >> 4) * 4;
  hdrLen_ = ipLen_ + tcpLen;
  if (tcpLen < 20 || hdrLen_ > frame.size()) return base::fail("tun: bad TCP header");
  gso_ = true;
  mss_ = h.gsoSize;
  payload_ = frame.size() - hdrLen_;
  count_ = std::max<std::size_t>(1, (payload_ + mss_ - 1) / mss_);
  return {};
}

base::Result<std::size_t> Splitter::next(std::span<std::uint8_t> out) {
  if (next_ >= count_) return base::fail("tun: no packet left in the frame");
  const std::size_t i = next_++;
  if (!gso_) {
    if (frame_.size() > out.size()) return base::fail("tun: packet larger than the buffer");
    std::memcpy(out.data(), frame_.data(), frame_.size());
    return frame_.size();
  }
  const std::size_t off = i * mss_;
  const std::size_t len = std::min(mss_, payload_ - std::min(payload_, off));
  const std::size_t total = hdrLen_ + len;
  if (total > out.size()) return base::fail("tun: segment larger than the buffer");
  std::uint8_t* o = out.data();
  std::memcpy(o, frame_.data(), hdrLen_);
  std::memcpy(o + hdrLen_, frame_.data() + hdrLen_ + off, len);
  if (v6_) {
    store16(o + 4, static_cast<std::uint16_t>(total - 40));
  } else {
    store16(o + 2, static_cast<std::uint16_t>(total));
    store16(o + 4, static_cast<std::uint16_t>(load16(o + 4) + i));
    ipv4HeaderChecksum(o, ipLen_);
  }
  std::uint8_t* tcp = o + ipLen_;
  store32(tcp + 4, static_cast<std::uint32_t>(load32(tcp + 4) + off));
  if (next_ < count_) tcp[13] &= static_cast<std::uint8_t>(~(kFIN | kPSH));
  if (i > 0) tcp[13] &= static_cast<std::uint8_t>(~kCWR);
  store16(tcp + 16, 0);
  const std::uint32_t pseudo = pseudoSum(o, v6_, total - ipLen_);
  store16(tcp + 16, static_cast<std::uint16_t>(~checksum({tcp, total - ipLen_}, pseudo) & 0xffff));
  return total;
}

std::size_t mergeable(std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.size() < 2) return packets.size();
  Tcp first;
  if (!parseTcp(packets[0], first) || !dataOnly(first.flags) || (first.flags & kPSH) || first.payload == 0) return 1;
  const std::size_t limit = 65535 - (first.v6 ? 0 : first.ipLen) - first.tcpLen;
  std::size_t total = first.payload;
  std::size_t prevPayload = first.payload;
  std::uint32_t nextSeq = first.seq + static_cast<std::uint32_t>(first.payload);
  std::size_t n = 1;
  bool firstChecked = false;
  while (n < packets.size() && n < kMaxMerged) {
    auto p = packets[n];
    Tcp t;
    if (!parseTcp(p, t) || !dataOnly(t.flags) || t.payload == 0 || t.payload > first.payload ||
        prevPayload != first.payload || t.seq != nextSeq || total + t.payload > limit ||
        !sameFlow(packets[0], p, first, t) || !tcpChecksumValid(p, t))
      break;
    if (!firstChecked) {
      if (!tcpChecksumValid(packets[0], first)) return 1;
      firstChecked = true;
    }
    total += t.payload;
    prevPayload = t.payload;
    nextSeq += static_cast<std::uint32_t>(t.payload);
    ++n;
    if (t.flags & kPSH) break;
  }
  return n;
}

std::size_t mergedHeaders(std::span<const std::span<const std::uint8_t>> packets, std::size_t n,
                          std::span<std::uint8_t> out) {
  Tcp first;
  if (n < 2 || !parseTcp(packets[0], first)) return 0;
  std::size_t payload = 0;
  std::uint8_t psh = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = packets[i];
    const std::size_t hdr = first.ipLen + first.tcpLen;
    payload += p.size() - hdr;
    psh |= p[first.ipLen + 13] & kPSH;
  }
  const std::size_t hdrLen = first.ipLen + first.tcpLen;
  if (out.size() < kFrameHeaderSize + hdrLen) return 0;
  FrameHeader h;
  h.flags = kNeedsChecksum;
  h.gsoType = first.v6 ? kGsoTCPv6 : kGsoTCPv4;
  h.hdrLen = static_cast<std::uint16_t>(hdrLen);
  h.gsoSize = static_cast<std::uint16_t>(first.payload);
  h.csumStart = static_cast<std::uint16_t>(first.ipLen);
  h.csumOffset = 16;
  encodeHeader(h, out.first<kFrameHeaderSize>());
  std::uint8_t* ip = out.data() + kFrameHeaderSize;
  std::memcpy(ip, packets[0].data(), hdrLen);
  if (first.v6) {
    store16(ip + 4, static_cast<std::uint16_t>(first.tcpLen + payload));
  } else {
    store16(ip + 2, static_cast<std::uint16_t>(hdrLen + payload));
    ipv4HeaderChecksum(ip, first.ipLen);
  }
  std::uint8_t* tcp = ip + first.ipLen;
  tcp[13] |= psh;
  // A partial checksum: the pseudo-header sum, which the system completes.
  store16(tcp + 16, static_cast<std::uint16_t>(pseudoSum(ip, first.v6, first.tcpLen + payload)));
  return kFrameHeaderSize + hdrLen;
}

}  // namespace tun::offload
