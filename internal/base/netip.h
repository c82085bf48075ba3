// IP addresses and prefixes parsed strictly and identically on every
// platform (no reliance on inet_pton, whose leniency differs by system):
//  - IPv4: dotted decimal, exactly four parts, no leading zeros;
//  - IPv6: the standard text forms, "::" compression, an IPv4 tail, and an
//    optional zone ("%" and a non-empty name) for addresses only;
//  - prefixes: address "/" decimal length; no zone; the address is kept
//    as written (not masked).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddr v6(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});

  // Errors name what is wrong with the text, e.g. `ParseAddr("1.2.3"): ...`.
  static Result<IPAddr> parse(std::string_view text);

  bool valid() const { return kind_ != Kind::invalid; }
  bool is4() const { return kind_ == Kind::v4; }
  bool is6() const { return kind_ == Kind::v6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; otherwise itself.
  IPAddr unmap() const;

  // 16 bytes for IPv6, the first 4 used for IPv4.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  const std::string& zone() const { return zone_; }
  int bitLen() const { return is4() ? 32 : is6() ? 128 : 0; }

  bool isUnspecified() const;          // 0.0.0.0 or ::
  bool isMulticast() const;            // 224.0.0.0/4, ff00::/8
  bool isLinkLocalUnicast() const;     // 169.254.0.0/16, fe80::/10
  bool isLoopback() const;             // 127.0.0.0/8, ::1

  // Dotted decimal; IPv6 in the compressed standard form (RFC 5952) with a
  // mapped IPv4 tail written as ::ffff:a.b.c.d and the zone after "%";
  // "invalid IP" for the invalid address.
  std::string toString() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  enum class Kind : std::uint8_t { invalid, v4, v6 };
  Kind kind_ = Kind::invalid;
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

class IPPrefix {
 public:
  IPPrefix() = default;  // the invalid prefix
  IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  static Result<IPPrefix> parse(std::string_view text);

  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.bitLen(); }
  const IPAddr& addr() const { return addr_; }
  int bits() const { return bits_; }

  // Same family only (an IPv4-mapped IPv6 address is not inside an IPv4
  // prefix); an address with a zone is never inside.
  bool contains(const IPAddr& a) const;

  std::string toString() const;  // "addr/bits"

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

// Splits "host:port" or "[host]:port" at the last colon. A missing port,
// unbalanced brackets or a colon in an unbracketed host is an error. The
// port may be empty ("host:").
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view text);

// "host:port", with the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// A TCP or UDP port written as decimal digits only, 1 to 65535; none for
// anything else (empty, signs, 0, too large, other characters).
std::optional<std::uint16_t> parsePortNumber(std::string_view text);

}  // namespace base

namespace base {

// An IP address with a port.
struct AddrPort {
  IPAddr addr;
  std::uint16_t port = 0;
  // "a.b.c.d:port" or "[v6]:port".
  std::string toString() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

}  // namespace base
