#include "httpclient/proxy.h"

#include "base/netip.h"
#include "base/strings.h"
#include "httpclient/client.h"

namespace httpclient {

namespace {

std::string firstSet(const EnvLookup& env, const std::string& upper, const std::string& lower) {
  std::string v = env(upper);
  if (v.empty()) v = env(lower);
  return std::string(base::trimSpace(v));
}

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// Whether one NO_PROXY entry covers host (lower case, no brackets) and port.
bool matches(std::string_view entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // An IP prefix has no port part.
  if (entry.find('/') != std::string_view::npos) {
    auto prefix = base::IPPrefix::parse(entry);
    auto ip = base::IPAddr::parse(host);
    return prefix && ip && prefix->contains(*ip);
  }
  std::string entryHost(entry);
  std::string entryPort;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entryHost = std::string(entry.substr(1, close - 1));
    if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = std::string(entry.substr(close + 2));
  } else if (auto colon = entry.rfind(':');
             colon != std::string_view::npos && entry.find(':') == colon) {
    entryHost = std::string(entry.substr(0, colon));
    entryPort = std::string(entry.substr(colon + 1));
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto ip = base::IPAddr::parse(entryHost)) {
    auto hostIP = base::IPAddr::parse(host);
    return hostIP && *hostIP == *ip;
  }
  bool subdomainsOnly = false;
  if (entryHost.starts_with("*.")) {
    entryHost.erase(0, 2);
    subdomainsOnly = true;
  } else if (entryHost.starts_with('.')) {
    entryHost.erase(0, 1);
    subdomainsOnly = true;
  }
  if (entryHost.empty()) return false;
  if (!subdomainsOnly && host == entryHost) return true;
  return host.size() > entryHost.size() && host.ends_with(entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

}  // namespace

base::Result<std::optional<std::string>> proxyFor(const URL& target, const EnvLookup& env) {
  const std::string host = base::toLowerASCII(target.hostname());
  if (isLoopbackHost(host)) return std::optional<std::string>();
  const std::string proxy = target.scheme == "https" ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                                                     : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<std::string>();

  const std::string port = target.port.empty() ? defaultPort(target.scheme) : target.port;
  const std::string noProxy = base::toLowerASCII(firstSet(env, "NO_PROXY", "no_proxy"));
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view entry = base::trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && matches(entry, host, port)) return std::optional<std::string>();
  }

  // A bare "host:port" means an http proxy.
  std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto u = parseURL(text);
  if (!u || u->host.empty()) return base::fail("invalid proxy address \"" + proxy + "\"");
  if (u->scheme != "http") return base::fail("proxy scheme \"" + u->scheme + "\" is not supported");
  return std::optional<std::string>(u->host + ":" + (u->port.empty() ? "80" : u->port));
}

}  // namespace httpclient
