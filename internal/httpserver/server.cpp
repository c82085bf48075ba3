// The listener, the serving loop, the workers and the HTTP/1.1 framing.
// This is the only file that sees the socket and parser libraries.
//
// One loop thread owns every connection while it waits: accepting, reading
// a request header, writing an answer, waiting for a kept-alive caller's
// next request, and closing. Each wait has a deadline. A complete header
// hands the connection to a worker, which runs the handler (and reads the
// body the handler asks for, in short slices with a deadline) and hands the
// connection back with its answer. A connection is only ever touched by the
// one thread that holds it; the loop only peeks at a busy connection's
// socket to notice a caller that went away.
#include <utility>  // before Boost: its headers rely on it

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/netip.h"
#include "base/strings.h"
#include "httpserver/server.h"
#include "httpserver/socket.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// How long a worker's wait on a socket lasts before the closing flag is
// looked at again, and how often the loop looks for callers that went
// away; it bounds how late these are noticed, not any request.
constexpr int kSliceMs = 50;
// Body bytes the handler left unread that are read and dropped so the
// connection can carry another request; with more left, it is closed.
constexpr std::size_t kMaxDrain = 256 << 10;
constexpr std::size_t kReadChunk = 16 << 10;

std::string httpDate(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto secs = floor<seconds>(now);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  weekday wd{day};
  hh_mm_ss hms{secs - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

std::string reasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  if (text.empty() || text.front() == '<') return "status code " + std::to_string(status);
  return std::string(text);
}

bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// A field name must be a token; others are left out of the answer.
bool validFieldName(std::string_view name) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

// A header value on one line: line breaks would let a value start a field
// or an answer of its own.
std::string oneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The percent-decoded path of an origin-form ("/a?b") or absolute-form
// ("http://host/a?b") request target; empty when the target is neither or
// holds a broken escape.
std::optional<std::string> targetPath(std::string_view target) {
  std::string_view raw;
  if (!target.empty() && target.front() == '/') {
    raw = target;
  } else {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto name = base::toLowerASCII(target.substr(0, scheme));
    if (name != "http" && name != "https") return std::nullopt;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    raw = slash == std::string_view::npos || rest[slash] == '?' ? std::string_view("/") : rest.substr(slash);
  }
  raw = raw.substr(0, raw.find('?'));
  if (raw.empty()) raw = "/";
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]);
    int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Listener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::string addr;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
  bool acceptorOpen = false;
  // While Serve runs: asks its loop to stop (from any thread).
  std::function<void()> stop;
};

namespace {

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

class RequestImpl final : public Request {
 public:
  explicit RequestImpl(Exchange& x) : x_(x) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const Header& header() const override { return header_; }
  const std::string& remoteAddr() const override { return remote_; }
  const base::Context& context() const override { return ctx_; }
  base::Result<std::string> readBody(std::size_t maxBytes) override { return x_.readBody(maxBytes); }

  std::string method_, target_, path_, remote_;
  Header header_;
  base::Context ctx_ = base::Context::Background();

 private:
  Exchange& x_;
};

class ResponseImpl final : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int status) override {
    if (status_) return;
    status_ = status;
    sent_ = header_;
  }
  void write(std::string_view data) override {
    if (!status_) writeHeader(200);
    if (bodyAllowed(*status_)) body_.append(data);
  }

  int status() const { return status_.value_or(200); }
  const Header& sentHeader() const { return status_ ? sent_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Header header_;
  Header sent_;
  std::optional<int> status_;
  std::string body_;
};

// A short fixed answer for a request that never reaches a handler.
std::string plainAnswer(std::string_view status, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

bool Exchange::writeAll(std::string_view data) {
  while (!data.empty()) {
    error_code ec;
    std::size_t n = c_.sock.write_some(asio::buffer(data.data(), data.size()), ec);
    data.remove_prefix(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!waitUntilDeadline(true)) return false;
    } else if (ec) {
      return false;
    }
  }
  return true;
}

void Exchange::sendContinueOnce() {
  if (!continueWanted_ || continueSent_ || p_.is_done()) return;
  continueSent_ = true;
  (void)writeAll("HTTP/1.1 100 Continue\r\n\r\n");
}

base::Result<std::string> Exchange::readBody(std::size_t maxBytes) {
  if (bodyBroken_) return base::fail("http: request body is broken");
  std::string out;
  if (p_.is_done() || maxBytes == 0) return out;
  sendContinueOnce();
  Stream stream{this};
  std::string chunk;
  while (out.size() < maxBytes && !p_.is_done()) {
    chunk.resize(std::min(maxBytes - out.size(), kReadChunk));
    p_.get().body().data = chunk.data();
    p_.get().body().size = chunk.size();
    error_code ec;
    http::read(stream, c_.buf, p_, ec);
    std::size_t got = chunk.size() - p_.get().body().size;
    out.append(chunk.data(), got);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      bodyBroken_ = true;
      return base::fail("http: cannot read request body: " + ec.message());
    }
  }
  if (p_.is_done() && inHandler_) arm();
  return out;
}

// From here on a closed connection cancels the request: the loop peeks at
// the socket while the handler runs.
void Exchange::arm() {
  // Bytes of a pipelined request already buffered: the caller is still
  // there and the next read will tell the rest (as common servers do).
  if (c_.buf.size() > 0) return;
  std::lock_guard lk(c_.mu);
  c_.armed = true;
}

void Exchange::disarm() {
  std::lock_guard lk(c_.mu);
  c_.armed = false;
  ++c_.armId;
}

bool Exchange::run(const Handler& h) {
  const auto& msg = p_.get();
  RequestImpl req(*this);
  req.method_.assign(msg.method_string().data(), msg.method_string().size());
  req.target_.assign(msg.target().data(), msg.target().size());
  req.remote_ = c_.remote;
  for (const auto& f : msg) {
    req.header_.add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
  }
  auto refuse = [&](std::string_view body) {
    c_.out = plainAnswer("400 Bad Request", body);
    c_.keep = false;
    c_.linger = true;
    return true;
  };
  auto path = targetPath(req.target_);
  if (!path) return refuse("400 Bad Request");
  req.path_ = std::move(*path);
  const bool http11 = msg.version() >= 11;
  auto hosts = req.header_.values("Host");
  if (http11 && hosts.empty()) return refuse("400 Bad Request: missing required Host header");
  if (hosts.size() > 1) return refuse("400 Bad Request: too many Host headers");
  continueWanted_ = http11 && base::equalFoldASCII(req.header_.get("Expect"), "100-continue");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  req.ctx_ = ctx;
  {
    std::lock_guard lk(c_.mu);
    c_.cancelReq = cancel;
  }
  // Closing began while the request was read: it is answered, but its
  // work is not started in earnest.
  if (c_.closing.load()) cancel();
  inHandler_ = true;
  if (p_.is_done()) arm();

  ResponseImpl w;
  bool handlerFailed = false;
  try {
    h(w, req);
  } catch (...) {
    // A handler must not throw; the caller learns of it by the closed
    // connection, and the server keeps serving others.
    handlerFailed = true;
  }
  inHandler_ = false;
  disarm();
  cancel();
  {
    std::lock_guard lk(c_.mu);
    c_.cancelReq = base::CancelFunc();
  }
  if (handlerFailed) return false;

  // Decide whether this connection can carry another request.
  bool keep = p_.keep_alive() && !c_.closing.load() && !bodyBroken_;
  if (base::equalFoldASCII(w.sentHeader().get("Connection"), "close")) keep = false;
  if (keep && !p_.is_done()) {
    if (continueWanted_ && !continueSent_) {
      // The caller still holds its body back; we never asked for it.
      keep = false;
    } else if (auto left = p_.content_length_remaining(); left && *left >= kMaxDrain) {
      keep = false;
    } else {
      auto rest = readBody(kMaxDrain);
      if (!rest || !p_.is_done()) keep = false;
    }
  }

  const int status = w.status();
  const bool head = req.method_ == "HEAD";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  auto fields = w.sentHeader().fields();
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool haveDate = false;
  for (const auto& [name, value] : fields) {
    if (!validFieldName(name)) continue;
    if (base::equalFoldASCII(name, "Content-Length") || base::equalFoldASCII(name, "Connection") ||
        base::equalFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    if (base::equalFoldASCII(name, "Date")) haveDate = true;
    out.append(name).append(": ").append(oneLine(value)).append("\r\n");
  }
  if (!keep && http11) {
    out.append("Connection: close\r\n");
  } else if (keep && !http11) {
    out.append("Connection: keep-alive\r\n");
  }
  if (!haveDate) out.append("Date: ").append(httpDate(std::chrono::system_clock::now())).append("\r\n");
  if (bodyAllowed(status) && (!head || !w.body().empty())) {
    out.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
  }
  out.append("\r\n");
  if (!head) out.append(w.body());
  c_.out = std::move(out);
  c_.keep = keep;
  c_.linger = !p_.is_done() || bodyBroken_;
  return true;
}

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

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  close();
  error_code ec;
  impl_->acceptor.close(ec);
}

const std::string& Listener::addr() const { return impl_->addr; }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address) {
  const std::string what = "listen tcp " + std::string(address);
  auto hp = base::splitHostPort(address);
  if (!hp) return base::failWrap(what, hp.error());
  auto ip = base::IPAddr::parse(hp->host);
  if (!ip) return base::failWrap(what, ip.error());
  if (!ip->zone().empty()) return base::fail(what + ": zones are not supported");
  unsigned long port = 0;
  if (!hp->port.empty()) {
    if (hp->port.size() > 5 || !std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::fail(what + ": invalid port");
    }
    port = std::stoul(hp->port);
    if (port > 65535) return base::fail(what + ": invalid port");
  }
  asio::ip::address addr;
  if (ip->is4()) {
    const auto& b = ip->bytes();
    addr = asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]});
  } else {
    asio::ip::address_v6::bytes_type b6;
    std::copy(ip->bytes().begin(), ip->bytes().end(), b6.begin());
    addr = asio::ip::address_v6(b6);
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));

  auto impl = std::make_unique<Impl>();
  error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return base::fail(what + ": socket: " + ec.message());
  impl->acceptor.bind(ep, ec);
  if (ec) return base::fail(what + ": bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(what + ": listen: " + ec.message());
  impl->acceptor.non_blocking(true, ec);
  if (ec) return base::fail(what + ": " + ec.message());
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return base::fail(what + ": " + ec.message());
  impl->addr = base::joinHostPort(local.address().to_string(), std::to_string(local.port()));
  impl->acceptorOpen = true;
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

void Listener::close() {
  auto& s = *impl_;
  std::unique_lock lk(s.mu);
  s.closed = true;
  if (!s.serving) {
    if (s.acceptorOpen) {
      error_code ec;
      s.acceptor.close(ec);
      s.acceptorOpen = false;
    }
    return;
  }
  if (s.acceptorOpen && s.stop) s.stop();
  s.cv.wait(lk, [&] { return !s.acceptorOpen; });
}

base::Result<void> Serve(Listener& l, const Handler& h, const Limits& limits) {
  auto& s = *l.impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return base::fail("http: listener is closed");
    if (s.serving) return base::fail("http: listener is already served");
  }
  Loop loop(s, h, limits);
  if (!loop.startWorkers()) return base::fail("http: cannot start a worker thread");
  {
    std::lock_guard lk(s.mu);
    s.serving = true;
    s.stop = [&s, &loop] { asio::post(s.io, [&loop] { loop.stop(); }); };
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
