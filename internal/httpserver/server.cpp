// The listener, the connection threads and the HTTP/1.1 framing. This is
// the only file that sees the socket and parser libraries.
//
// No call here blocks on a socket without a time limit except the final
// write of a (small) answer: reads first wait for readiness in short slices
// and look at the closing flag in between, so closing the listener never
// has to interrupt a blocking call from another thread, which behaves
// differently from one platform to the next.
#include <utility>  // before Boost: its headers rely on it

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// How long a wait on a socket lasts before the closing flag is looked at
// again; it bounds how late close() is noticed, not any request.
constexpr int kSliceMs = 50;
// The request line and header fields together (as much as common servers
// allow by default).
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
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
};

namespace {

// One accepted connection and its thread. The request in progress can be
// cancelled from the listener (close) and from the peer watcher.
class Conn {
 public:
  Conn(tcp::socket s, std::string remote) : sock_(std::move(s)), remote_(std::move(remote)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void run(const Handler& h);

  // The listener is closing: end idle waits, cancel the request in
  // progress, answer it and close.
  void shutdown() {
    base::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      closing_ = true;
      cancel = cancelReq_;
    }
    cancel();
  }

  bool closing() {
    std::lock_guard lk(mu_);
    return closing_;
  }

  bool finished() const { return finished_.load(); }
  std::thread thread;

  // Reads wait for readiness in slices so that close() is noticed.
  struct Stream {
    Conn* c;
    template <class Buffers>
    std::size_t read_some(const Buffers& b, error_code& ec) {
      for (;;) {
        if (c->closing()) {
          ec = asio::error::operation_aborted;
          return 0;
        }
        if (detail::waitReadable(c->native(), kSliceMs) != detail::Readiness::timeout) break;
      }
      return c->sock_.read_some(b, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
      error_code ec;
      auto n = read_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  using Parser = http::request_parser<http::buffer_body>;

  // The body reader behind Request::readBody.
  base::Result<std::string> readBody(Parser& p, std::size_t maxBytes);
  void sendContinueOnce(Parser& p);

 private:
  detail::NativeSocket native() { return static_cast<detail::NativeSocket>(sock_.native_handle()); }

  bool serveOne(const Handler& h, Parser& p);
  void writeRaw(std::string_view data) {
    error_code ec;
    asio::write(sock_, asio::buffer(data.data(), data.size()), ec);
  }
  void badRequest(std::string_view status, std::string_view body) {
    linger_ = true;
    std::string out = "HTTP/1.1 ";
    out.append(status);
    out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out.append(body);
    writeRaw(out);
  }

  // The peer watcher: while a handler runs with the body read, a closed
  // connection cancels the request's Context.
  void arm();
  void disarm();
  void watch();
  void stopWatcher();

  tcp::socket sock_;
  std::string remote_;
  beast::flat_buffer buf_;
  bool continueWanted_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;
  bool inHandler_ = false;
  bool linger_ = false;  // input may be left unread when the connection ends

  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  base::CancelFunc cancelReq_;
  bool armed_ = false;
  bool watcherStop_ = false;
  std::uint64_t generation_ = 0;
  std::thread watcher_;

  std::atomic<bool> finished_{false};
};

class RequestImpl final : public Request {
 public:
  RequestImpl(Conn& c, Conn::Parser& p) : c_(c), p_(p) {}

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const Header& header() const override { return header_; }
  const std::string& remoteAddr() const override { return remote_; }
  const base::Context& context() const override { return ctx_; }
  base::Result<std::string> readBody(std::size_t maxBytes) override { return c_.readBody(p_, maxBytes); }

  std::string method_, target_, path_, remote_;
  Header header_;
  base::Context ctx_ = base::Context::Background();

 private:
  Conn& c_;
  Conn::Parser& p_;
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

void Conn::sendContinueOnce(Parser& p) {
  if (!continueWanted_ || continueSent_ || p.is_done()) return;
  continueSent_ = true;
  writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
}

base::Result<std::string> Conn::readBody(Parser& p, std::size_t maxBytes) {
  if (bodyBroken_) return base::fail("http: request body is broken");
  std::string out;
  if (p.is_done() || maxBytes == 0) return out;
  sendContinueOnce(p);
  Stream stream{this};
  std::string chunk;
  while (out.size() < maxBytes && !p.is_done()) {
    chunk.resize(std::min(maxBytes - out.size(), kReadChunk));
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    error_code ec;
    http::read(stream, buf_, p, ec);
    std::size_t got = chunk.size() - p.get().body().size;
    out.append(chunk.data(), got);
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      bodyBroken_ = true;
      return base::fail("http: cannot read request body: " + ec.message());
    }
  }
  if (p.is_done() && inHandler_) arm();
  return out;
}

void Conn::arm() {
  // Bytes of a pipelined request already buffered: the caller is still
  // there and the next read will tell the rest (as common servers do).
  if (buf_.size() > 0) return;
  std::lock_guard lk(mu_);
  armed_ = true;
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
  cv_.notify_all();
}

void Conn::disarm() {
  std::lock_guard lk(mu_);
  armed_ = false;
  ++generation_;
}

void Conn::watch() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return armed_ || watcherStop_; });
    if (watcherStop_) return;
    auto gen = generation_;
    lk.unlock();
    // Peeking only: whatever arrives stays for the connection's own reads.
    auto seen = detail::watchPeer(native(), kSliceMs);
    lk.lock();
    if (!armed_ || gen != generation_) continue;
    if (seen == detail::Peer::data) {
      armed_ = false;
    } else if (seen == detail::Peer::gone) {
      armed_ = false;
      auto cancel = cancelReq_;
      lk.unlock();
      cancel();
      lk.lock();
    }
  }
}

void Conn::stopWatcher() {
  {
    std::lock_guard lk(mu_);
    watcherStop_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void Conn::run(const Handler& h) {
  for (;;) {
    Parser p;
    p.header_limit(kMaxHeaderBytes);
    // No limit of the parser's own: the handler decides how much it reads
    // and the rest is dropped or the connection closed. (Boost 1.74 takes
    // "none" as a limit every length exceeds, hence the largest value.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!serveOne(h, p)) break;
  }
  stopWatcher();
  error_code ec;
  if (linger_) {
    // Closing with unread input makes the system reset the connection,
    // which can destroy the answer before the caller has read it. So end
    // our side first and drop what still arrives for a short while.
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char scrap[16 << 10];
    while (std::chrono::steady_clock::now() < until) {
      if (detail::waitReadable(native(), kSliceMs) == detail::Readiness::timeout) continue;
      sock_.read_some(asio::buffer(scrap), ec);
      if (ec) break;
    }
  }
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  finished_.store(true);
}

// Reads and answers one request; false when the connection is to close.
bool Conn::serveOne(const Handler& h, Parser& p) {
  Stream stream{this};
  error_code ec;
  http::read_header(stream, buf_, p, ec);
  if (ec) {
    if (ec == http::error::header_limit) {
      badRequest("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
    } else if (isParseError(ec)) {
      badRequest("400 Bad Request", "400 Bad Request");
    }
    return false;
  }

  const auto& msg = p.get();
  RequestImpl req(*this, p);
  req.method_.assign(msg.method_string().data(), msg.method_string().size());
  req.target_.assign(msg.target().data(), msg.target().size());
  req.remote_ = remote_;
  for (const auto& f : msg) {
    req.header_.add(std::string_view(f.name_string().data(), f.name_string().size()),
                    std::string_view(f.value().data(), f.value().size()));
  }
  auto path = targetPath(req.target_);
  if (!path) {
    badRequest("400 Bad Request", "400 Bad Request");
    return false;
  }
  req.path_ = std::move(*path);
  const bool http11 = msg.version() >= 11;
  auto hosts = req.header_.values("Host");
  if (http11 && hosts.empty()) {
    badRequest("400 Bad Request", "400 Bad Request: missing required Host header");
    return false;
  }
  if (hosts.size() > 1) {
    badRequest("400 Bad Request", "400 Bad Request: too many Host headers");
    return false;
  }
  continueWanted_ = http11 && base::equalFoldASCII(req.header_.get("Expect"), "100-continue");
  continueSent_ = false;
  bodyBroken_ = false;

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  req.ctx_ = ctx;
  {
    std::lock_guard lk(mu_);
    cancelReq_ = cancel;
  }
  // Closing began while the request was read: it is answered, but its
  // work is not started in earnest.
  if (closing()) cancel();
  inHandler_ = true;
  if (p.is_done()) arm();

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
    std::lock_guard lk(mu_);
    cancelReq_ = base::CancelFunc();
  }
  if (handlerFailed) return false;

  // Decide whether this connection can carry another request.
  bool keep = p.keep_alive() && !closing() && !bodyBroken_;
  if (base::equalFoldASCII(w.sentHeader().get("Connection"), "close")) keep = false;
  if (keep && !p.is_done()) {
    if (continueWanted_ && !continueSent_) {
      // The caller still holds its body back; we never asked for it.
      keep = false;
    } else if (auto left = p.content_length_remaining(); left && *left >= kMaxDrain) {
      keep = false;
    } else {
      auto rest = readBody(p, kMaxDrain);
      if (!rest || !p.is_done()) keep = false;
    }
  }
  if (!p.is_done() || bodyBroken_) linger_ = true;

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
  error_code wec;
  asio::write(sock_, asio::buffer(out), wec);
  return keep && !wec;
}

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
  // Serve closes the acceptor within one wait slice.
  s.cv.wait(lk, [&] { return !s.acceptorOpen; });
}

base::Result<void> Serve(Listener& l, const Handler& h) {
  auto& s = *l.impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return base::fail("http: listener is closed");
    if (s.serving) return base::fail("http: listener is already served");
    s.serving = true;
  }
  std::list<std::shared_ptr<Conn>> conns;
  auto reap = [&] {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished()) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  };
  int backoffMs = 0;
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.closed) break;
    }
    reap();
    auto ready = detail::waitReadable(static_cast<detail::NativeSocket>(s.acceptor.native_handle()), kSliceMs);
    if (ready == detail::Readiness::timeout) continue;
    tcp::socket sock(s.io);
    error_code ec;
    if (ready == detail::Readiness::ready) s.acceptor.accept(sock, ec);
    if (ready == detail::Readiness::error || (ec && ec != asio::error::would_block && ec != asio::error::try_again)) {
      // Out of descriptors or a similar passing trouble: retry after a
      // growing pause rather than spinning.
      backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
      continue;
    }
    if (ec) continue;
    backoffMs = 0;
    // An accepted socket may inherit the listener's non-blocking mode;
    // the connection's reads wait for readiness themselves.
    sock.non_blocking(false, ec);
    auto remote = sock.remote_endpoint(ec);
    if (ec) continue;  // already gone
    auto conn = std::make_shared<Conn>(
        std::move(sock), base::joinHostPort(remote.address().to_string(), std::to_string(remote.port())));
    conn->thread = std::thread([conn, &h] { conn->run(h); });
    conns.push_back(std::move(conn));
  }
  {
    std::lock_guard lk(s.mu);
    error_code ec;
    s.acceptor.close(ec);
    s.acceptorOpen = false;
  }
  s.cv.notify_all();
  for (auto& c : conns) c->shutdown();
  for (auto& c : conns) c->thread.join();
  {
    std::lock_guard lk(s.mu);
    s.serving = false;
  }
  return {};
}

}  // namespace httpserver
