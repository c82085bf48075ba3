#include "httpclient/client.h"

#include "base/netip.h"
#include "base/strings.h"
#include "httpclient/url.h"

namespace httpclient {

void Request::setHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (base::equalFoldASCII(h.name, name)) {
      h.name = std::move(name);
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back(Header{std::move(name), std::move(value)});
}

std::string operationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = base::toLowerASCII(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

base::Error transferError(const Request& req, std::string_view reason) {
  std::string t = operationName(req.method);
  t.append(" \"").append(req.url).append("\": ").append(reason);
  return base::Error{std::move(t)};
}

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<void> checkHeaders(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    bool nameOK = !h.name.empty();
    for (char c : h.name) nameOK = nameOK && isTokenChar(c);
    if (!nameOK) return base::fail("invalid header field name \"" + h.name + "\"");
    for (char c : h.value) {
      auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7f) {
        return base::fail("invalid header field value for \"" + h.name + "\"");
      }
    }
  }
  return {};
}

bool isLoopbackHost(std::string_view hostname) {
  if (hostname == "localhost") return true;
  auto ip = base::IPAddr::parse(hostname);
  return ip && ip->isLoopback();
}

base::Result<std::vector<std::string>> pinnedAddresses(const Request& req, const URL& url) {
  if (req.connectTo.empty() || base::IPAddr::parse(url.hostname())) return std::vector<std::string>{};
  for (const auto& a : req.connectTo) {
    if (!base::IPAddr::parse(a)) return base::fail("not an IP address to connect to: \"" + a + "\"");
  }
  return req.connectTo;
}

std::string portOf(const URL& url) {
  if (!url.port.empty()) return url.port;
  return url.scheme == "http" ? "80" : "443";
}

}  // namespace httpclient
