#include "base/netip.h"

#include <cstddef>

namespace base {
namespace {

// The input as a double-quoted literal, with quotes, backslashes and any
// byte outside printable ASCII escaped, so an error text stays one line
// whatever the caller was given.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  out.push_back('"');
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses exactly four dotted decimal fields; on failure returns why.
Result<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || !isDigit(s[i])) {
      if (i < s.size() && s[i] != '.') return fail("unexpected character in IPv4 address");
      return fail(field == 0 && s.empty() ? std::string("IPv4 address too short")
                                          : std::string("IPv4 field must have at least one digit"));
    }
    if (s[i] == '0' && i + 1 < s.size() && isDigit(s[i + 1])) {
      return fail("IPv4 field has octet with leading zero");
    }
    int value = 0;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) {
      // Three digits at most; no leading zeros means a fourth is out of range.
      if (++digits > 3) return fail("IPv4 field has value >255");
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    if (value > 255) return fail("IPv4 field has value >255");
    out[field++] = static_cast<std::uint8_t>(value);
    if (i == s.size()) break;
    if (s[i] != '.') return fail("unexpected character in IPv4 address");
    if (field == 4) return fail("IPv4 address too long");
    ++i;
  }
  if (field < 4) return fail("IPv4 address too short");
  return out;
}

// Parses an IPv6 address without zone into 16 bytes; on failure returns why.
Result<std::array<std::uint8_t, 16>> parse6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  int count = 0;      // groups written so far
  int ellipsis = -1;  // group index where "::" stands, or -1
  std::size_t i = 0;

  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return fail("IPv6 address has a leading single colon");
  }

  while (i < s.size()) {
    std::size_t end = i;
    bool dotted = false;
    while (end < s.size() && s[end] != ':') {
      if (s[end] == '.') dotted = true;
      ++end;
    }
    std::string_view field = s.substr(i, end - i);
    if (field.empty()) return fail("IPv6 field must have at least one digit");

    if (dotted) {
      // An IPv4 tail takes the place of the last two groups.
      if (end != s.size()) return fail("IPv4 part must end the IPv6 address");
      if (count > 6) return fail("IPv6 address too long");
      auto v4 = parse4(field);
      if (!v4) return failWrap("embedded IPv4", v4.error());
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      i = end;
      break;
    }

    if (field.size() > 4) return fail("IPv6 field has more than 4 hex digits");
    unsigned value = 0;
    for (char c : field) {
      int h = hexValue(c);
      if (h < 0) return fail("unexpected character in IPv6 address");
      value = (value << 4) | static_cast<unsigned>(h);
    }
    if (count >= 8) return fail("IPv6 address too long");
    groups[count++] = static_cast<std::uint16_t>(value);

    i = end;
    if (i == s.size()) break;
    ++i;  // the colon
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return fail("IPv6 address has more than one \"::\"");
      ellipsis = count;
      ++i;
    } else if (i == s.size()) {
      return fail("IPv6 address has a trailing single colon");
    }
    if (i < s.size() && count >= 8) return fail("IPv6 address too long");
  }

  if (ellipsis < 0) {
    if (count != 8) return fail("IPv6 address too short");
  } else {
    if (count >= 8) return fail("\"::\" must stand for at least one zero group");
    int zeros = 8 - count;
    for (int k = count - 1; k >= ellipsis; --k) groups[k + zeros] = groups[k];
    for (int k = ellipsis; k < ellipsis + zeros; ++k) groups[k] = 0;
  }

  std::array<std::uint8_t, 16> out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
  }
  return out;
}

void appendDecimal(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 12);
  while (n > 0) out.push_back(buf[--n]);
}

void appendDotted(std::string& out, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k) out.push_back('.');
    appendDecimal(out, b[k]);
  }
}

void appendHexGroup(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nibble = (v >> shift) & 0xf;
    if (nibble != 0 || started || shift == 0) {
      out.push_back(kHex[nibble]);
      started = true;
    }
  }
}

bool parseBits(std::string_view s, int maxBits, int& bits) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v > maxBits) return false;
  bits = v;
  return true;
}

}  // namespace

IPAddr IPAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IPAddr ip;
  ip.kind_ = Kind::v4;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IPAddr IPAddr::v6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IPAddr ip;
  ip.kind_ = Kind::v6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

Result<IPAddr> IPAddr::parse(std::string_view text) {
  auto error = [&](std::string_view why) {
    return fail("ParseAddr(" + quote(text) + "): " + std::string(why));
  };
  // The first separator decides the family.
  for (char c : text) {
    if (c == '.') {
      auto b = parse4(text);
      if (!b) return error(b.error().text);
      return v4((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
    }
    if (c == ':') {
      std::string_view addr = text;
      std::string zone;
      if (auto pct = text.find('%'); pct != std::string_view::npos) {
        addr = text.substr(0, pct);
        zone = std::string(text.substr(pct + 1));
        if (zone.empty()) return error("IPv6 zone must not be empty");
      }
      auto b = parse6(addr);
      if (!b) return error(b.error().text);
      return v6(*b, std::move(zone));
    }
    if (c == '%') return error("missing IPv6 address before zone");
  }
  if (text.empty()) return error("empty address");
  return error("unable to parse IP");
}

bool IPAddr::is4In6() const {
  if (!is6()) return false;
  for (int k = 0; k < 10; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddr IPAddr::unmap() const {
  if (!is4In6()) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

bool IPAddr::isUnspecified() const {
  if (!valid()) return false;
  int n = is4() ? 4 : 16;
  for (int k = 0; k < n; ++k) {
    if (bytes_[k] != 0) return false;
  }
  return true;
}

bool IPAddr::isMulticast() const {
  if (is4()) return (bytes_[0] & 0xf0) == 0xe0;
  if (is6()) return bytes_[0] == 0xff;
  return false;
}

bool IPAddr::isLinkLocalUnicast() const {
  if (is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  if (is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::isLoopback() const {
  if (is4()) return bytes_[0] == 127;
  if (is6()) {
    for (int k = 0; k < 15; ++k) {
      if (bytes_[k] != 0) return false;
    }
    return bytes_[15] == 1;
  }
  return false;
}

std::string IPAddr::toString() const {
  std::string out;
  if (is4()) {
    appendDotted(out, bytes_.data());
    return out;
  }
  if (!is6()) return "invalid IP";

  if (is4In6()) {
    out = "::ffff:";
    appendDotted(out, bytes_.data() + 12);
  } else {
    std::array<unsigned, 8> g{};
    for (int k = 0; k < 8; ++k) g[k] = (unsigned{bytes_[2 * k]} << 8) | bytes_[2 * k + 1];
    // The longest run of two or more zero groups (the first on a tie).
    int bestStart = -1, bestLen = 0;
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int start = k;
      while (k < 8 && g[k] == 0) ++k;
      if (k - start > bestLen) {
        bestStart = start;
        bestLen = k - start;
      }
    }
    if (bestLen < 2) bestStart = -1;
    for (int k = 0; k < 8; ++k) {
      if (k == bestStart) {
        out.append("::");
        k += bestLen - 1;
        continue;
      }
      if (k > 0 && k != bestStart + bestLen) out.push_back(':');
      appendHexGroup(out, g[k]);
    }
  }
  if (!zone_.empty()) {
    out.push_back('%');
    out.append(zone_);
  }
  return out;
}

Result<IPPrefix> IPPrefix::parse(std::string_view text) {
  auto error = [&](std::string_view why) {
    return fail("ParsePrefix(" + quote(text) + "): " + std::string(why));
  };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return error("no '/'");
  auto addr = IPAddr::parse(text.substr(0, slash));
  if (!addr) return failWrap("ParsePrefix(" + quote(text) + ")", addr.error());
  if (!addr->zone().empty()) return error("IPv6 zones cannot be present in a prefix");
  int bits = 0;
  if (!parseBits(text.substr(slash + 1), addr->bitLen(), bits)) {
    return error("bad bits after slash: " + quote(text.substr(slash + 1)));
  }
  return IPPrefix(std::move(*addr), bits);
}

bool IPPrefix::contains(const IPAddr& a) const {
  if (!valid() || !a.valid()) return false;
  if (a.is4() != addr_.is4()) return false;
  if (!a.zone().empty()) return false;
  const auto& p = addr_.bytes();
  const auto& q = a.bytes();
  int whole = bits_ / 8;
  for (int k = 0; k < whole; ++k) {
    if (p[k] != q[k]) return false;
  }
  int rest = bits_ % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (p[whole] & mask) == (q[whole] & mask);
}

std::string IPPrefix::toString() const {
  if (!valid()) return "invalid Prefix";
  std::string out = addr_.toString();
  out.push_back('/');
  appendDecimal(out, static_cast<unsigned>(bits_));
  return out;
}

Result<HostPort> splitHostPort(std::string_view text) {
  auto error = [&](std::string_view why) {
    return fail("address " + quote(text) + ": " + std::string(why));
  };
  // The port follows the last colon.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return error("missing port in address");

  std::string_view host;
  // Positions before which a '[' or a ']' is allowed (the host's own
  // brackets); anywhere after them, brackets are stray.
  std::size_t openFrom = 0, closeFrom = 0;
  if (text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return error("missing ']' in address");
    if (close + 1 != colon) {
      if (close + 1 == text.size()) return error("missing port in address");
      if (text[close + 1] == ':') return error("too many colons in address");
      return error("missing port in address");
    }
    host = text.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return error("too many colons in address");
  }
  if (text.find('[', openFrom) != std::string_view::npos) return error("unexpected '[' in address");
  if (text.find(']', closeFrom) != std::string_view::npos) return error("unexpected ']' in address");
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

std::string AddrPort::toString() const {
  std::string out;
  if (addr.is4()) {
    out = addr.toString();
  } else if (addr.is6()) {
    // Appended piece by piece: GCC 12 warns falsely on "[" + std::string.
    out.push_back('[');
    out.append(addr.toString());
    out.push_back(']');
  } else {
    return "invalid AddrPort";
  }
  out.push_back(':');
  appendDecimal(out, port);
  return out;
}

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0 || n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace base
