// The proxy for a request, from the conventional environment variables
// only: HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http
// (upper case first), NO_PROXY/no_proxy for exceptions. Used where the
// platform library would otherwise consult system-wide settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/url.h"

namespace httpclient {

using EnvLookup = std::function<std::string(const std::string&)>;

// "host:port" of the HTTP proxy to use for target, or nullopt to connect
// directly. Loopback targets are always direct. NO_PROXY entries are
// separated by commas: "*" (everything), a host name (itself and its
// subdomains; a leading "." or "*." means subdomains only), an IP address
// or an IP prefix, each optionally with ":port". Fails when the proxy
// variable does not name an http proxy.
base::Result<std::optional<std::string>> proxyFor(const URL& target, const EnvLookup& env);

}  // namespace httpclient
