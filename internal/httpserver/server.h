// A small HTTP/1.1 server for the loopback control API: keep-alive,
// exact-path routing and a per-request Context that ends when the caller
// goes away. Answers are buffered and sent when the handler returns, with
// "Date" and "Content-Length" added the way common servers do. Nothing here
// is tied to the parser library behind it.
//
// Its cost is bounded whatever the callers do. One thread owns every
// socket: it accepts connections, reads each request's header and as much
// of its body as the route declared, writes the answers and keeps idle
// connections, each with one deadline at a time. A small fixed pool of
// workers runs the handlers on requests that are already complete, so a
// handler never waits on a caller. A caller that holds a connection open
// without finishing its request therefore costs a socket and at most one
// request's worth of memory, never a thread; when the connection cap is
// reached, the connection that has waited longest for its header is dropped
// to make room. So a request that arrives whole is answered even while
// hostile connections fill the cap, as long as the handlers themselves do
// not keep every worker busy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace httpserver {

// What one Serve may spend. The defaults fit the control API: its requests
// are a few hundred bytes and its clients send them at once. The body kept
// for a handler is its route's limit (Router::handle). Fixed besides these:
// less than 256 KiB of body beyond that limit is read and dropped so that
// the connection carries another request (more, and it closes after the
// answer), and what a caller still sends after an answer that closes is
// dropped for 500 ms before the close.
struct Limits {
  // Open connections, whatever they are doing.
  std::size_t maxConnections = 256;
  // Handlers running at the same time.
  int workers = 8;
  // From the connection's start until its first request header is complete.
  std::chrono::milliseconds headerTimeout{10000};
  // A kept-alive connection's wait for the next complete request header.
  std::chrono::milliseconds idleTimeout{30000};
  // Reading one request's body (from its complete header), and writing
  // one answer.
  std::chrono::milliseconds ioTimeout{10000};
  // The request line and header fields together; larger gets 431.
  std::size_t maxHeaderBytes = 8 << 10;
};

// Header fields in the order they were added. Names are compared without
// regard to ASCII letter case and are stored in their canonical form
// ("content-type" becomes "Content-Type").
class Header {
 public:
  // The first value of name, or the empty text.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;

  // Replaces every value of name with value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// "content-type" -> "Content-Type"; names with bytes outside the token set
// are left as they are.
std::string canonicalHeaderName(std::string_view name);

// One request as the handler sees it. Valid only during the handler call.
class Request {
 public:
  virtual ~Request() = default;

  virtual const std::string& method() const = 0;
  // The request target as sent ("/status?x=1").
  virtual const std::string& target() const = 0;
  // The target's path, percent-decoded ("/status").
  virtual const std::string& path() const = 0;
  virtual const Header& header() const = 0;
  // The caller's address: "127.0.0.1:54321" or "[::1]:54321".
  virtual const std::string& remoteAddr() const = 0;

  // Ends when the caller's connection closes (noticed once the body has
  // been read to its end, or at once for a request without a body), when
  // the listener is closed, or when the handler returns.
  virtual const base::Context& context() const = 0;

  // Reads the next bytes of the body, at most maxBytes; fewer only when the
  // body ends. The server has read the body before the handler runs, as far
  // as the route's body limit (see Router::handle): the body ends there for
  // the handler. The empty text once the body is read. An error when the
  // connection failed, stalled or was closed while the body was read, or
  // when the body's framing is broken, before the bytes asked for.
  virtual base::Result<std::string> readBody(std::size_t maxBytes) = 0;
};

// The answer being built. Header changes after writeHeader have no effect.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sets the status; only the first call counts.
  virtual void writeHeader(int status) = 0;
  // Appends to the body, after writeHeader(200) when no status was set.
  // Dropped for statuses that carry no body (1xx, 204, 304).
  virtual void write(std::string_view data) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, and text with a line break.
void Error(ResponseWriter& w, std::string_view text, int status);

// 404 with the body "404 page not found" and a line break.
void NotFound(ResponseWriter& w, Request& r);

// Exact-path routing: "/status" matches only "/status" (not "/status/",
// not "/"). Unknown paths get NotFound. Copies share their routes; add all
// routes before serving.
class Router {
 public:
  Router();
  // bodyLimit: the most body bytes h reads; the server reads that much
  // before h runs and drops a small rest, or closes the connection after
  // the answer when the rest is large. 0 for a handler that ignores the
  // body: it runs at once, and a caller that waits for "100 Continue" is
  // never asked for its body.
  void handle(std::string path, Handler h, std::size_t bodyLimit = 0);
  // The body limit of the route for path; 0 for an unknown path.
  std::size_t bodyLimit(std::string_view path) const;
  void operator()(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    Handler handler;
    std::size_t bodyLimit = 0;
  };
  std::shared_ptr<std::map<std::string, Route, std::less<>>> routes_;
};

// A TCP listener. close() may be called from any thread, also while
// Serve runs; destroy the listener only after Serve has returned.
class Listener {
 public:
  // Opens a listener on "host:port"; host is an IP address literal
  // ("127.0.0.1", "[::1]"), port 0 lets the system choose.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The address the listener is bound to: "127.0.0.1:PORT".
  const std::string& addr() const;

  // Stops accepting. Serve then returns once it has ended its
  // connections: idle ones are closed, requests in progress have their
  // Context cancelled and are answered before their connection closes.
  // Returns once no new connection can be accepted. Idempotent.
  void close();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend base::Result<void> Serve(Listener& l, const Router& routes, const Limits& limits);
  std::unique_ptr<Impl> impl_;
};

// Accepts connections on l and serves them with the routes within limits,
// until l is closed; then ends every connection and returns success. One
// Serve per listener; routes must outlive it. Fails at once when not a
// single worker thread can be started.
base::Result<void> Serve(Listener& l, const Router& routes, const Limits& limits = {});

}  // namespace httpserver
