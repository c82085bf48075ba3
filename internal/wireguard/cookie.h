// The MACs that close every handshake message, and cookies.
//
// mac1 is keyed with a hash of the receiver's public key, so only someone
// who knows whom they are talking to can make a message worth a
// Diffie-Hellman. Under load a responder also wants mac2, keyed with a
// cookie: a MAC of the sender's address under a secret that changes every
// two minutes. A sender without a valid cookie gets one in a cookie reply,
// encrypted to it and bound to the mac1 of the message it answers, and
// then proves with mac2 that it receives traffic at its address.
//
// Neither class is thread-safe; the caller serialises access.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/netip.h"
#include "wireguard/clock.h"
#include "wireguard/keys.h"
#include "wireguard/messages.h"

namespace wireguard {

using CookieClock = MonoClock;

// How long a received cookie is used, and how often the secret behind the
// cookies we hand out changes.
inline constexpr std::chrono::seconds kCookieRefreshTime{120};
using Cookie = SecretBytes<kCookieSize>;

// Our side as receiver of handshake messages.
class CookieChecker {
 public:
  explicit CookieChecker(const PublicKey& localStatic);

  // Whether a handshake message (initiation or response, whole) carries a
  // valid mac1 for us.
  bool checkMac1(std::span<const std::uint8_t> message) const;
  // Whether it carries a valid mac2 for a cookie of `source` under the
  // current secret.
  bool checkMac2(std::span<const std::uint8_t> message, const base::AddrPort& source, CookieClock::time_point now);

  // The cookie reply to a handshake message from `source`, addressed to the
  // sender index the message carries.
  base::Result<CookieReply> createReply(std::span<const std::uint8_t> message, const base::AddrPort& source,
                                        CookieClock::time_point now);

 private:
  void cookieFor(Cookie& out, const base::AddrPort& source, CookieClock::time_point now);

  Key mac1Key_;
  Key cookieKey_;
  Key secret_;
  CookieClock::time_point secretBorn_{};
  bool haveSecret_ = false;
};

// Our side as sender of handshake messages to one peer.
class CookieGenerator {
 public:
  explicit CookieGenerator(const PublicKey& remoteStatic);

  // Fills mac1 and mac2 of an encoded handshake message (mac2 stays zero
  // without a fresh cookie) and remembers mac1 for a cookie reply.
  base::Result<void> addMacs(std::span<std::uint8_t> message, CookieClock::time_point now);

  // Takes the cookie from a reply to the last message we sent.
  base::Result<void> consumeReply(const CookieReply& reply, CookieClock::time_point now);

  bool hasFreshCookie(CookieClock::time_point now) const;

 private:
  Key mac1Key_;
  Key cookieKey_;
  Mac lastMac1_{};
  bool lastMac1Valid_ = false;
  Cookie cookie_;
  CookieClock::time_point cookieTime_{};
  bool haveCookie_ = false;
};

}  // namespace wireguard
