#include "connectproxy/request.h"

#include <vector>

#include "base/netip.h"
#include "base/strings.h"

namespace connectproxy {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (base::IPAddr::parse(host)) return true;
  for (char c : host) {
    if (!isNameChar(c)) return false;
  }
  return host.front() != '.' && host.front() != '-' && host.find("..") == std::string_view::npos;
}

// "host:port" or "[v6]:port"; port given or the default.
base::Result<void> readAuthority(std::string_view text, std::uint16_t defaultPort, ProxyRequest& out) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return base::fail("bad authority");
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::fail("bad authority");
      port = rest.substr(1);
    }
    if (!base::IPAddr::parse(host)) return base::fail("bad authority");
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!validHost(host)) return base::fail("bad host");
  out.host = std::string(host);
  if (port.empty()) {
    if (defaultPort == 0) return base::fail("no port");
    out.port = defaultPort;
    return {};
  }
  auto value = base::parsePortNumber(port);
  if (!value) return base::fail("bad port");
  out.port = *value;
  return {};
}

bool hopHeader(std::string_view name) {
  for (const char* h : {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "upgrade"}) {
    if (base::equalFoldASCII(name, h)) return true;
  }
  return false;
}

}  // namespace

std::size_t headEnd(std::string_view bytes) {
  auto at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

base::Result<ProxyRequest> parseProxyRequest(std::string_view head) {
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return base::fail("no request line");
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return base::fail("bad request line");
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return base::fail("bad version");
  if (method.empty() || target.empty()) return base::fail("bad request line");
  for (char c : method) {
    if (c < 'A' || c > 'Z') return base::fail("bad method");
  }
  ProxyRequest out;
  if (method == "CONNECT") {
    out.tunnel = true;
    if (auto r = readAuthority(target, 0, out); !r) return std::unexpected(r.error());
    return out;
  }
  constexpr std::string_view kScheme = "http://";
  if (target.size() <= kScheme.size() || !base::equalFoldASCII(target.substr(0, kScheme.size()), kScheme)) {
    return base::fail("not an absolute http URL");
  }
  std::string_view rest = target.substr(kScheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return base::fail("user information in the URL");
  if (auto r = readAuthority(authority, 80, out); !r) return std::unexpected(r.error());
  if (path.find('#') != std::string::npos) path.resize(path.find('#'));
  out.forward.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  // The headers as they came, less the proxy's and the hop's own.
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::fail("bad header");
    if (h.front() == ' ' || h.front() == '\t') return base::fail("folded header");
    if (hopHeader(h.substr(0, colon))) continue;
    out.forward.append(h).append("\r\n");
  }
  out.forward.append("Connection: close\r\n\r\n");
  return out;
}

}  // namespace connectproxy
