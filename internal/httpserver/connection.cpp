#include "httpserver/connection.h"

#include <algorithm>

#include "base/strings.h"
#include "httpserver/message.h"

namespace httpserver::detail {

namespace {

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

}  // namespace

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

}  // namespace httpserver::detail
