// One connection and the handling of one request on it: the state the
// loop and a worker hand back and forth, the queue of connections waiting
// for a worker, and the worker's exchange (the handler's call, the body it
// reads, the answer's bytes). Private to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/net.h"
#include "httpserver/server.h"
#include "httpserver/socket.h"

namespace httpserver::detail {

// How long a worker's wait on a socket lasts before the closing flag is
// looked at again, and how often the loop looks for callers that went
// away; it bounds how late these are noticed, not any request.
constexpr int kSliceMs = 50;
// Body bytes the handler left unread that are read and dropped so the
// connection can carry another request; with more left, it is closed.
constexpr std::size_t kMaxDrain = 256 << 10;
constexpr std::size_t kReadChunk = 16 << 10;

inline bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::buffer_body>;

// One connection. The loop thread holds it in every state but busy, when
// exactly one worker does; the hand-over goes through the work queue or a
// post to the loop, which orders the two threads' accesses.
struct Conn {
  enum class State { waiting, busy, writing, lingering, closed };

  Conn(tcp::socket s, std::string r, std::size_t bufferLimit)
      : sock(std::move(s)), timer(sock.get_executor()), buf(bufferLimit), remote(std::move(r)) {}

  detail::NativeSocket native() { return static_cast<detail::NativeSocket>(sock.native_handle()); }

  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  std::optional<Parser> parser;
  std::string remote;

  // Loop thread only.
  State state = State::waiting;
  Clock::time_point since;  // when the current wait began: the oldest is dropped first
  std::uint64_t waitId = 0;  // a timer that fires for an earlier wait is ignored
  std::list<std::shared_ptr<Conn>>::iterator pos;

  // Set by the worker, used by the loop once the connection is back.
  std::string out;
  bool keep = false;
  bool linger = false;  // input may be left unread: end our side first

  // Shared between the worker and the loop's peer watch.
  std::mutex mu;
  base::CancelFunc cancelReq;
  bool armed = false;
  std::uint64_t armId = 0;
  std::atomic<bool> closing{false};
};

using ConnPtr = std::shared_ptr<Conn>;

// Connections with a complete header, waiting for a worker.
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

// A worker's handling of one request, from the complete header to the
// answer's bytes.
class Exchange {
 public:
  Exchange(Conn& c, const Limits& lim) : c_(c), p_(*c.parser), deadline_(Clock::now() + lim.ioTimeout) {}

  // Runs h; false when the connection is to be dropped without an answer.
  bool run(const Handler& h);

  base::Result<std::string> readBody(std::size_t maxBytes);

  // Reads wait for readiness in slices, so that closing is noticed, and
  // give up at the deadline.
  struct Stream {
    Exchange* x;
    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
      for (;;) {
        if (x->c_.closing.load()) {
          ec = asio::error::operation_aborted;
          return 0;
        }
        std::size_t n = x->c_.sock.read_some(b, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
        if (!x->waitUntilDeadline(false)) {
          ec = asio::error::timed_out;
          return 0;
        }
      }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
      error_code ec;
      auto n = read_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

 private:
  // One slice's wait; false once the deadline has passed.
  bool waitUntilDeadline(bool write) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left, kSliceMs));
    if (write) {
      detail::waitWritable(c_.native(), ms);
    } else {
      detail::waitReadable(c_.native(), ms);
    }
    return true;
  }
  bool writeAll(std::string_view data);
  void sendContinueOnce();
  void arm();
  void disarm();

  Conn& c_;
  Parser& p_;
  Clock::time_point deadline_;
  bool continueWanted_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;
  bool inHandler_ = false;
};

}  // namespace httpserver::detail
