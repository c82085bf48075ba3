#include "httpclient/url.h"

#include <vector>

#include "base/strings.h"

namespace httpclient {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

base::Result<URL> invalid(std::string_view text, std::string_view why) {
  std::string t = "invalid URL \"";
  t.append(text).append("\": ").append(why);
  return base::fail(std::move(t));
}

// Every "%" starts a two-digit hexadecimal escape.
bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host may hold besides escapes; bytes beyond ASCII pass.
bool hostCharOK(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool userinfoCharOK(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '%': case '@':
      return true;
    default:
      return false;
  }
}

bool portValid(std::string_view p) {
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Splits "host[:port]" and checks both.
bool parseHostPort(std::string_view hp, URL& u) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !portValid(rest.substr(1))) return false;
      u.port = std::string(rest.substr(1));
    }
    u.host = std::string(hp.substr(0, close + 1));
  } else {
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      if (!portValid(hp.substr(colon + 1))) return false;
      u.port = std::string(hp.substr(colon + 1));
      hp = hp.substr(0, colon);
    }
    u.host = std::string(hp);
  }
  for (char c : u.host) {
    if (!hostCharOK(c)) return false;
  }
  return escapesValid(u.host);
}

// Whether c may stand unescaped in a path.
bool pathCharOK(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case '/': case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@': case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string URL::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string URL::authority() const {
  if (port.empty()) return host;
  return host + ":" + port;
}

std::string URL::requestTarget() const {
  std::string t = path.empty() ? std::string("/") : path;
  if (forceQuery || !query.empty()) t.append("?").append(query);
  return t;
}

std::string URL::requestURL() const { return scheme + "://" + authority() + requestTarget(); }

base::Result<URL> parseURL(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return invalid(text, "control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // scheme ":" — a letter, then letters, digits, "+", "-" or ".".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return invalid(text, "missing protocol scheme");
      u.scheme = base::toLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.forceQuery = u.query.empty();
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view ui = authority.substr(0, at);
      for (char c : ui) {
        if (!userinfoCharOK(c)) return invalid(text, "invalid userinfo");
      }
      if (!escapesValid(ui)) return invalid(text, "invalid userinfo");
      u.userinfo = std::string(ui);
      u.hasUserinfo = true;
      authority = authority.substr(at + 1);
    }
    if (!parseHostPort(authority, u)) return invalid(text, "invalid host or port");
  } else if (u.scheme.empty()) {
    // A relative reference: a colon in its first segment would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return invalid(text, "first path segment in URL cannot contain colon");
    }
  }
  if (!escapesValid(rest)) return invalid(text, "invalid URL escape");
  u.path = std::string(rest);
  return u;
}

std::string joinPath(std::string_view basePath, std::string_view path) {
  std::string all = "/";
  all.append(basePath).append("/").append(path);
  std::vector<std::string_view> segs;
  std::string_view s = all;
  while (!s.empty()) {
    std::size_t slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string joined;
  for (auto seg : segs) joined.append("/").append(seg);
  if (joined.empty() || (path.ends_with('/') && !segs.empty())) joined.push_back('/');

  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    char c = joined[i];
    bool escape = !pathCharOK(c);
    if (c == '%' && !(i + 2 < joined.size() && isHex(joined[i + 1]) && isHex(joined[i + 2]))) escape = true;
    if (escape) {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace httpclient
