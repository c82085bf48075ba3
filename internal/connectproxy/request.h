// What a program asks of an HTTP proxy, read from the request's head: a
// tunnel (CONNECT host:port) or one plain-HTTP request in absolute form
// ("GET http://host/path HTTP/1.1"), which goes on to the server in origin
// form with the connection closed after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace connectproxy {

struct ProxyRequest {
  bool tunnel = false;  // CONNECT
  std::string host;     // a DNS name or an IP literal, without brackets
  std::uint16_t port = 0;
  // For a plain request: the head to send to the server, in origin form,
  // without the proxy's own headers, with "Connection: close".
  std::string forward;
};

// head: the bytes up to and including the empty line that ends the head.
// Refuses anything else than CONNECT to a host and port, or a request in
// absolute form with the http scheme; a host that is neither an IP literal
// nor a plain DNS name (letters, digits, "-", "_" and dots, at most 253
// characters) is refused too, so nothing but a name reaches the next hop.
base::Result<ProxyRequest> parseProxyRequest(std::string_view head);

// Where the head ends (just past "\r\n\r\n"), or npos.
std::size_t headEnd(std::string_view bytes);

}  // namespace connectproxy
