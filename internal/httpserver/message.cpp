#include "httpserver/message.h"

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "httpserver/net.h"

namespace httpserver::detail {

std::string httpDate(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = floor<seconds>(now);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  weekday wd{day};
  hh_mm_ss hms{secs - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

std::string reasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text.front() == '<') return "status code " + std::to_string(status);
  return std::string(text);
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A field name must be a token; others are left out of the answer.
bool validFieldName(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// A header value on one line: line breaks would let a value start a field
// or an answer of its own.
std::string oneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The percent-decoded path of an origin-form ("/a?b") or absolute-form
// ("http://host/a?b") request target; empty when the target is neither or
// holds a broken escape.
std::optional<std::string> targetPath(std::string_view target) {
  std::string_view raw;
  if (!target.empty() && target.front() == '/') {
    raw = target;
  } else {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto name = base::toLowerASCII(target.substr(0, scheme));
    if (name != "http" && name != "https") return std::nullopt;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    raw = slash == std::string_view::npos || rest[slash] == '?' ? std::string_view("/") : rest.substr(slash);
  }
  raw = raw.substr(0, raw.find('?'));
  if (raw.empty()) raw = "/";
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A short fixed answer for a request that never reaches a handler.
std::string plainAnswer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace httpserver::detail
