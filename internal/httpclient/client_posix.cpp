// libcurl (OpenSSL flavour). One easy handle per exchange, driven by a
// multi handle so that the end of the Context wakes the transfer at once.
#include <curl/curl.h>

#include <atomic>
#include <memory>

#include "base/platform.h"
#include "httpclient/client.h"
#include "httpclient/url.h"

namespace httpclient {

base::Result<void> globalInit() {
  CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return base::fail(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
  }
  return {};
}

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  const base::Context* ctx = nullptr;
  std::string body;
  std::size_t maxBody = 0;
  bool capped = false;
};

std::size_t onData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = t->maxBody - t->body.size();
  if (len > room) {
    // The rest of the answer is not read: taking less than offered ends
    // the transfer, and Do treats that end as success.
    t->body.append(data, room);
    t->capped = true;
    return room;
  }
  t->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

std::string timeoutText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return "timed out after " + std::to_string(d.count() / 1000) + "s";
  return "timed out after " + std::to_string(d.count()) + "ms";
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(const Options& o) : options_(o) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req, std::size_t maxBody) override {
    if (auto ok = checkHeaders(req.headers); !ok) return std::unexpected(transferError(req, ok.error().text));
    auto url = parseURL(req.url);
    if (!url) return std::unexpected(transferError(req, url.error().text));
    if (url->scheme != "http" && url->scheme != "https") {
      return std::unexpected(transferError(req, "unsupported protocol scheme \"" + url->scheme + "\""));
    }
    if (auto err = ctx.err()) return std::unexpected(transferError(req, err->text));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(transferError(req, "libcurl: out of memory"));
    CURL* e = easy.get();

    Transfer t;
    t.ctx = &ctx;
    t.maxBody = maxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l) {
        headers.release();
        headers.reset(l);
      }
      return l != nullptr;
    };
    bool hasContentType = false;
    bool ok = true;
    for (const auto& h : req.headers) {
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      ok = ok && addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
      if (curl_strequal(h.name.c_str(), "Content-Type")) hasContentType = true;
    }
    // No header beyond those asked for: no form content type, no
    // "Expect: 100-continue" round trip.
    if (!hasContentType) ok = ok && addHeader("Content-Type:");
    ok = ok && addHeader("Expect:");
    if (!ok) return std::unexpected(transferError(req, "libcurl: out of memory"));

    const std::string target = url->requestURL();
    curl_easy_setopt(e, CURLOPT_URL, target.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (options_.timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    }
    if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // libcurl with OpenSSL uses its compiled-in bundle; the variables that
    // OpenSSL programs honour replace it, each on its own.
    const std::string caFile = base::getEnv("SSL_CERT_FILE");
    const std::string caDir = base::getEnv("SSL_CERT_DIR");
    if (!caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());

    // Proxies come from the environment, which libcurl reads by itself;
    // this machine's own addresses are always reached directly.
    if (isLoopbackHost(url->hostname())) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    // Given addresses stand in for the name's lookup ("HOST:PORT:ADDR,ADDR"
    // in libcurl's resolve list), and such a request goes directly.
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    auto pinned = pinnedAddresses(req, *url);
    if (!pinned) return std::unexpected(transferError(req, pinned.error().text));
    if (!pinned->empty()) {
      std::string entry = url->hostname() + ":" + portOf(*url) + ":";
      for (std::size_t i = 0; i < pinned->size(); ++i) {
        // IPv6 addresses stand in brackets in the list.
        const std::string& a = (*pinned)[i];
        entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      resolve.reset(curl_slist_append(nullptr, entry.c_str()));
      if (!resolve) return std::unexpected(transferError(req, "libcurl: out of memory"));
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      return std::unexpected(transferError(req, "libcurl: cannot start the transfer"));
    }
    bool aborted = false;
    CURLcode result = CURLE_OK;
    {
      CURLM* m = multi.get();
      auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });
      int running = 1;
      for (;;) {
        if (ctx.done()) {
          aborted = true;
          break;
        }
        CURLMcode mc = curl_multi_perform(m, &running);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(m, e);
          return std::unexpected(transferError(req, std::string("libcurl: ") + curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        // Wakes for socket activity, libcurl's own timers (the time-out
        // among them) or the Context's end; the bound only caps a wait.
        mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(m, e);
          return std::unexpected(transferError(req, std::string("libcurl: ") + curl_multi_strerror(mc)));
        }
      }
      if (!aborted) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
        }
      }
    }
    curl_multi_remove_handle(multi.get(), e);

    if (aborted || result == CURLE_ABORTED_BY_CALLBACK) {
      auto err = ctx.err();
      return std::unexpected(transferError(req, err ? err->text : "context canceled"));
    }
    if (result == CURLE_WRITE_ERROR && t.capped) result = CURLE_OK;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return std::unexpected(transferError(req, timeoutText(options_.timeout)));
    }
    if (result != CURLE_OK) {
      std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      return std::unexpected(transferError(req, reason));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(t.body)};
  }

 private:
  Options options_;
};

}  // namespace

std::unique_ptr<Client> New(const Options& options) { return std::make_unique<CurlClient>(options); }

}  // namespace httpclient
