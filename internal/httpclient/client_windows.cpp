// WinHTTP in asynchronous mode: Do waits for each step's completion, the
// end of the Context or the client's time-out (kept as a child Context),
// and closing the request handle cancels whatever is pending.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/platform.h"
#include "base/wintext.h"
#include "httpclient/client.h"
#include "connectproxy/proxy.h"
#include "httpclient/proxy.h"
#include "httpclient/url.h"

namespace httpclient {

base::Result<void> globalInit() { return {}; }

namespace {

struct InternetCloser {
  void operator()(void* h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, InternetCloser>;

// What the WinHTTP callbacks report for one request. The callbacks run on
// WinHTTP's threads and may come until the request handle has finished
// closing, possibly after Do has returned, so they hold the state (with
// the buffers WinHTTP writes and reads) through a reference of their own,
// dropped at HANDLE_CLOSING.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  bool headers = false;
  bool readDone = false;
  DWORD readBytes = 0;
  bool failed = false;
  DWORD error = 0;
  bool ended = false;   // the Context (or the time-out) ended
  bool closed = false;  // HANDLE_CLOSING arrived
  char buf[16384];
  std::string body;  // WinHTTP may still read it after a cancelled Do
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLen) {
  auto* holder = reinterpret_cast<std::shared_ptr<State>*>(context);
  if (!holder) return;
  std::shared_ptr<State> s = *holder;
  {
    std::lock_guard lk(s->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        s->sent = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        s->headers = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        s->readDone = true;
        s->readBytes = infoLen;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        s->failed = true;
        s->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        s->closed = true;
        break;
      default:
        break;
    }
  }
  s->cv.notify_all();
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) delete holder;
}

// The request handle: closing it cancels whatever is pending. Callbacks
// that come later find their state alive through their own reference, so
// Do need not wait for them.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  ~RequestHandle() { close(); }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  void close() {
    if (h_) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HINTERNET h_;
};

std::string winhttpText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server response could not be parsed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS failure: the server certificate was not accepted";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "TLS failure: the certificate authority is not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "TLS failure: the certificate does not name the server";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "TLS failure: the certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "TLS failure: the certificate has been revoked";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported protocol scheme";
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    default: break;
  }
  std::string sys = base::systemErrorText(code);
  return "WinHTTP error " + std::to_string(code) + (sys.empty() ? "" : ": " + sys);
}

// Header bytes as WinHTTP takes them: one UTF-16 unit per byte, so the
// bytes on the wire are the bytes given (ISO-8859-1, as HTTP defines).
std::wstring headerText(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (char c : s) w.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return w;
}

std::string timeoutText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return "timed out after " + std::to_string(d.count() / 1000) + "s";
  return "timed out after " + std::to_string(d.count()) + "ms";
}

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(const Options& o) : options_(o) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req, std::size_t maxBody) override {
    if (auto ok = checkHeaders(req.headers); !ok) return std::unexpected(transferError(req, ok.error().text));
    auto url = parseURL(req.url);
    if (!url) return std::unexpected(transferError(req, url.error().text));
    const bool https = url->scheme == "https";
    if (!https && url->scheme != "http") {
      return std::unexpected(transferError(req, "unsupported protocol scheme \"" + url->scheme + "\""));
    }
    unsigned long port = https ? 443 : 80;
    if (!url->port.empty()) {
      port = url->port.size() > 5 ? 70000 : std::stoul(url->port);
      if (port == 0 || port > 65535) return std::unexpected(transferError(req, "invalid port \"" + url->port + "\""));
    }
    auto proxy = proxyFor(*url, [](const std::string& name) { return base::getEnv(name); });
    if (!proxy) return std::unexpected(transferError(req, proxy.error().text));
    // WinHTTP cannot be given addresses for a name. A proxy of our own on
    // loopback connects to them instead, while WinHTTP speaks TLS through
    // it (CONNECT) with the name as usual: SNI and the certificate's check
    // stay WinHTTP's. It lives for this request only.
    auto pinned = pinnedAddresses(req, *url);
    if (!pinned) return std::unexpected(transferError(req, pinned.error().text));
    std::unique_ptr<connectproxy::Server> pinProxy;
    if (!pinned->empty()) {
      auto started = connectproxy::Server::Start(
          connectproxy::pinnedDialer(url->hostname(), static_cast<std::uint16_t>(port), *pinned));
      if (!started) return std::unexpected(transferError(req, started.error().text));
      pinProxy = std::move(*started);
      *proxy = "127.0.0.1:" + std::to_string(pinProxy->port());
    }

    // The whole exchange ends with the caller's Context or at the time-out.
    auto scope = options_.timeout.count() > 0 ? base::Context::WithTimeout(ctx, options_.timeout)
                                               : base::Context::WithCancel(ctx);
    auto failure = [&](DWORD code) {
      if (auto err = ctx.err()) return std::unexpected(transferError(req, err->text));
      if (scope.ctx.done() || code == ERROR_WINHTTP_TIMEOUT) {
        return std::unexpected(transferError(req, timeoutText(options_.timeout)));
      }
      return std::unexpected(transferError(req, winhttpText(code)));
    };
    if (scope.ctx.done()) return failure(ERROR_WINHTTP_OPERATION_CANCELLED);

    // Never the system-wide or per-user proxy settings: only what the
    // environment names.
    std::wstring proxyName = *proxy ? base::widen(**proxy) : std::wstring();
    Handle session(WinHttpOpen(nullptr, *proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               *proxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                               WINHTTP_FLAG_ASYNC));
    if (!session) return failure(GetLastError());
    Handle connection(WinHttpConnect(session.get(), base::widen(url->hostname()).c_str(),
                                     static_cast<INTERNET_PORT>(port), 0));
    if (!connection) return failure(GetLastError());
    const std::wstring method = base::widen(req.method.empty() ? std::string("GET") : req.method);
    const std::wstring target = base::widen(url->requestTarget());
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (https) flags |= WINHTTP_FLAG_SECURE;
    HINTERNET raw = WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
    if (!raw) return failure(GetLastError());
    auto state = std::make_shared<State>();
    RequestHandle request(raw);

    // No redirects, cookies or automatic sign-in with the user's Windows
    // credentials: a request carries exactly what the caller gave it.
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    WinHttpSetOption(raw, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon);
    if (options_.timeout.count() > 0) {
      int ms = static_cast<int>(std::min<long long>(options_.timeout.count(), 0x7fffffff));
      WinHttpSetTimeouts(raw, ms, ms, ms, ms);
    }

    std::wstring headers;
    for (const auto& h : req.headers) {
      headers += headerText(h.name) + L": " + headerText(h.value) + L"\r\n";
    }
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(raw, headers.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return failure(GetLastError());
    }

    auto* holder = new std::shared_ptr<State>(state);
    DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(holder);
    if (WinHttpSetStatusCallback(raw, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue)) {
      DWORD code = GetLastError();
      WinHttpSetStatusCallback(raw, nullptr, 0, 0);
      delete holder;
      return failure(code);
    }

    auto wake = scope.ctx.onDone([state] {
      {
        std::lock_guard lk(state->mu);
        state->ended = true;
      }
      state->cv.notify_all();
    });
    // Waits for one step; on any failure the request handle is closed
    // (which cancels the step) before the error is made.
    auto step = [&](auto done) -> std::optional<DWORD> {
      std::unique_lock lk(state->mu);
      state->cv.wait(lk, [&] { return done() || state->failed || state->ended; });
      if (done()) return std::nullopt;
      return state->failed ? state->error : static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED);
    };
    auto stop = [&](DWORD code) {
      request.close();
      return failure(code);
    };

    state->body = req.body;
    const DWORD len = static_cast<DWORD>(state->body.size());
    void* data = state->body.empty() ? WINHTTP_NO_REQUEST_DATA : state->body.data();
    if (!WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, contextValue)) {
      return stop(GetLastError());
    }
    if (auto err = step([&] { return state->sent; })) return stop(*err);
    if (!WinHttpReceiveResponse(raw, nullptr)) return stop(GetLastError());
    if (auto err = step([&] { return state->headers; })) return stop(*err);

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return stop(GetLastError());
    }

    Response resp;
    resp.status = static_cast<int>(status);
    while (resp.body.size() < maxBody) {
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(sizeof state->buf, maxBody - resp.body.size()));
      {
        std::lock_guard lk(state->mu);
        state->readDone = false;
      }
      if (!WinHttpReadData(raw, state->buf, want, nullptr)) return stop(GetLastError());
      if (auto err = step([&] { return state->readDone; })) return stop(*err);
      DWORD got = 0;
      {
        std::lock_guard lk(state->mu);
        got = state->readBytes;
      }
      if (got == 0) break;
      resp.body.append(state->buf, got);
    }
    // Anything beyond the limit stays unread; closing drops the connection.
    request.close();
    return resp;
  }

 private:
  Options options_;
};

}  // namespace

std::unique_ptr<Client> New(const Options& options) { return std::make_unique<WinHttpClient>(options); }

}  // namespace httpclient
