// The serving loop. One loop thread owns every socket, and each connection
// goes round the same steps; each read and write runs under the
// connection's one deadline:
//
//   accept -> read the header -> read the body, as far as the route's limit
//   -> a worker answers (the loop meanwhile watches for a caller that goes
//   away) -> write the answer -> read the next header, or end our side and
//   close.
//
// A worker gets a complete request and hands back the answer's bytes; it
// never waits on a caller.
#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "httpserver/connection.h"
#include "httpserver/listener_impl.h"
#include "httpserver/message.h"

namespace httpserver {

namespace detail {

namespace {

// How long a connection whose answer ended our side may still send before
// it is closed.
constexpr std::chrono::milliseconds kLinger{500};
// How often a read whose deadline has passed is cancelled again.
constexpr std::chrono::milliseconds kRecancel{10};

class Loop {
 public:
  Loop(Listener::Impl& s, const Router& routes, const Limits& lim)
      : s_(s), routes_(routes), lim_(lim), backoff_(s.io), guard_(asio::make_work_guard(s.io)) {}

  // Starts the workers; false when not one could be started.
  bool startWorkers() {
    for (int i = 0; i < std::max(1, lim_.workers); ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::exception&) {
        break;  // fewer workers than asked: serve with those there are
      }
    }
    return !workers_.empty();
  }

  void run() {
    accept();
    for (;;) {
      try {
        s_.io.run();
        break;
      } catch (const std::exception&) {
        // A step of the loop could not allocate: only its connection is
        // lost (each step catches for its own), so go on.
      }
    }
    queue_.close();
    for (auto& t : workers_) t.join();
  }

  // Posted by Listener::close.
  void stop() {
    stopping_.store(true);
    error_code ec;
    s_.acceptor.close(ec);
    backoff_.cancel();
    {
      std::lock_guard lk(s_.mu);
      s_.acceptorOpen = false;
    }
    s_.cv.notify_all();
    // Idle and half-read connections end now; a request being read or
    // answered is cancelled and answered; an answer being written is
    // finished first.
    std::vector<ConnPtr> all(conns_.begin(), conns_.end());
    for (auto& c : all) {
      switch (c->state) {
        case Conn::State::reading:
          expireAfter(c, Clock::duration::zero());  // its read fails, and the request goes to a worker
          break;
        case Conn::State::busy:
          c->cancelReq();
          break;
        case Conn::State::writing:
          c->keep = false;
          c->linger = false;
          break;
        default:
          drop(c);
      }
    }
    finishIfDone();
  }

 private:
  // --- accept --------------------------------------------------------------

  void accept() {
    s_.acceptor.async_accept([this](error_code ec, tcp::socket sock) { onAccept(ec, std::move(sock)); });
  }

  void onAccept(error_code ec, tcp::socket sock) {
    if (stopping_) return;
    if (ec) {
      // Out of descriptors or a similar passing trouble: retry after a
      // growing pause rather than spinning.
      backoffMs_ = backoffMs_ == 0 ? 5 : std::min(backoffMs_ * 2, 1000);
      backoff_.expires_after(std::chrono::milliseconds(backoffMs_));
      backoff_.async_wait([this](error_code wec) {
        if (!wec && !stopping_) accept();
      });
      return;
    }
    backoffMs_ = 0;
    admit(std::move(sock));
    accept();
  }

  void admit(tcp::socket sock) {
    error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec) return;  // already gone
    if (conns_.size() >= lim_.maxConnections) dropOldestWaiting();
    if (conns_.size() >= lim_.maxConnections) return;  // every slot is in real use: refuse this one
    try {
      sock.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Conn>(std::move(sock),
                                      base::joinHostPort(remote.address().to_string(), std::to_string(remote.port())),
                                      lim_.maxHeaderBytes + kReadChunk);
      conns_.push_front(c);
      c->pos = conns_.begin();
      readHeader(c, lim_.headerTimeout);
    } catch (const std::exception&) {
      // No memory for this connection: it is the one that goes.
    }
  }

  // The connection that has waited longest without a request in hand.
  void dropOldestWaiting() {
    ConnPtr oldest;
    for (auto& c : conns_) {
      if (c->state != Conn::State::waiting && c->state != Conn::State::lingering) continue;
      if (!oldest || c->since < oldest->since) oldest = c;
    }
    if (oldest) drop(oldest);
  }

  // --- the header ----------------------------------------------------------

  void readHeader(const ConnPtr& c, Clock::duration timeout) {
    c->state = Conn::State::waiting;
    c->since = Clock::now();
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(lim_.maxHeaderBytes));
    // No limit of the parser's own: the route's limit decides how much is
    // kept, and the rest is dropped or the connection closed. (Boost 1.74
    // takes "none" as a limit every length exceeds, hence the largest value.)
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    expireAfter(c, timeout);
    http::async_read_header(c->sock, c->buf, *c->parser, [this, c](error_code ec, std::size_t) {
      step(c, [&] { onHeader(c, ec); });
    });
  }

  void onHeader(const ConnPtr& c, error_code ec) {
    if (c->state == Conn::State::closed) return;
    noDeadline(c);
    if (stopping_) return drop(c);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return answerAndClose(c, plainAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
      }
      if (isParseError(ec)) return answerAndClose(c, plainAnswer("400 Bad Request", "400 Bad Request"));
      return drop(c);  // gone, or too slow
    }
    auto x = startExchange(c->parser->get(), c->remote);
    if (!x) return answerAndClose(c, plainAnswer("400 Bad Request", x.error()));
    c->x.emplace(std::move(*x));
    c->bodyLimit = routes_.bodyLimit(c->x->path);
    c->continueSent = false;
    c->dropped = 0;
    c->state = Conn::State::reading;
    if (c->parser->is_done()) return dispatch(c);
    // The body, the rest dropped and a "100 Continue" share one deadline.
    expireAfter(c, lim_.ioTimeout);
    if (c->bodyLimit == 0) return dropRest(c);
    if (c->x->expectsContinue) return askForBody(c);
    readBody(c);
  }

  // --- the body, as far as the route's limit --------------------------------

  void askForBody(const ConnPtr& c) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c->continueSent = true;
    asio::async_write(c->sock, asio::buffer(kContinue.data(), kContinue.size()), [this, c](error_code ec, std::size_t) {
      step(c, [&] {
        if (!readable(c, ec)) return;
        c->callerEnded = isCallersEnd(ec);
        if (ec) return bodyFailed(c, ec);
        readBody(c);
      });
    });
  }

  void readBody(const ConnPtr& c) {
    auto& body = c->x->body;
    const std::size_t room = std::min(c->bodyLimit - body.size(), kReadChunk);
    if (room == 0) return dropRest(c);
    const std::size_t had = body.size();
    body.resize(had + room);
    readInto(c, body.data() + had, room, [this, c, had](error_code ec, std::size_t got) {
      c->x->body.resize(had + got);
      if (ec) return bodyFailed(c, ec);
      if (c->parser->is_done()) return dispatch(c);
      readBody(c);
    });
  }

  void bodyFailed(const ConnPtr& c, error_code ec) {
    if (c->expired && !stopping_) ec = asio::error::timed_out;
    c->x->bodyError = "http: cannot read request body: " + ec.message();
    dispatch(c);
  }

  // The body beyond the limit: dropped when it is small enough to keep the
  // connection for another request, else left for the close.
  void dropRest(const ConnPtr& c) {
    auto& p = *c->parser;
    if (p.is_done() || !p.keep_alive() || stopping_) return dispatch(c);
    // The caller still holds its body back; we never asked for it.
    if (c->x->expectsContinue && !c->continueSent) return dispatch(c);
    if (auto left = p.content_length_remaining(); left && *left >= kMaxDrain) return dispatch(c);
    dropMore(c);
  }

  void dropMore(const ConnPtr& c) {
    const std::size_t room = std::min(kMaxDrain - c->dropped, scrap_.size());
    if (room == 0) return dispatch(c);
    readInto(c, scrap_.data(), room, [this, c](error_code ec, std::size_t got) {
      c->dropped += got;
      if (ec || c->parser->is_done()) return dispatch(c);
      dropMore(c);
    });
  }

  // Reads body bytes into [to, to + n); then(ec, bytes read). A full
  // buffer is no error.
  template <class Then>
  void readInto(const ConnPtr& c, char* to, std::size_t n, Then then) {
    auto& b = c->parser->get().body();
    b.data = to;
    b.size = n;
    http::async_read(c->sock, c->buf, *c->parser, [this, c, n, then](error_code ec, std::size_t) {
      step(c, [&] {
        const std::size_t got = n - c->parser->get().body().size;
        if (ec == http::error::need_buffer) ec = {};
        if (!readable(c, ec)) return;
        c->callerEnded = isCallersEnd(ec);
        then(ec, got);
      });
    });
  }

  // Whether a step of reading the request goes on; a stop or a passed
  // deadline counts as a failed read, also when the read itself ended well.
  bool readable(const ConnPtr& c, error_code& ec) {
    if (c->state != Conn::State::reading) return false;
    if (!ec && (stopping_ || c->expired)) ec = asio::error::operation_aborted;
    return true;
  }

  // --- a worker answers -----------------------------------------------------

  void dispatch(const ConnPtr& c) {
    noDeadline(c);
    auto& x = *c->x;
    auto& p = *c->parser;
    x.reusable = p.keep_alive() && p.is_done() && !x.bodyError;
    x.unread = !p.is_done() || x.bodyError;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    x.ctx = ctx;
    x.cancel = cancel;
    c->cancelReq = cancel;
    // Closing began while the request was read: it is answered, but its
    // work is not started in earnest.
    if (stopping_) cancel();
    c->state = Conn::State::busy;
    // From here on a closed connection cancels the request. Bytes of a
    // pipelined request already buffered: the caller is still there and
    // the next read will tell the rest (as common servers do).
    const bool watch = p.is_done() && c->buf.size() == 0;
    queue_.push(c);
    if (watch) watchCaller(c);
  }

  void work() {
    while (auto c = queue_.pop()) {
      bool ok = false;
      try {
        ok = answer(*c->x, routes_, stopping_);
      } catch (const std::exception&) {
        ok = false;  // out of memory for this request
      }
      asio::post(s_.io, [this, c, ok] { step(c, [&] { handBack(c, ok); }); });
    }
  }

  // What arrives while the handler runs stays for the next request; the
  // end of the stream or an error means the caller went away.
  //
  // No read follows one that saw the caller's end (callerEnded): on Linux
  // the socket library then waits for a readiness change, and an end
  // already seen never brings one, so that read would last until its
  // deadline.
  void watchCaller(const ConnPtr& c) {
    auto room = c->buf.prepare(kReadChunk);
    c->sock.async_read_some(room, [this, c](error_code ec, std::size_t n) {
      step(c, [&] { onWatch(c, ec, n); });
    });
    c->watching = true;
  }

  void onWatch(const ConnPtr& c, error_code ec, std::size_t n) {
    c->watching = false;
    if (c->state == Conn::State::closed) return;
    c->buf.commit(n);
    if (ec && ec != asio::error::operation_aborted) {
      c->cancelReq();
      c->callerEnded = true;
      c->keep = false;
    }
    if (c->state == Conn::State::writing) write(c);  // the answer waited for this read to end
  }

  // A worker is done with c (ok false: drop it without an answer).
  void handBack(const ConnPtr& c, bool ok) {
    c->cancelReq = base::CancelFunc();
    if (!ok || c->state == Conn::State::closed) return drop(c);
    auto& x = *c->x;
    c->out = std::move(x.out);
    c->keep = x.keep && !stopping_ && !c->callerEnded;
    c->linger = x.unread;
    c->x.reset();
    c->state = Conn::State::writing;
    if (c->watching) {
      // One read at a time: the watch ends first, and its end writes.
      error_code ec;
      c->sock.cancel(ec);
      return;
    }
    write(c);
  }

  // --- the answer, and what follows it --------------------------------------

  void answerAndClose(const ConnPtr& c, std::string out) {
    c->out = std::move(out);
    c->keep = false;
    c->linger = true;
    c->state = Conn::State::writing;
    write(c);
  }

  void write(const ConnPtr& c) {
    expireAfter(c, lim_.ioTimeout);
    asio::async_write(c->sock, asio::buffer(c->out), [this, c](error_code ec, std::size_t) {
      step(c, [&] { onWritten(c, ec); });
    });
  }

  void onWritten(const ConnPtr& c, error_code ec) {
    if (c->state == Conn::State::closed) return;
    noDeadline(c);
    std::string().swap(c->out);
    if (ec) return drop(c);
    if (c->keep && !stopping_) return readHeader(c, lim_.idleTimeout);
    // With the caller's end read there is no input left to reset the
    // connection over.
    if (!c->linger || stopping_ || c->callerEnded) return drop(c);
    // Closing with unread input makes the system reset the connection,
    // which can destroy the answer before the caller has read it. So end
    // our side first and drop what still arrives for a short while.
    error_code sec;
    c->sock.shutdown(tcp::socket::shutdown_send, sec);
    c->state = Conn::State::lingering;
    c->since = Clock::now();
    expireAfter(c, kLinger);
    lingerOn(c);
  }

  void lingerOn(const ConnPtr& c) {
    c->sock.async_read_some(asio::buffer(scrap_), [this, c](error_code ec, std::size_t) {
      step(c, [&] {
        if (c->state != Conn::State::lingering) return;
        if (ec || stopping_) return drop(c);
        lingerOn(c);
      });
    });
  }

  // --- the pieces every step uses -------------------------------------------

  // The connection's deadline. When it passes, a connection that waits,
  // writes or lingers is closed, and its operation fails. One whose request
  // is being read keeps its socket for the answer, so its operation is
  // cancelled instead, and again every kRecancel until the step ends: a
  // cancel can come too late for an operation that was completing, which
  // then ends normally (so Microsoft's "CancelIoEx function" says of
  // cancelled operations), and a composed read goes on with the next one.
  // A new deadline replaces the old; a wait that ends for a deadline since
  // replaced finds the timer's expiry later than now and does nothing.
  void expireAfter(const ConnPtr& c, Clock::duration after) {
    c->expired = false;
    c->timer.expires_after(after);
    c->timer.async_wait([this, c](error_code ec) { onDeadline(c, ec); });
  }

  void onDeadline(const ConnPtr& c, error_code ec) {
    if (ec || c->state == Conn::State::closed || c->timer.expiry() > Clock::now()) return;
    c->expired = true;
    error_code cec;
    if (c->state != Conn::State::reading) {
      c->sock.close(cec);
      return;
    }
    c->sock.cancel(cec);
    c->timer.expires_after(kRecancel);
    c->timer.async_wait([this, c](error_code wec) { onDeadline(c, wec); });
  }

  void noDeadline(const ConnPtr& c) { c->timer.expires_at(Clock::time_point::max()); }

  void drop(const ConnPtr& c) {
    if (c->state == Conn::State::closed) return;
    c->state = Conn::State::closed;
    error_code ec;
    c->timer.cancel();
    c->sock.close(ec);
    conns_.erase(c->pos);
    finishIfDone();
  }

  // Runs one step for c; a failure to allocate costs only c.
  template <class F>
  void step(const ConnPtr& c, F&& f) {
    try {
      f();
    } catch (const std::exception&) {
      if (c->state == Conn::State::busy) return;  // a worker holds its request
      drop(c);
    }
  }

  void finishIfDone() {
    if (!stopping_ || !conns_.empty()) return;
    guard_.reset();
  }

  Listener::Impl& s_;
  const Router& routes_;
  const Limits lim_;
  std::list<ConnPtr> conns_;
  WorkQueue queue_;
  std::vector<std::thread> workers_;
  asio::steady_timer backoff_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  // Bytes that are read only to be dropped.
  std::array<char, kReadChunk> scrap_{};
  // Set on the loop thread; workers read it when they build an answer.
  std::atomic<bool> stopping_{false};
  int backoffMs_ = 0;
};

}  // namespace

}  // namespace detail

base::Result<void> Serve(Listener& l, const Router& routes, const Limits& limits) {
  auto& s = *l.impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return base::fail("http: listener is closed");
    if (s.serving) return base::fail("http: listener is already served");
  }
  detail::Loop loop(s, routes, limits);
  if (!loop.startWorkers()) return base::fail("http: cannot start a worker thread");
  {
    std::lock_guard lk(s.mu);
    s.serving = true;
    s.stop = [&s, &loop] { detail::asio::post(s.io, [&loop] { loop.stop(); }); };
    // Closed while the workers started: stop at once.
    if (s.closed) s.stop();
  }
  loop.run();
  {
    std::lock_guard lk(s.mu);
    s.serving = false;
    s.stop = nullptr;
  }
  return {};
}

}  // namespace httpserver
