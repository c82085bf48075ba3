#include "wireguard/messages.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace wireguard {

namespace {

void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void putLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t getLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t getLE64(const std::uint8_t* p) {
  return std::uint64_t(getLE32(p)) | std::uint64_t(getLE32(p + 4)) << 32;
}

// Sequential writer and reader over a buffer whose size was checked first.
struct Writer {
  std::uint8_t* p;
  void u32(std::uint32_t v) {
    putLE32(p, v);
    p += 4;
  }
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& a) {
    std::memcpy(p, a.data(), N);
    p += N;
  }
};

struct Reader {
  const std::uint8_t* p;
  std::uint32_t u32() {
    auto v = getLE32(p);
    p += 4;
    return v;
  }
  template <std::size_t N>
  void bytes(std::array<std::uint8_t, N>& a) {
    std::memcpy(a.data(), p, N);
    p += N;
  }
};

base::Result<void> checkHeader(std::span<const std::uint8_t> b, MessageType want, std::size_t size,
                               const char* what) {
  if (b.size() != size) {
    return base::fail(std::string(what) + ": wrong size " + std::to_string(b.size()) + ", want " +
                      std::to_string(size));
  }
  if (getLE32(b.data()) != static_cast<std::uint32_t>(want)) return base::fail(std::string(what) + ": wrong type");
  return {};
}

}  // namespace

std::optional<MessageType> messageType(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return std::nullopt;
  switch (getLE32(datagram.data())) {
    case 1:
      if (datagram.size() == kInitiationSize) return MessageType::initiation;
      break;
    case 2:
      if (datagram.size() == kResponseSize) return MessageType::response;
      break;
    case 3:
      if (datagram.size() == kCookieReplySize) return MessageType::cookieReply;
      break;
    case 4:
      if (datagram.size() >= kTransportMinSize) return MessageType::transport;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::array<std::uint8_t, kInitiationSize> encode(const Initiation& m) {
  std::array<std::uint8_t, kInitiationSize> out{};
  Writer w{out.data()};
  w.u32(static_cast<std::uint32_t>(MessageType::initiation));
  w.u32(m.sender);
  w.bytes(m.ephemeral);
  w.bytes(m.encryptedStatic);
  w.bytes(m.encryptedTimestamp);
  w.bytes(m.mac1);
  w.bytes(m.mac2);
  return out;
}

std::array<std::uint8_t, kResponseSize> encode(const Response& m) {
  std::array<std::uint8_t, kResponseSize> out{};
  Writer w{out.data()};
  w.u32(static_cast<std::uint32_t>(MessageType::response));
  w.u32(m.sender);
  w.u32(m.receiver);
  w.bytes(m.ephemeral);
  w.bytes(m.encryptedNothing);
  w.bytes(m.mac1);
  w.bytes(m.mac2);
  return out;
}

std::array<std::uint8_t, kCookieReplySize> encode(const CookieReply& m) {
  std::array<std::uint8_t, kCookieReplySize> out{};
  Writer w{out.data()};
  w.u32(static_cast<std::uint32_t>(MessageType::cookieReply));
  w.u32(m.receiver);
  w.bytes(m.nonce);
  w.bytes(m.encryptedCookie);
  return out;
}

void encodeTransportHeader(std::span<std::uint8_t, kTransportHeaderSize> out, const TransportHeader& h) {
  putLE32(out.data(), static_cast<std::uint32_t>(MessageType::transport));
  putLE32(out.data() + 4, h.receiver);
  putLE64(out.data() + 8, h.counter);
}

base::Result<Initiation> parseInitiation(std::span<const std::uint8_t> b) {
  if (auto r = checkHeader(b, MessageType::initiation, kInitiationSize, "handshake initiation"); !r) {
    return std::unexpected(r.error());
  }
  Initiation m;
  Reader r{b.data() + 4};
  m.sender = r.u32();
  r.bytes(m.ephemeral);
  r.bytes(m.encryptedStatic);
  r.bytes(m.encryptedTimestamp);
  r.bytes(m.mac1);
  r.bytes(m.mac2);
  return m;
}

base::Result<Response> parseResponse(std::span<const std::uint8_t> b) {
  if (auto r = checkHeader(b, MessageType::response, kResponseSize, "handshake response"); !r) {
    return std::unexpected(r.error());
  }
  Response m;
  Reader r{b.data() + 4};
  m.sender = r.u32();
  m.receiver = r.u32();
  r.bytes(m.ephemeral);
  r.bytes(m.encryptedNothing);
  r.bytes(m.mac1);
  r.bytes(m.mac2);
  return m;
}

base::Result<CookieReply> parseCookieReply(std::span<const std::uint8_t> b) {
  if (auto r = checkHeader(b, MessageType::cookieReply, kCookieReplySize, "cookie reply"); !r) {
    return std::unexpected(r.error());
  }
  CookieReply m;
  Reader r{b.data() + 4};
  m.receiver = r.u32();
  r.bytes(m.nonce);
  r.bytes(m.encryptedCookie);
  return m;
}

base::Result<TransportHeader> parseTransportHeader(std::span<const std::uint8_t> b) {
  if (b.size() < kTransportMinSize) {
    return base::fail("transport message: too short (" + std::to_string(b.size()) + " bytes)");
  }
  if (getLE32(b.data()) != static_cast<std::uint32_t>(MessageType::transport)) {
    return base::fail("transport message: wrong type");
  }
  return TransportHeader{getLE32(b.data() + 4), getLE64(b.data() + 8)};
}

std::size_t paddedLength(std::size_t n, std::size_t mtu) {
  std::size_t padded = (n + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  if (padded > mtu) padded = std::max(n, mtu);
  return padded;
}

}  // namespace wireguard
