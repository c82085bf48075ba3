#include "wireguard/cookie.h"

#include <string_view>

#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "wireguard/protocol.h"

namespace wireguard {

namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// HASH(label || public key): the keys of mac1 and of cookie encryption.
Key labelledKey(std::string_view label, const PublicKey& pub) {
  Key k;
  crypto::Bytes l{reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
  if (!crypto::blake2s::hash(k.span(), {}, {l, pub})) k.wipe();
  return k;
}

bool handshakeSized(std::span<const std::uint8_t> m) {
  return m.size() == kInitiationSize || m.size() == kResponseSize;
}

bool macOver(Mac& out, crypto::Bytes key, crypto::Bytes data) { return crypto::blake2s::hash(out, key, {data}); }

}  // namespace

CookieChecker::CookieChecker(const PublicKey& localStatic)
    : mac1Key_(labelledKey(kLabelMac1, localStatic)), cookieKey_(labelledKey(kLabelCookie, localStatic)) {}

bool CookieChecker::checkMac1(std::span<const std::uint8_t> message) const {
  if (!handshakeSized(message)) return false;
  const std::size_t off = mac1Offset(message.size());
  Mac want;
  if (!macOver(want, mac1Key_.span(), message.first(off))) return false;
  return constantTimeEqual(want, message.subspan(off, kMacSize));
}

void CookieChecker::cookieFor(Cookie& out, const base::AddrPort& source, CookieClock::time_point now) {
  if (!haveSecret_ || now - secretBorn_ >= kCookieRefreshTime || now < secretBorn_) {
    crypto::randomSecret(secret_.span());
    secretBorn_ = now;
    haveSecret_ = true;
  }
  // The address bytes and the port, big-endian.
  std::uint8_t addr[18];
  const std::size_t n = source.addr.is4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) addr[i] = source.addr.bytes()[i];
  addr[n] = static_cast<std::uint8_t>(source.port >> 8);
  addr[n + 1] = static_cast<std::uint8_t>(source.port);
  if (!crypto::blake2s::hash(out.span(), secret_.span(), {crypto::Bytes(addr, n + 2)})) out.wipe();
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> message, const base::AddrPort& source,
                              CookieClock::time_point now) {
  if (!handshakeSized(message)) return false;
  Cookie cookie;
  cookieFor(cookie, source, now);
  const std::size_t off = mac2Offset(message.size());
  Mac want;
  if (!macOver(want, cookie.span(), message.first(off))) return false;
  return constantTimeEqual(want, message.subspan(off, kMacSize));
}

base::Result<CookieReply> CookieChecker::createReply(std::span<const std::uint8_t> message,
                                                     const base::AddrPort& source, CookieClock::time_point now) {
  if (!handshakeSized(message)) return base::fail("cookie reply: not a handshake message");
  CookieReply reply;
  // Both handshake messages carry the sender index right after the type.
  reply.receiver = std::uint32_t(message[4]) | std::uint32_t(message[5]) << 8 | std::uint32_t(message[6]) << 16 |
                   std::uint32_t(message[7]) << 24;
  crypto::randomNonce(reply.nonce);
  Cookie cookie;
  cookieFor(cookie, source, now);
  auto mac1 = message.subspan(mac1Offset(message.size()), kMacSize);
  if (!crypto::xseal(cookieKey_.span(), reply.nonce, cookie.span(), mac1, reply.encryptedCookie)) {
    return base::fail("cookie reply: cryptographic library failure");
  }
  return reply;
}

CookieGenerator::CookieGenerator(const PublicKey& remoteStatic)
    : mac1Key_(labelledKey(kLabelMac1, remoteStatic)), cookieKey_(labelledKey(kLabelCookie, remoteStatic)) {}

bool CookieGenerator::hasFreshCookie(CookieClock::time_point now) const {
  return haveCookie_ && now >= cookieTime_ && now - cookieTime_ < kCookieRefreshTime;
}

base::Result<void> CookieGenerator::addMacs(std::span<std::uint8_t> message, CookieClock::time_point now) {
  if (!handshakeSized(message)) return base::fail("handshake MACs: not a handshake message");
  const std::size_t off1 = mac1Offset(message.size());
  const std::size_t off2 = mac2Offset(message.size());
  Mac mac1{}, mac2{};
  if (!macOver(mac1, mac1Key_.span(), message.first(off1))) return base::fail("handshake MACs: library failure");
  std::copy(mac1.begin(), mac1.end(), message.begin() + off1);
  if (hasFreshCookie(now)) {
    if (!macOver(mac2, cookie_.span(), message.first(off2))) return base::fail("handshake MACs: library failure");
  }
  std::copy(mac2.begin(), mac2.end(), message.begin() + off2);
  lastMac1_ = mac1;
  lastMac1Valid_ = true;
  return {};
}

base::Result<void> CookieGenerator::consumeReply(const CookieReply& reply, CookieClock::time_point now) {
  if (!lastMac1Valid_) return base::fail("cookie reply: no handshake message awaiting one");
  Cookie cookie;
  if (!crypto::xopen(cookieKey_.span(), reply.nonce, reply.encryptedCookie, lastMac1_, cookie.span())) {
    return base::fail("cookie reply: does not authenticate");
  }
  cookie_ = cookie;
  cookieTime_ = now;
  haveCookie_ = true;
  // One reply per message sent: a replayed reply changes nothing.
  lastMac1Valid_ = false;
  return {};
}

}  // namespace wireguard
