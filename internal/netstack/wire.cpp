#include "netstack/wire.h"

#include "base/checksum.h"

namespace netstack::wire {

std::uint64_t sum(const std::uint8_t* data, std::size_t len, std::uint64_t acc) {
  return base::onesSum(data, len, acc);
}

std::uint16_t finish(std::uint64_t acc) { return static_cast<std::uint16_t>(~base::foldSum(acc) & 0xffff); }

std::uint64_t pseudoSum(bool v6, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t proto,
                        std::uint32_t len) {
  std::uint8_t tail[8] = {};
  if (v6) {
    put32(tail, len);
    tail[7] = proto;
    std::uint64_t s = sum(src, 16);
    s = sum(dst, 16, s);
    return sum(tail, 8, s);
  }
  tail[1] = proto;
  put16(tail + 2, static_cast<std::uint16_t>(len));
  std::uint64_t s = sum(src, 4);
  s = sum(dst, 4, s);
  return sum(tail, 4, s);
}

bool parseIP(std::span<const std::uint8_t> pkt, IPPacket& out) {
  if (pkt.empty()) return false;
  const std::uint8_t* p = pkt.data();
  int version = p[0] >> 4;
  if (version == 4) {
    if (pkt.size() < kIPv4Header) return false;
    std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
    std::size_t total = get16(p + 2);
    if (ihl < kIPv4Header || total < ihl || total > pkt.size()) return false;
    if (!verify(sum(p, ihl))) return false;
    std::uint16_t frag = get16(p + 6);
    if ((frag & 0x3fff) != 0) return false;  // MF set or a non-zero offset
    out.v6 = false;
    out.src = {};
    out.dst = {};
    std::memcpy(out.src.data(), p + 12, 4);
    std::memcpy(out.dst.data(), p + 16, 4);
    out.proto = p[9];
    out.payload = pkt.subspan(ihl, total - ihl);
    return true;
  }
  if (version == 6) {
    if (pkt.size() < kIPv6Header) return false;
    std::size_t plen = get16(p + 4);
    if (kIPv6Header + plen > pkt.size()) return false;
    out.v6 = true;
    std::memcpy(out.src.data(), p + 8, 16);
    std::memcpy(out.dst.data(), p + 24, 16);
    std::uint8_t next = p[6];
    std::size_t off = kIPv6Header;
    std::size_t end = kIPv6Header + plen;
    // Hop-by-hop, routing and destination options are skipped; a fragment
    // header ends the walk with a drop.
    for (int hops = 0; hops < 8; ++hops) {
      if (next == 0 || next == 43 || next == 60) {
        if (off + 8 > end) return false;
        std::size_t len = (std::size_t{p[off + 1]} + 1) * 8;
        if (off + len > end) return false;
        next = p[off];
        off += len;
        continue;
      }
      if (next == 44) return false;
      out.proto = next;
      out.payload = pkt.subspan(off, end - off);
      return true;
    }
    return false;
  }
  return false;
}

std::size_t writeIP(std::uint8_t* p, bool v6, const std::uint8_t* src, const std::uint8_t* dst, std::uint8_t proto,
                    std::size_t payloadLen, std::uint16_t id) {
  if (v6) {
    put32(p, 0x60000000u);
    put16(p + 4, static_cast<std::uint16_t>(payloadLen));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(p + 8, src, 16);
    std::memcpy(p + 24, dst, 16);
    return kIPv6Header;
  }
  p[0] = 0x45;
  p[1] = 0;
  put16(p + 2, static_cast<std::uint16_t>(kIPv4Header + payloadLen));
  put16(p + 4, id);
  put16(p + 6, 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = proto;
  p[10] = p[11] = 0;
  std::memcpy(p + 12, src, 4);
  std::memcpy(p + 16, dst, 4);
  storeChecksum(p + 10, finish(sum(p, kIPv4Header)));
  return kIPv4Header;
}

bool parseTCP(const IPPacket& ip, TCPSegment& out) {
  auto s = ip.payload;
  if (s.size() < kTCPHeader) return false;
  const std::uint8_t* p = s.data();
  std::size_t doff = static_cast<std::size_t>(p[12] >> 4) * 4;
  if (doff < kTCPHeader || doff > s.size()) return false;
  if (!verify(sum(p, s.size(), pseudoSum(ip.v6, ip.src.data(), ip.dst.data(), kProtoTCP,
                                          static_cast<std::uint32_t>(s.size())))))
    return false;
  out.srcPort = get16(p);
  out.dstPort = get16(p + 2);
  out.seq = get32(p + 4);
  out.ack = get32(p + 8);
  out.flags = p[13] & 0x3f;
  out.window = get16(p + 14);
  out.data = s.subspan(doff);
  out.mss = 0;
  out.windowScale = -1;
  if ((out.flags & kSYN) && doff > kTCPHeader) {
    std::size_t i = kTCPHeader;
    while (i < doff) {
      std::uint8_t kind = p[i];
      if (kind == 0) break;
      if (kind == 1) {
        ++i;
        continue;
      }
      if (i + 1 >= doff) break;
      std::size_t len = p[i + 1];
      if (len < 2 || i + len > doff) break;
      if (kind == 2 && len == 4) out.mss = get16(p + i + 2);
      if (kind == 3 && len == 3) out.windowScale = p[i + 2] > 14 ? 14 : p[i + 2];
      i += len;
    }
  }
  return true;
}

}  // namespace netstack::wire
