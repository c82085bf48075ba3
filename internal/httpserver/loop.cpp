// The serving loop. One loop thread owns every connection while it waits:
// accepting, reading a request header, writing an answer, waiting for a
// kept-alive caller's next request, and closing. Each wait has a deadline.
// A complete header hands the connection to a worker, which runs the
// handler (and reads the body the handler asks for, in short slices with a
// deadline) and hands the connection back with its answer. A connection is
// only ever touched by the one thread that holds it; the loop only peeks at
// a busy connection's socket to notice a caller that went away.
#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "httpserver/connection.h"
#include "httpserver/listener_impl.h"
#include "httpserver/message.h"

namespace httpserver {

namespace detail {

namespace {

// The serving loop: everything but the handlers runs on its thread.
class Loop {
 public:
  Loop(Listener::Impl& s, const Handler& h, const Limits& lim)
      : s_(s), h_(h), lim_(lim), tick_(s.io), backoff_(s.io), guard_(asio::make_work_guard(s.io)) {}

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
    stopping_ = true;
    error_code ec;
    s_.acceptor.close(ec);
    backoff_.cancel();
    {
      std::lock_guard lk(s_.mu);
      s_.acceptorOpen = false;
    }
    s_.cv.notify_all();
    // Idle and half-read connections end now; a request in progress is
    // cancelled and answered; an answer being written is finished first.
    std::vector<ConnPtr> all(conns_.begin(), conns_.end());
    for (auto& c : all) {
      switch (c->state) {
        case Conn::State::busy: {
          c->closing.store(true);
          base::CancelFunc cancel;
          {
            std::lock_guard lk(c->mu);
            cancel = c->cancelReq;
          }
          cancel();
          break;
        }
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
  void accept() {
    s_.acceptor.async_accept([this](error_code ec, tcp::socket sock) {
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
    });
  }

  void admit(tcp::socket sock) {
    error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (ec) return;  // already gone
    if (conns_.size() >= lim_.maxConnections) dropOldestWaiting();
    if (conns_.size() >= lim_.maxConnections) return;  // every slot is in real use: refuse this one
    try {
      // Workers read and write with deadlines of their own.
      sock.non_blocking(true, ec);
      if (ec) return;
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

  // Arms the connection's one timer for the current wait: when it fires,
  // the socket is closed and the pending operation fails.
  void deadline(const ConnPtr& c, Clock::duration after) {
    const auto id = ++c->waitId;
    c->timer.expires_after(after);
    c->timer.async_wait([this, c, id](error_code ec) {
      if (ec || c->waitId != id || c->state == Conn::State::closed) return;
      error_code cec;
      c->sock.close(cec);
    });
  }

  void readHeader(const ConnPtr& c, Clock::duration timeout) {
    c->state = Conn::State::waiting;
    c->since = Clock::now();
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(lim_.maxHeaderBytes));
    // No limit of the parser's own: the handler decides how much it reads
    // and the rest is dropped or the connection closed. (Boost 1.74 takes
    // "none" as a limit every length exceeds, hence the largest value.)
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    deadline(c, timeout);
    http::async_read_header(c->sock, c->buf, *c->parser, [this, c](error_code ec, std::size_t) {
      step(c, [&] { onHeader(c, ec); });
    });
  }

  void onHeader(const ConnPtr& c, error_code ec) {
    ++c->waitId;
    c->timer.cancel();
    if (c->state == Conn::State::closed) return;
    if (stopping_) return drop(c);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return answerAndClose(c, plainAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large"));
      }
      if (isParseError(ec)) return answerAndClose(c, plainAnswer("400 Bad Request", "400 Bad Request"));
      return drop(c);  // gone, or too slow
    }
    queue_.push(c);
    c->state = Conn::State::busy;
    ++busy_;
    watchPeers();
  }

  void answerAndClose(const ConnPtr& c, std::string out) {
    c->out = std::move(out);
    c->keep = false;
    c->linger = true;
    write(c);
  }

  // A worker is done with c (ok false: drop it without an answer).
  void handBack(const ConnPtr& c, bool ok) {
    --busy_;
    if (!ok || c->state == Conn::State::closed) return drop(c);
    if (stopping_) c->keep = false;
    write(c);
  }

  void write(const ConnPtr& c) {
    c->state = Conn::State::writing;
    deadline(c, lim_.ioTimeout);
    asio::async_write(c->sock, asio::buffer(c->out), [this, c](error_code ec, std::size_t) {
      step(c, [&] { onWritten(c, ec); });
    });
  }

  void onWritten(const ConnPtr& c, error_code ec) {
    ++c->waitId;
    c->timer.cancel();
    if (c->state == Conn::State::closed) return;
    std::string().swap(c->out);
    if (ec) return drop(c);
    if (c->keep && !stopping_) return readHeader(c, lim_.idleTimeout);
    if (!c->linger || stopping_) return drop(c);
    // Closing with unread input makes the system reset the connection,
    // which can destroy the answer before the caller has read it. So end
    // our side first and drop what still arrives for a short while.
    error_code sec;
    c->sock.shutdown(tcp::socket::shutdown_send, sec);
    c->state = Conn::State::lingering;
    c->since = Clock::now();
    deadline(c, std::chrono::milliseconds(500));
    drain(c);
  }

  void drain(const ConnPtr& c) {
    c->sock.async_read_some(asio::buffer(scrap_), [this, c](error_code ec, std::size_t) {
      step(c, [&] {
        if (c->state != Conn::State::lingering) return;
        if (ec || stopping_) return drop(c);
        drain(c);
      });
    });
  }

  void drop(const ConnPtr& c) {
    if (c->state == Conn::State::closed) return;
    c->state = Conn::State::closed;
    ++c->waitId;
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
      if (c->state == Conn::State::busy) return;  // a worker holds it
      drop(c);
    }
  }

  // While handlers run, look for callers that closed their connection.
  void watchPeers() {
    if (ticking_ || busy_ == 0) return;
    ticking_ = true;
    tick_.expires_after(std::chrono::milliseconds(kSliceMs));
    tick_.async_wait([this](error_code ec) {
      ticking_ = false;
      if (ec) return;
      for (auto& c : conns_) {
        if (c->state == Conn::State::busy) watchPeer(*c);
      }
      watchPeers();
    });
  }

  void watchPeer(Conn& c) {
    std::uint64_t id;
    {
      std::lock_guard lk(c.mu);
      if (!c.armed) return;
      id = c.armId;
    }
    // Peeking only: whatever arrives stays for the connection's own reads.
    auto seen = detail::watchPeer(c.native(), 0);
    if (seen == detail::Peer::quiet) return;
    base::CancelFunc cancel;
    {
      std::lock_guard lk(c.mu);
      if (!c.armed || c.armId != id) return;
      c.armed = false;
      if (seen == detail::Peer::gone) cancel = c.cancelReq;
    }
    cancel();
  }

  void finishIfDone() {
    if (!stopping_ || !conns_.empty()) return;
    tick_.cancel();
    guard_.reset();
  }

  void work() {
    while (auto c = queue_.pop()) {
      bool ok = false;
      try {
        Exchange x(*c, lim_);
        ok = x.run(h_);
      } catch (const std::exception&) {
        ok = false;  // out of memory for this request
      }
      asio::post(s_.io, [this, c, ok] { step(c, [&] { handBack(c, ok); }); });
    }
  }

  Listener::Impl& s_;
  const Handler& h_;
  const Limits lim_;
  std::list<ConnPtr> conns_;
  WorkQueue queue_;
  std::vector<std::thread> workers_;
  asio::steady_timer tick_;
  asio::steady_timer backoff_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::array<char, 16 << 10> scrap_{};
  std::size_t busy_ = 0;
  bool ticking_ = false;
  bool stopping_ = false;
  int backoffMs_ = 0;
};

}  // namespace

}  // namespace detail

base::Result<void> Serve(Listener& l, const Handler& h, const Limits& limits) {
  auto& s = *l.impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return base::fail("http: listener is closed");
    if (s.serving) return base::fail("http: listener is already served");
  }
  detail::Loop loop(s, h, limits);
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
