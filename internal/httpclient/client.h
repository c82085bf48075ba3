// One HTTP client for the whole program: libcurl on Linux, WinHTTP on
// Windows. Both verify servers against the system's trusted authorities
// (on Linux SSL_CERT_FILE and SSL_CERT_DIR replace the defaults, as for
// other programs there), take a proxy only from the process environment,
// never follow redirects, and end a transfer as soon as its Context ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httpclient {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http or https URL
  std::vector<Header> headers;
  std::string body;    // sent with a Content-Length when not empty
  // IP addresses to connect to, in order, instead of looking the URL's host
  // name up; the name still names the server for TLS (SNI and the
  // certificate's check) and in the Host header. Such a request goes
  // directly, never through a proxy. Ignored when the host is an address.
  std::vector<std::string> connectTo;

  // Sets a header, replacing one of the same name in any letter case.
  void setHeader(std::string name, std::string value);
};

struct Response {
  int status = 0;
  std::string body;  // at most the limit given to Do
};

class Client {
 public:
  virtual ~Client() = default;

  // Sends req and reads at most maxBody bytes of the answer body: anything
  // beyond is not read, and the answer is then taken as ending there. The
  // connection is closed or released before Do returns, on every way out.
  // Failures (bad header, name resolution, connection, TLS, time-out, the
  // Context's end) read "<Method> \"<url>\": <reason>"; when the Context
  // ended, the reason is its error.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req, std::size_t maxBody) = 0;
};

struct Options {
  // Bounds the whole exchange: connecting, sending, waiting and reading.
  // Zero: no bound besides the Context.
  std::chrono::milliseconds timeout{0};
};

// The platform's client.
std::unique_ptr<Client> New(const Options& options);

// Process-wide library set-up, once from main() (and test main) before any
// other thread runs. Nothing to do on Windows.
base::Result<void> globalInit();

// Pieces shared by the platform clients.

// "Post" for "POST": the operation as error texts name it.
std::string operationName(std::string_view method);

// "<Method> \"<url>\": <reason>"
base::Error transferError(const Request& req, std::string_view reason);

// A header name must be a token and a value must not hold control
// characters other than tab, so nothing a caller passes can add lines to
// the request. Fails with `invalid header field value for "Name"` (or name).
base::Result<void> checkHeaders(const std::vector<Header>& headers);

// Whether host (without brackets) is this machine's loopback by name or
// address; such requests never go through a proxy.
bool isLoopbackHost(std::string_view hostname);

struct URL;
// The addresses to connect to instead of a lookup: req.connectTo when the
// URL's host is a name, else none. Each must be an IP address.
base::Result<std::vector<std::string>> pinnedAddresses(const Request& req, const URL& url);
// The URL's port, or the scheme's (80, 443).
std::string portOf(const URL& url);

}  // namespace httpclient
