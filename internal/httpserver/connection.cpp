#include "httpserver/connection.h"

#include <algorithm>

#include "base/strings.h"
#include "httpserver/message.h"

namespace httpserver::detail {

namespace {

class RequestImpl final : public Request {
 public:
  explicit RequestImpl(const Exchange& x) : x_(x) {}

  const std::string& method() const override { return x_.method; }
  const std::string& target() const override { return x_.target; }
  const std::string& path() const override { return x_.path; }
  const Header& header() const override { return x_.header; }
  const std::string& remoteAddr() const override { return x_.remote; }
  const base::Context& context() const override { return x_.ctx; }

  // From the body the loop read. Where that read failed, asking for a
  // byte beyond what it got fails, and so does every later call.
  base::Result<std::string> readBody(std::size_t maxBytes) override {
    if (failed_) return base::fail(*x_.bodyError);
    if (maxBytes == 0) return std::string();
    const std::size_t n = std::min(maxBytes, x_.body.size() - pos_);
    if (n < maxBytes && x_.bodyError) {
      failed_ = true;
      return base::fail(*x_.bodyError);
    }
    std::string out = x_.body.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const Exchange& x_;
  std::size_t pos_ = 0;
  bool failed_ = false;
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

std::expected<Exchange, std::string> startExchange(const Parser::value_type& msg, const std::string& remote) {
  Exchange x;
  x.method.assign(msg.method_string().data(), msg.method_string().size());
  x.target.assign(msg.target().data(), msg.target().size());
  x.remote = remote;
  for (const auto& f : msg) {
    x.header.add(std::string_view(f.name_string().data(), f.name_string().size()),
                 std::string_view(f.value().data(), f.value().size()));
  }
  auto path = targetPath(x.target);
  if (!path) return std::unexpected("400 Bad Request");
  x.path = std::move(*path);
  x.http11 = msg.version() >= 11;
  auto hosts = x.header.values("Host");
  if (x.http11 && hosts.empty()) return std::unexpected("400 Bad Request: missing required Host header");
  if (hosts.size() > 1) return std::unexpected("400 Bad Request: too many Host headers");
  x.expectsContinue = x.http11 && base::equalFoldASCII(x.header.get("Expect"), "100-continue");
  return x;
}

bool answer(Exchange& x, const Router& routes, const std::atomic<bool>& closing) {
  RequestImpl req(x);
  ResponseImpl w;
  bool handlerFailed = false;
  try {
    routes(w, req);
  } catch (...) {
    // A handler must not throw; the caller learns of it by the closed
    // connection, and the server keeps serving others.
    handlerFailed = true;
  }
  x.cancel();
  if (handlerFailed) return false;

  bool keep = x.reusable && !closing.load();
  if (base::equalFoldASCII(w.sentHeader().get("Connection"), "close")) keep = false;

  const int status = w.status();
  const bool head = x.method == "HEAD";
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
  if (!keep && x.http11) {
    out.append("Connection: close\r\n");
  } else if (keep && !x.http11) {
    out.append("Connection: keep-alive\r\n");
  }
  if (!haveDate) out.append("Date: ").append(httpDate(std::chrono::system_clock::now())).append("\r\n");
  if (bodyAllowed(status) && (!head || !w.body().empty())) {
    out.append("Content-Length: ").append(std::to_string(w.body().size())).append("\r\n");
  }
  out.append("\r\n");
  if (!head) out.append(w.body());
  x.out = std::move(out);
  x.keep = keep;
  return true;
}

}  // namespace httpserver::detail
