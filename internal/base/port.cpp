#include <limits>
#include <optional>
#include <string_view>

namespace base {

// A service that is written as a number (an optional sign, then decimal
// digits) is that number; anything else needs a lookup by name. The empty
// text is port 0. Values too large to matter are clamped above 65535.
std::optional<long long> parseDecimalPort(std::string_view s, bool& isNumber) {
  isNumber = false;
  if (s.empty()) {
    isNumber = true;
    return 0;
  }
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n < 1'000'000) n = n * 10 + (c - '0');
  }
  isNumber = true;
  return neg ? -n : n;
}

}  // namespace base
