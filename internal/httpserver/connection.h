// One connection, and one request on it: the connection's state that the
// loop keeps, the complete request that a worker answers (its header, the
// body the route declared, and the answer's bytes), and the queue of
// requests waiting for a worker. A worker sees only the request: it never
// touches the socket. Private to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "httpserver/net.h"
#include "httpserver/server.h"

namespace httpserver::detail {

// Body bytes beyond the route's limit that are read and dropped so the
// connection can carry another request; with more left, it is closed.
constexpr std::size_t kMaxDrain = 256 << 10;
constexpr std::size_t kReadChunk = 16 << 10;

inline bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Whether a failed read or write means nothing more will come from the
// caller: its end was read, or its connection failed. Not a broken message,
// nor a cancelled operation.
inline bool isCallersEnd(const error_code& ec) {
  return ec && ec != asio::error::operation_aborted && !isParseError(ec);
}

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

// One request, complete, as the loop hands it to a worker, and the answer
// the worker hands back. Between the two hand-overs only the worker
// touches it.
struct Exchange {
  std::string method, target, path, remote;
  Header header;
  bool http11 = true;
  // The caller waits for "100 Continue" before it sends the body.
  bool expectsContinue = false;
  // The body as far as the route's limit, and why it ends short: the read
  // failed after these bytes (a broken framing, a stall, a closed
  // connection).
  std::string body;
  std::optional<std::string> bodyError;
  // The request allows another one after it and its body has been read to
  // the end; otherwise the answer closes the connection.
  bool reusable = false;
  // Input may be left unread when the connection closes.
  bool unread = false;
  base::Context ctx;
  base::CancelFunc cancel;

  // Set by the worker.
  std::string out;
  bool keep = false;
};

// The request whose header msg is, from the caller at remote; or the body
// of a 400 answer when the target or the Host fields are unfit.
std::expected<Exchange, std::string> startExchange(const Parser::value_type& msg, const std::string& remote);

// Runs the routes' handler for x and puts the answer's bytes in x.out and
// whether the connection may carry another request in x.keep; closing
// tells whether the server is shutting down. false when the handler failed
// and the connection is to be dropped without an answer.
bool answer(Exchange& x, const Router& routes, const std::atomic<bool>& closing);

// One connection, held by the loop thread. While a worker answers its
// request, the loop only reads from its socket to notice a caller that
// went away; the request itself is the worker's alone.
struct Conn {
  // waiting: for a request header; reading: the body (and asking for it);
  // busy: a worker answers; writing: the answer; lingering: after our side
  // ended, for the caller to end its own.
  enum class State { waiting, reading, busy, writing, lingering, closed };

  Conn(tcp::socket s, std::string r, std::size_t bufferLimit)
      : sock(std::move(s)), timer(sock.get_executor()), buf(bufferLimit), remote(std::move(r)) {}

  tcp::socket sock;
  // The one deadline of the step under way; when it passes, the step's
  // operation is cancelled and fails.
  asio::steady_timer timer;
  bool expired = false;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  std::string remote;

  State state = State::waiting;
  Clock::time_point since;  // when the wait for a header began: the oldest is dropped first
  std::list<std::shared_ptr<Conn>>::iterator pos;

  // The request from its complete header to the answer.
  std::optional<Exchange> x;
  std::size_t bodyLimit = 0;
  bool continueSent = false;
  std::size_t dropped = 0;
  base::CancelFunc cancelReq;
  bool watching = false;  // a read for a caller that goes away is pending
  // A read saw the caller's end (or the connection failed): the next read
  // is never tried, and the connection closes after the answer.
  bool callerEnded = false;

  // The answer being written, and what follows it.
  std::string out;
  bool keep = false;
  bool linger = false;  // input may be left unread: end our side first
};

using ConnPtr = std::shared_ptr<Conn>;

// Connections with a complete request, waiting for a worker.
class WorkQueue {
 public:
  void push(ConnPtr c) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(c));
    }
    cv_.notify_one();
  }
  // Null once the queue is closed.
  ConnPtr pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return nullptr;
    auto c = std::move(q_.front());
    q_.pop_front();
    return c;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ConnPtr> q_;
  bool closed_ = false;
};

}  // namespace httpserver::detail
