#include "base/base64.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> badAt(std::size_t offset, std::string_view why) {
  return fail("invalid Base64 at offset " + std::to_string(offset) + ": " + std::string(why));
}

}  // namespace

Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  unsigned quad[4] = {};
  int filled = 0;      // characters of the current group seen so far
  int padding = 0;     // "=" seen in the current (final) group
  bool ended = false;  // a padded group has been completed

  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return badAt(i, "data after padding");
    if (c == '=') {
      // Padding fills the last one or two places of the final group.
      if (filled < 2) return badAt(i, "misplaced padding");
      quad[filled++] = 0;
      ++padding;
    } else {
      int v = sextet(c);
      if (v < 0) return badAt(i, "character outside the alphabet");
      if (padding > 0) return badAt(i, "data after padding");
      quad[filled++] = static_cast<unsigned>(v);
    }
    if (filled == 4) {
      unsigned bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      if (padding < 2) out.push_back(static_cast<std::uint8_t>((bits >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<std::uint8_t>(bits & 0xff));
      ended = padding > 0;
      filled = 0;
    }
  }
  if (filled != 0) return badAt(text.size(), "truncated input (padding required)");
  return out;
}

std::string encodeBase64(const std::uint8_t* data, std::size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned bits = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(kAlphabet[(bits >> 6) & 63]);
    out.push_back(kAlphabet[bits & 63]);
  }
  std::size_t rest = n - i;
  if (rest > 0) {
    unsigned bits = unsigned{data[i]} << 16;
    if (rest == 2) bits |= unsigned{data[i + 1]} << 8;
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace base
