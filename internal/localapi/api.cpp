#include "localapi/api.h"

#include <chrono>


#include <nlohmann/json.hpp>

#include <utility>

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"
#include "crypto/init.h"
#include "crypto/random.h"

namespace localapi {

namespace {

constexpr std::size_t kTokenBytes = 32;
// A mode request is a few dozen bytes; nothing past this is read.
constexpr std::size_t kMaxModeBody = 1024;

}  // namespace

namespace detail {

base::Result<void> requireLoopback(std::string_view addr) {
  auto hp = base::splitHostPort(addr);
  if (!hp || hp->host != "127.0.0.1") return base::fail("control socket left loopback");
  return {};
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile so that the compiler cannot stop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

namespace {

// Walks the body's first JSON value as the parser meets it, so members keep
// their order even when names repeat (a decoded object would merge
// {"mode":…,"mode":…} into one entry at the first one's place).
class ModeReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Every member named "mode" in any letter case counts in order: the last
  // text wins, null leaves the value as it is, and any other type is an
  // error even when a later member would fit.
  std::string mode;
  bool typeError = false;
  std::string topType;  // what the value is when it is not an object
  std::string parseError;

  bool null() override { return scalar("null", true, nullptr); }
  bool boolean(bool) override { return scalar("boolean", false, nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", false, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", false, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", false, nullptr); }
  bool string(string_t& v) override { return scalar("string", false, &v); }
  bool binary(binary_t&) override { return scalar("binary", false, nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    if (depth_ == 1) member(false, nullptr);
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) isMode_ = base::equalFoldASCII(k, "mode");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) topType = "array";
    if (depth_ == 1) member(false, nullptr);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    parseError = e.what();
    return false;
  }

 private:
  bool scalar(const char* type, bool isNull, const string_t* text) {
    if (depth_ == 0) {
      topType = type;
    } else if (depth_ == 1) {
      member(isNull, text);
    }
    return true;
  }
  void member(bool isNull, const string_t* text) {
    if (!isMode_ || isNull) return;
    if (text) {
      mode = *text;
    } else {
      typeError = true;
    }
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  bool isMode_ = false;
};

}  // namespace

base::Result<std::string> decodeMode(std::string_view body) {
  // A byte-order mark is not JSON, though the parser would skip it.
  if (body.starts_with("\xEF\xBB\xBF")) return base::fail("invalid character at the start of JSON");
  ModeReader reader;
  // Not strict: whatever follows the first value is not examined.
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    return base::fail(e.what());
  }
  if (!ok) return base::fail(reader.parseError.empty() ? "invalid JSON" : reader.parseError);
  // A null body record decodes to the empty record.
  if (reader.topType == "null") return std::string();
  if (!reader.topType.empty()) return base::fail("cannot decode JSON " + reader.topType + " as object");
  if (reader.typeError) return base::fail("cannot decode JSON member mode as string");
  return std::move(reader.mode);
}

}  // namespace detail

Server::Server(app::Controller& controller, base::SecretString tok)
    : Controller(controller), token(std::move(tok)), changes_(std::make_unique<Changes>()) {
  auto [stop, cancel] = base::Context::WithCancel(base::Context::Background());
  changes_->stop = stop;
  changes_->cancel = cancel;
}

void Server::StopChanges() const {
  std::unique_lock lk(changes_->mu);
  changes_->stopping = true;
  changes_->cancel();
  changes_->ended.wait(lk, [&] { return changes_->running == 0; });
}

base::Result<std::unique_ptr<Server>> Server::New(app::Controller& controller) {
  // The strong generator cannot report a failure once it runs; what can
  // fail is using it before main has set the library up.
  if (!crypto::initialised()) {
    return base::fail("random source is not initialised");
  }
  std::uint8_t raw[kTokenBytes];
  crypto::randomSecret(raw);
  std::string hex = base::hexLower(raw, sizeof raw);
  base::secureZero(raw, sizeof raw);
  return std::unique_ptr<Server>(new Server(controller, base::SecretString(std::move(hex))));
}

httpserver::Router Server::Handler() const {
  httpserver::Router router;
  router.handle("/status", [this](httpserver::ResponseWriter& w, httpserver::Request& r) { status(w, r); });
  router.handle("/mode", [this](httpserver::ResponseWriter& w, httpserver::Request& r) { mode(w, r); }, kMaxModeBody);
  router.handle("/health", [this](httpserver::ResponseWriter& w, httpserver::Request& r) { health(w, r); });
  return router;
}

base::Result<std::unique_ptr<httpserver::Listener>> Server::Listen() const {
  auto l = httpserver::Listener::Listen("127.0.0.1:0");
  if (!l) return std::unexpected(l.error());
  if (auto ok = detail::requireLoopback((*l)->addr()); !ok) {
    (*l)->close();
    return std::unexpected(ok.error());
  }
  return l;
}

bool Server::allow(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  auto hp = base::splitHostPort(r.remoteAddr());
  if (!hp || (hp->host != "127.0.0.1" && hp->host != "::1")) {
    httpserver::Error(w, "loopback only", 403);
    return false;
  }
  const base::SecretString auth(r.header().get("Authorization"));
  std::string_view presented = auth.view();
  if (presented.starts_with("Bearer ")) presented.remove_prefix(7);
  if (!detail::constantTimeEqual(presented, token.view())) {
    httpserver::Error(w, "unauthorized", 401);
    return false;
  }
  return true;
}

void Server::status(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  if (!allow(w, r)) return;
  if (r.method() != "GET") {
    httpserver::Error(w, "method", 405);
    return;
  }
  writeJSON(w, Controller.Status());
}

void Server::health(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  if (!allow(w, r)) return;
  if (r.method() != "GET") {
    httpserver::Error(w, "method", 405);
    return;
  }
  writeJSON(w, app::toJSON(Controller.Health(), std::chrono::system_clock::now()));
}

void Server::mode(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  if (!allow(w, r)) return;
  if (r.method() != "POST") {
    httpserver::Error(w, "method", 405);
    return;
  }
  auto body = r.readBody(kMaxModeBody);
  if (!body) {
    // A stopping server cuts the reads it is still waiting on: that is the
    // stop, not a bad request.
    bool stopping;
    {
      std::lock_guard lk(changes_->mu);
      stopping = changes_->stopping;
    }
    httpserver::Error(w, stopping ? kStopping : "json", stopping ? 409 : 400);
    return;
  }
  base::Result<std::string> requested = detail::decodeMode(*body);
  if (!requested) {
    httpserver::Error(w, "json", 400);
    return;
  }
  {
    std::lock_guard lk(changes_->mu);
    if (changes_->stopping) {
      httpserver::Error(w, kStopping, 409);
      return;
    }
    ++changes_->running;
  }
  // The request's context: a caller that goes away cancels its change, and
  // so does the service when it stops.
  base::Result<void> changed;
  {
    auto [ctx, cancel] = base::Context::WithCancel(r.context());
    auto onStop = changes_->stop.onDone([cancel] { cancel(); });
    changed = Controller.SetMode(ctx, *requested);
  }
  {
    std::lock_guard lk(changes_->mu);
    --changes_->running;
  }
  changes_->ended.notify_all();
  if (!changed) {
    httpserver::Error(w, changed.error().text, 409);
    return;
  }
  writeJSON(w, Controller.Status());
}

void Server::writeJSON(httpserver::ResponseWriter& w, const app::Status& s) { writeJSON(w, app::toJSON(s)); }

void Server::writeJSON(httpserver::ResponseWriter& w, const std::string& json) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
  // One compact object and a line break, as a streaming JSON writer puts it.
  w.write(json + "\n");
}

}  // namespace localapi
