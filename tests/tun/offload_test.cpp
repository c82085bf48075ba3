// Segmentation offload: a large TCP frame cut into packets whose every
// header and checksum is right, packets merged back into one frame only
// when the system could not tell the difference, and the checksum itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "tun/offload.h"

namespace {

using namespace tun::offload;
using Bytes = std::vector<std::uint8_t>;

std::uint16_t get16(const Bytes& b, std::size_t i) { return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t i) {
  return std::uint32_t(b[i]) << 24 | std::uint32_t(b[i + 1]) << 16 | std::uint32_t(b[i + 2]) << 8 | b[i + 3];
}
void put16(Bytes& b, std::size_t i, std::uint32_t v) {
  b[i] = static_cast<std::uint8_t>(v >> 8);
  b[i + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t i, std::uint32_t v) {
  put16(b, i, v >> 16);
  put16(b, i + 2, v & 0xffff);
}

// A straightforward one's-complement sum, 16 bits at a time, big-endian.
std::uint16_t referenceSum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  std::uint64_t sum = s;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::size_t ipLen(const Bytes& p) { return (p[0] >> 4) == 6 ? 40 : std::size_t(p[0] & 15) * 4; }

// The TCP checksum of a packet verifies (pseudo-header included).
bool tcpValid(const Bytes& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = ipLen(p);
  std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(p.size() - ip);
  pseudo = referenceSum(p.data() + (v6 ? 8 : 12), v6 ? 32 : 8, pseudo);
  return referenceSum(p.data() + ip, p.size() - ip, pseudo) == 0xffff;
}

bool ipv4HeaderValid(const Bytes& p) { return referenceSum(p.data(), ipLen(p)) == 0xffff; }

void fixTcpChecksum(Bytes& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const std::size_t ip = ipLen(p);
  put16(p, ip + 16, 0);
  std::uint32_t pseudo = 6 + static_cast<std::uint32_t>(p.size() - ip);
  pseudo = referenceSum(p.data() + (v6 ? 8 : 12), v6 ? 32 : 8, pseudo);
  put16(p, ip + 16, ~referenceSum(p.data() + ip, p.size() - ip, pseudo) & 0xffff);
  if (!v6) {
    put16(p, 10, 0);
    put16(p, 10, ~referenceSum(p.data(), 20) & 0xffff);
  }
}

// A TCP packet with a timestamp option (32-byte TCP header), ACK set,
// payload filled from `seed`, valid checksums.
Bytes tcpPacket(bool v6, std::uint32_t seq, std::size_t payload, std::uint8_t flags = 0x10, std::uint8_t seed = 1) {
  const std::size_t ip = v6 ? 40 : 20;
  Bytes p(ip + 32 + payload, 0);
  if (v6) {
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint32_t>(32 + payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1;   // fd00::1
    p[24] = 0xfd, p[39] = 2;  // fd00::2
  } else {
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, 0x1234);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0x0a000001);
    put32(p, 16, 0x0a000002);
  }
  put16(p, ip, 40000);
  put16(p, ip + 2, 5201);
  put32(p, ip + 4, seq);
  put32(p, ip + 8, 777);
  p[ip + 12] = 8 << 4;
  p[ip + 13] = flags;
  put16(p, ip + 14, 512);
  // NOP, NOP, timestamps.
  p[ip + 20] = 1, p[ip + 21] = 1, p[ip + 22] = 8, p[ip + 23] = 10;
  put32(p, ip + 24, 1000);
  put32(p, ip + 28, 2000);
  for (std::size_t i = 0; i < payload; ++i) p[ip + 32 + i] = static_cast<std::uint8_t>(seed + i * 7);
  fixTcpChecksum(p);
  return p;
}

TEST(Checksum, MatchesTheReferenceForEveryLengthAndStart) {
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t start : {0u, 1u, 3u}) {
    for (std::size_t n = 0; n + start <= data.size(); ++n) {
      ASSERT_EQ(checksum({data.data() + start, n}, 0x1234), referenceSum(data.data() + start, n, 0x1234))
          << "start " << start << " length " << n;
    }
  }
  Bytes ones(70000, 0xff);
  EXPECT_EQ(checksum(ones), referenceSum(ones.data(), ones.size()));
}

TEST(FrameHeader, RoundTripsLittleEndian) {
  FrameHeader h{kNeedsChecksum, kGsoTCPv6, 72, 1368, 40, 16};
  std::array<std::uint8_t, kFrameHeaderSize> b{};
  encodeHeader(h, b);
  EXPECT_EQ(b[4], 1368 & 0xff);
  EXPECT_EQ(b[5], 1368 >> 8);
  auto back = decodeHeader(b);
  EXPECT_EQ(back.gsoType, kGsoTCPv6);
  EXPECT_EQ(back.hdrLen, 72);
  EXPECT_EQ(back.gsoSize, 1368);
  EXPECT_EQ(back.csumStart, 40);
  EXPECT_EQ(back.csumOffset, 16);
}

struct SplitCase {
  const char* name;
  bool v6;
  std::size_t payload;
  std::size_t mss;
  std::uint8_t flags;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// A large segment as the system hands it over: headers once, a partial
// checksum, the whole payload.
TEST_P(Split, CutsIntoValidConsecutiveSegments) {
  const auto& c = GetParam();
  Bytes big = tcpPacket(c.v6, 1000000, c.payload, c.flags);
  const std::size_t ip = c.v6 ? 40 : 20;
  if (!c.v6) put16(big, 2, static_cast<std::uint32_t>(std::min<std::size_t>(big.size(), 65535)));
  FrameHeader h{kNeedsChecksum, static_cast<std::uint8_t>(c.v6 ? kGsoTCPv6 : kGsoTCPv4),
                static_cast<std::uint16_t>(ip + 32), static_cast<std::uint16_t>(c.mss),
                static_cast<std::uint16_t>(ip), 16};
  Splitter s;
  ASSERT_TRUE(s.reset(h, big));
  const std::size_t expect = (c.payload + c.mss - 1) / c.mss;
  ASSERT_EQ(s.remaining(), expect);
  Bytes joined;
  for (std::size_t i = 0; i < expect; ++i) {
    Bytes out(2000);
    auto n = s.next(out);
    ASSERT_TRUE(n) << n.error().text;
    out.resize(*n);
    const std::size_t want = std::min(c.mss, c.payload - i * c.mss);
    ASSERT_EQ(out.size(), ip + 32 + want) << "segment " << i;
    EXPECT_TRUE(tcpValid(out)) << "segment " << i;
    EXPECT_EQ(get32(out, ip + 4), 1000000 + i * c.mss);
    const bool last = i + 1 == expect;
    EXPECT_EQ((out[ip + 13] & 0x08) != 0, last && (c.flags & 0x08)) << "PSH only on the last";
    EXPECT_EQ((out[ip + 13] & 0x01) != 0, last && (c.flags & 0x01)) << "FIN only on the last";
    if (c.v6) {
      EXPECT_EQ(get16(out, 4), out.size() - 40);
    } else {
      EXPECT_EQ(get16(out, 2), out.size());
      EXPECT_EQ(get16(out, 4), 0x1234 + i) << "IP identifiers count up";
      EXPECT_TRUE(ipv4HeaderValid(out));
    }
    joined.insert(joined.end(), out.begin() + static_cast<std::ptrdiff_t>(ip + 32), out.end());
  }
  EXPECT_EQ(s.remaining(), 0u);
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), big.begin() + static_cast<std::ptrdiff_t>(ip + 32)));
}

INSTANTIATE_TEST_SUITE_P(Offload, Split,
                         ::testing::Values(SplitCase{"V4Even", false, 1368 * 4, 1368, 0x10},
                                           SplitCase{"V4ShortLastWithPshFin", false, 1368 * 3 + 100, 1368, 0x19},
                                           SplitCase{"V6", true, 1348 * 5 + 1, 1348, 0x18},
                                           SplitCase{"V4Max", false, 65535 - 52, 1368, 0x10},
                                           SplitCase{"SmallMss", false, 5000, 536, 0x10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Split, CompletesAPartialChecksumWithoutSegmentation) {
  Bytes p = tcpPacket(false, 5, 300);
  const Bytes good = p;
  // What the system hands over: the pseudo-header sum in the field.
  std::uint32_t pseudo = referenceSum(p.data() + 12, 8, 6 + static_cast<std::uint32_t>(p.size() - 20));
  put16(p, 36, pseudo);
  Splitter s;
  ASSERT_TRUE(s.reset(FrameHeader{kNeedsChecksum, kGsoNone, 0, 0, 20, 16}, p));
  Bytes out(2000);
  auto n = s.next(out);
  ASSERT_TRUE(n);
  out.resize(*n);
  EXPECT_EQ(out, good);
}

TEST(Split, RefusesMalformedFrames) {
  Bytes p = tcpPacket(false, 5, 3000);
  Splitter s;
  EXPECT_FALSE(s.reset(FrameHeader{kNeedsChecksum, kGsoTCPv6, 52, 1000, 20, 16}, p)) << "wrong family";
  EXPECT_FALSE(s.reset(FrameHeader{kNeedsChecksum, kGsoTCPv4, 52, 0, 20, 16}, p)) << "segment size 0";
  EXPECT_FALSE(s.reset(FrameHeader{kNeedsChecksum, 3 /* UDP */, 52, 1000, 20, 16}, p));
  EXPECT_FALSE(s.reset(FrameHeader{kNeedsChecksum, kGsoNone, 0, 0, 20, 4000}, p)) << "offset past the end";
  ASSERT_TRUE(s.reset(FrameHeader{kNeedsChecksum, kGsoTCPv4, 52, 1000, 20, 16}, p));
  Bytes small(500);
  EXPECT_FALSE(s.next(small)) << "a segment larger than the buffer is an error";
  EXPECT_EQ(s.remaining(), 2u) << "and is skipped";
}

// A run of consecutive segments as the tunnel delivers them.
std::vector<Bytes> run(bool v6, std::size_t count, std::size_t mss, std::size_t lastPayload) {
  std::vector<Bytes> out;
  std::uint32_t seq = 4242;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i + 1 == count ? lastPayload : mss;
    out.push_back(tcpPacket(v6, seq, n, 0x10, static_cast<std::uint8_t>(i)));
    seq += static_cast<std::uint32_t>(n);
  }
  return out;
}

std::vector<std::span<const std::uint8_t>> spans(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

TEST(Merge, MergedFrameSplitsBackIntoTheSamePackets) {
  for (bool v6 : {false, true}) {
    auto pkts = run(v6, 5, 1368, 700);
    auto sp = spans(pkts);
    ASSERT_EQ(mergeable(sp), 5u);
    Bytes head(kFrameHeaderSize + 128);
    const std::size_t n = mergedHeaders(sp, 5, head);
    ASSERT_GT(n, kFrameHeaderSize);
    const std::size_t hdr = n - kFrameHeaderSize;
    Bytes frame(head.begin() + kFrameHeaderSize, head.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& p : pkts) frame.insert(frame.end(), p.begin() + static_cast<std::ptrdiff_t>(hdr), p.end());
    auto h = decodeHeader(std::span<const std::uint8_t, kFrameHeaderSize>(head.data(), kFrameHeaderSize));
    EXPECT_EQ(h.gsoType, v6 ? kGsoTCPv6 : kGsoTCPv4);
    EXPECT_EQ(h.gsoSize, 1368);
    EXPECT_EQ(h.flags, kNeedsChecksum);
    // What the system would do with it: complete the checksum and cut it
    // up again; every packet must come back as it was.
    Splitter s;
    ASSERT_TRUE(s.reset(h, frame));
    ASSERT_EQ(s.remaining(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      Bytes out(2000);
      auto len = s.next(out);
      ASSERT_TRUE(len);
      out.resize(*len);
      if (!v6) put16(out, 4, get16(pkts[i], 4)), put16(out, 10, get16(pkts[i], 10));  // identifiers differ
      EXPECT_EQ(out, pkts[i]) << (v6 ? "v6 " : "v4 ") << "packet " << i;
    }
  }
}

struct NoMergeCase {
  const char* name;
  void (*spoil)(std::vector<Bytes>&);  // applied to a run of 3 full packets
  std::size_t expect;
};

class NoMerge : public ::testing::TestWithParam<NoMergeCase> {};

TEST_P(NoMerge, StopsWhereTheSystemWouldSeeADifference) {
  auto pkts = run(false, 3, 1000, 1000);
  GetParam().spoil(pkts);
  EXPECT_EQ(mergeable(spans(pkts)), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(
    Offload, NoMerge,
    ::testing::Values(
        NoMergeCase{"Mergeable", [](std::vector<Bytes>&) {}, 3},
        NoMergeCase{"SeqGap", [](std::vector<Bytes>& p) { put32(p[2], 24, get32(p[2], 24) + 1), fixTcpChecksum(p[2]); }, 2},
        NoMergeCase{"OtherPort", [](std::vector<Bytes>& p) { put16(p[1], 20, 1), fixTcpChecksum(p[1]); }, 1},
        NoMergeCase{"OtherAck", [](std::vector<Bytes>& p) { put32(p[1], 28, 1), fixTcpChecksum(p[1]); }, 1},
        NoMergeCase{"OtherTimestamp", [](std::vector<Bytes>& p) { put32(p[2], 44, 9), fixTcpChecksum(p[2]); }, 2},
        NoMergeCase{"OtherTTL", [](std::vector<Bytes>& p) { p[1][8] = 1, fixTcpChecksum(p[1]); }, 1},
        NoMergeCase{"BadChecksum", [](std::vector<Bytes>& p) { p[2][60] ^= 1; }, 2},
        NoMergeCase{"BadFirstChecksum", [](std::vector<Bytes>& p) { p[0][60] ^= 1; }, 1},
        NoMergeCase{"FinInTheMiddle", [](std::vector<Bytes>& p) { p[1][33] |= 0x01, fixTcpChecksum(p[1]); }, 1},
        NoMergeCase{"PshEndsTheRun", [](std::vector<Bytes>& p) { p[1][33] |= 0x08, fixTcpChecksum(p[1]); }, 2},
        NoMergeCase{"PshOnTheFirst", [](std::vector<Bytes>& p) { p[0][33] |= 0x08, fixTcpChecksum(p[0]); }, 1},
        NoMergeCase{"ShortInTheMiddle",
                    [](std::vector<Bytes>& p) {
                      p[1].resize(p[1].size() - 10);
                      put16(p[1], 2, static_cast<std::uint32_t>(p[1].size()));
                      fixTcpChecksum(p[1]);
                      put32(p[2], 24, get32(p[2], 24) - 10);
                      fixTcpChecksum(p[2]);
                    },
                    2},
        NoMergeCase{"Fragment", [](std::vector<Bytes>& p) { p[1][6] = 0x20, fixTcpChecksum(p[1]); }, 1},
        NoMergeCase{"NotTcp", [](std::vector<Bytes>& p) { p[0][9] = 17, fixTcpChecksum(p[0]); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Merge, NeverExceedsTheLargestIPPacket) {
  auto pkts = run(false, 64, 1368, 1368);
  const std::size_t n = mergeable(spans(pkts));
  EXPECT_GE(n, 2u);
  EXPECT_LE(20 + 32 + n * 1368, 65535u);
  EXPECT_GT(20 + 32 + (n + 1) * 1368, 65535u);
}

}  // namespace
