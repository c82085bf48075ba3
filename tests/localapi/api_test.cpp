#include "localapi/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/rawclient.h"

namespace {

using namespace std::chrono_literals;
using testhttp::Client;
using testhttp::request;
using testhttp::Response;
using testhttp::roundTrip;

const std::string kModeError = "mode must be irvo, tor, or off";

// Shared between the test and the collaborator doubles, which run on the
// server's connection threads.
struct World {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> clearFails;   // Clear returns this error
  std::optional<std::string> applyTorFails;
  bool holdClear = false;                  // Clear waits for release or its context
  bool clearEntered = false;
  bool released = false;
  std::optional<std::string> clearCtxEnd;  // why Clear's context ended while it waited
  int clears = 0;

  template <class Pred>
  bool waitFor(Pred p, std::chrono::milliseconds t = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, p);
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

class FakeApplier : public app::Applier {
 public:
  explicit FakeApplier(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<app::Result> ApplyTor(const base::Context&, const tor::Availability&) override {
    std::lock_guard lk(w_->mu);
    if (w_->applyTorFails) return base::fail(*w_->applyTorFails);
    return app::Result{"proxy", "dns-block"};
  }
  base::Result<app::Result> ApplyIrvo(const base::Context&, const wgconfig::Config&) override {
    return base::fail("not used");
  }
  base::Result<app::Result> Blackhole(const base::Context&, const std::string&) override {
    return app::Result{"blackhole", "dns-block"};
  }
  base::Result<void> Clear(const base::Context& ctx) override {
    // Registered before the lock is taken: the callback takes it too.
    auto reg = ctx.onDone([w = w_] {
      std::lock_guard l(w->mu);
      w->cv.notify_all();
    });
    std::unique_lock lk(w_->mu);
    ++w_->clears;
    w_->clearEntered = true;
    w_->cv.notify_all();
    if (w_->holdClear) {
      // Wait for the test's release or for the caller's context to end.
      w_->cv.wait_for(lk, 20s, [&] { return w_->released || ctx.done(); });
      if (ctx.done()) {
        w_->clearCtxEnd = ctx.err()->text;
        w_->cv.notify_all();
        return base::fail(ctx.err()->text);
      }
    }
    if (w_->clearFails) return base::fail(*w_->clearFails);
    return {};
  }

 private:
  std::shared_ptr<World> w_;
};

class FakeTor : public app::TorInspector {
 public:
  base::Result<tor::Availability> Inspect(const base::Context&) override {
    tor::Availability a;
    a.SOCKS = true;
    a.Coverage = "socks-fail-closed";
    a.HonestLimits = {"Limits."};
    return a;
  }
};

std::unique_ptr<app::Controller> makeController(const std::shared_ptr<World>& w) {
  return std::make_unique<app::Controller>(std::make_unique<FakeApplier>(w), nullptr, std::make_unique<FakeTor>(),
                                           "iad-1");
}

TEST(NewTest, TokensAre64LowercaseHexDigitsAndFreshEachTime) {
  auto w = std::make_shared<World>();
  auto c = makeController(w);
  auto a = localapi::Server::New(*c);
  auto b = localapi::Server::New(*c);
  ASSERT_TRUE(a && b);
  const std::regex hex("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match((*a)->Token(), hex)) << (*a)->Token();
  EXPECT_TRUE(std::regex_match((*b)->Token(), hex));
  EXPECT_NE((*a)->Token(), (*b)->Token());
  EXPECT_EQ(&(*a)->Controller, c.get());
}

TEST(ListenTest, ListensOnLoopbackWithAChosenPort) {
  auto w = std::make_shared<World>();
  auto c = makeController(w);
  auto s = localapi::Server::New(*c);
  ASSERT_TRUE(s);
  auto l = (*s)->Listen();
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_TRUE(std::regex_match((*l)->addr(), std::regex(R"(127\.0\.0\.1:[1-9]\d*)"))) << (*l)->addr();
}

TEST(RequireLoopbackTest, OnlyTheIPv4LoopbackAddressItselfPasses) {
  struct Case {
    std::string addr;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true},   {"127.0.0.1:0", true},        {"127.0.0.2:8080", false},
      {"0.0.0.0:8080", false},    {"[::1]:8080", false},        {"10.0.0.1:8080", false},
      {"127.0.0.1", false},       {"", false},                  {"[127.0.0.1]:80", true},
  };
  for (const auto& c : cases) {
    auto r = localapi::detail::requireLoopback(c.addr);
    EXPECT_EQ(r.has_value(), c.ok) << c.addr;
    if (!r) {
      EXPECT_EQ(r.error().text, "control socket left loopback");
    }
  }
}

TEST(ConstantTimeEqualTest, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},       {"abc", "abc", true},  {"abc", "abd", false}, {"abc", "xbc", false},
      {"abc", "ab", false}, {"ab", "abc", false},  {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(localapi::detail::constantTimeEqual(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(DecodeModeTest, FirstValueOnlyCaseInsensitiveMembers) {
  struct Case {
    std::string body;
    std::optional<std::string> mode;  // nullopt: decoding fails
  };
  const std::vector<Case> cases = {
      {R"({"mode":"tor"})", "tor"},
      {R"({"MoDe":"off"})", "off"},
      {R"({"mode":"IRVO"})", "IRVO"},
      {R"({"other":1,"mode":"off","x":[1,2]})", "off"},
      {R"({})", ""},
      {R"({"mode":null})", ""},
      {R"({"mode":"tor","MODE":null})", "tor"},
      {R"({"mode":"tor","Mode":"off"})", "off"},
      // Repeated names, in any letter case: the last member counts.
      {R"({"mode":"irvo","MODE":"tor","mode":"off"})", "off"},
      {R"({"mode":"off","mode":"tor"})", "tor"},
      {R"({"MODE":"tor","mode":"irvo","Mode":"off","mode":null})", "off"},
      {R"({"x":{"mode":"tor"},"mode":"off","y":[{"mode":"irvo"}]})", "off"},
      {R"({"mode":5,"Mode":"off"})", std::nullopt},
      {R"({"mode":"off"} trailing garbage {)", "off"},
      {R"({"mode":"off"}{"mode":"tor"})", "off"},
      {"  \n{\"mode\":\"tor\"}", "tor"},
      {"null", ""},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {R"("off")", std::nullopt},
      {"42", std::nullopt},
      {R"({"mode":true})", std::nullopt},
      {R"({"mode":"off")", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF{\"mode\":\"off\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = localapi::detail::decodeMode(c.body);
    if (c.mode) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text;
      EXPECT_EQ(*r, *c.mode) << c.body;
    } else {
      EXPECT_FALSE(r) << c.body;
    }
  }
}

// In-process doubles of the HTTP request and answer, for what a real
// connection cannot show: callers that are not on the loopback address.
class FakeRequest : public httpserver::Request {
 public:
  std::string method_ = "GET", target_ = "/status", path_ = "/status", remote_ = "127.0.0.1:5000", body_;
  httpserver::Header header_;
  base::Context ctx_ = base::Context::Background();
  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const httpserver::Header& header() const override { return header_; }
  const std::string& remoteAddr() const override { return remote_; }
  const base::Context& context() const override { return ctx_; }
  std::optional<std::string> bodyError;  // readBody fails with this
  base::Result<std::string> readBody(std::size_t n) override {
    if (bodyError) return base::fail(*bodyError);
    auto out = body_.substr(0, n);
    body_.erase(0, out.size());
    return out;
  }
};

class FakeResponse : public httpserver::ResponseWriter {
 public:
  httpserver::Header header_;
  int status = 0;
  std::string body;
  httpserver::Header& header() override { return header_; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  void write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
  }
};

TEST(AllowTest, CallerMustBeOnTheLoopbackAddressBeforeAnythingElse) {
  auto w = std::make_shared<World>();
  auto c = makeController(w);
  auto s = localapi::Server::New(*c);
  ASSERT_TRUE(s);
  auto handler = (*s)->Handler();
  struct Case {
    std::string remote;
    bool withToken;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:1234", true, 403, "loopback only\n"},
      {"10.0.0.5:1234", false, 403, "loopback only\n"},  // before the token test
      {"127.0.0.2:1234", true, 403, "loopback only\n"},
      {"[::ffff:127.0.0.1]:1234", true, 403, "loopback only\n"},
      {"127.0.0.1", true, 403, "loopback only\n"},
      {"", true, 403, "loopback only\n"},
      {"127.0.0.1:1234", false, 401, "unauthorized\n"},
      {"[::1]:1234", false, 401, "unauthorized\n"},
      {"127.0.0.1:1234", true, 200, app::toJSON(c->Status()) + "\n"},
      {"[::1]:1234", true, 200, app::toJSON(c->Status()) + "\n"},
  };
  for (const auto& cs : cases) {
    FakeRequest req;
    req.remote_ = cs.remote;
    if (cs.withToken) req.header_.set("Authorization", "Bearer " + (*s)->Token());
    FakeResponse resp;
    handler(resp, req);
    EXPECT_EQ(resp.status, cs.status) << cs.remote;
    EXPECT_EQ(resp.body, cs.body) << cs.remote;
  }
}

// A body whose read breaks is a bad request, unless the service is
// stopping: then the server itself cut the read, and the caller is told so.
TEST(ModeBodyTest, ABrokenReadIsTheStopWhenTheServiceStops) {
  auto w = std::make_shared<World>();
  auto c = makeController(w);
  auto s = localapi::Server::New(*c);
  ASSERT_TRUE(s);
  auto handler = (*s)->Handler();
  auto post = [&] {
    FakeRequest req;
    req.method_ = "POST";
    req.target_ = req.path_ = "/mode";
    req.header_.set("Authorization", "Bearer " + (*s)->Token());
    req.bodyError = "http: request body is broken";
    FakeResponse resp;
    handler(resp, req);
    return resp;
  };
  auto before = post();
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.body, "json\n");
  (*s)->StopChanges();
  auto during = post();
  EXPECT_EQ(during.status, 409);
  EXPECT_EQ(during.body, std::string(localapi::Server::kStopping) + "\n");
  EXPECT_EQ(w->clears, 0);
}

// A real server on a real loopback listener.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_shared<World>();
    controller_ = makeController(world_);
    auto s = localapi::Server::New(*controller_);
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    auto l = server_->Listen();
    ASSERT_TRUE(l) << l.error().text;
    listener_ = std::move(*l);
    addr_ = listener_->addr();
    serving_ = std::async(std::launch::async, [this] { return httpserver::Serve(*listener_, server_->Handler()); });
  }
  void TearDown() override {
    world_->release();
    listener_->close();
    ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  }

  std::string bearer() const { return "Authorization: Bearer " + server_->Token(); }
  std::string statusJSON() const { return app::toJSON(controller_->Status()) + "\n"; }

  static void expectPlainError(const Response& r, int status, const std::string& text, const std::string& name) {
    EXPECT_EQ(r.status, status) << name;
    EXPECT_EQ(r.body, text + "\n") << name;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << name;
    EXPECT_FALSE(r.header("Allow")) << name;
    EXPECT_FALSE(r.header("Cache-Control")) << name;
  }
  static void expectStatusAnswer(const Response& r, const std::string& json, const std::string& name) {
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, json) << name;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << name;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << name;
    EXPECT_FALSE(r.header("X-Content-Type-Options")) << name;
  }

  std::shared_ptr<World> world_;
  std::unique_ptr<app::Controller> controller_;
  std::unique_ptr<localapi::Server> server_;
  std::unique_ptr<httpserver::Listener> listener_;
  std::string addr_;
  std::future<base::Result<void>> serving_;
};

TEST_F(APITest, RefusalsAnswerWithTheirStatusAndPlainTextBody) {
  const std::string token = server_->Token();
  const std::string oldToken(64, 'a');
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no token", request("GET", "/status"), 401, "unauthorized"},
      {"no token, wrong method", request("DELETE", "/status"), 401, "unauthorized"},
      {"no token on mode", request("POST", "/mode", {}, R"({"mode":"off"})"), 401, "unauthorized"},
      {"no token on health", request("GET", "/health"), 401, "unauthorized"},
      {"POST on health", request("POST", "/health", {bearer()}, "{}"), 405, "method"},
      {"earlier run's token", request("GET", "/status", {"Authorization: Bearer " + oldToken}), 401, "unauthorized"},
      {"earlier token, wrong method", request("GET", "/mode", {"Authorization: Bearer " + oldToken}), 401,
       "unauthorized"},
      {"lower-case scheme", request("GET", "/status", {"Authorization: bearer " + token}), 401, "unauthorized"},
      {"two blanks", request("GET", "/status", {"Authorization: Bearer  " + token}), 401, "unauthorized"},
      {"token with extra", request("GET", "/status", {"Authorization: Bearer " + token + "0"}), 401,
       "unauthorized"},
      {"token cut short", request("GET", "/status", {"Authorization: Bearer " + token.substr(1)}), 401,
       "unauthorized"},
      {"GET on mode", request("GET", "/mode", {bearer()}), 405, "method"},
      {"POST on status", request("POST", "/status", {bearer()}, "{}"), 405, "method"},
      {"PUT on mode", request("PUT", "/mode", {bearer()}, R"({"mode":"off"})"), 405, "method"},
      {"empty body", request("POST", "/mode", {bearer()}, ""), 400, "json"},
      {"no body", request("POST", "/mode", {bearer()}), 400, "json"},
      {"array body", request("POST", "/mode", {bearer()}, "[]"), 400, "json"},
      {"text body", request("POST", "/mode", {bearer()}, "mode=off"), 400, "json"},
      {"wrong member type", request("POST", "/mode", {bearer()}, R"({"mode":1})"), 400, "json"},
      {"cut object", request("POST", "/mode", {bearer()}, R"({"mode":"off")"), 400, "json"},
      {"no mode member", request("POST", "/mode", {bearer()}, R"({"other":"off"})"), 409, kModeError},
      {"upper-case mode", request("POST", "/mode", {bearer()}, R"({"mode":"IRVO"})"), 409, kModeError},
      {"control plane missing", request("POST", "/mode", {bearer()}, R"({"mode":"irvo"})"), 409,
       "IRVO control plane is not configured"},
      {"status with slash", request("GET", "/status/", {bearer()}), 404, "404 page not found"},
      {"root", request("GET", "/", {bearer()}), 404, "404 page not found"},
      {"root without token", request("GET", "/"), 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(addr_, c.raw);
    ASSERT_TRUE(r) << c.name;
    expectPlainError(*r, c.status, c.text, c.name);
  }
  EXPECT_EQ(world_->clears, 0) << "no refused request may reach the controller";
}

TEST_F(APITest, HeadOnStatusIsAMethodError) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("HEAD", "/status", {bearer()})));
  auto r = c->read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Content-Length"), "7");
  EXPECT_FALSE(r->header("Allow"));
}

TEST_F(APITest, TokenIsAcceptedWithOrWithoutTheBearerWord) {
  for (const std::string& auth : {"Authorization: Bearer " + server_->Token(), "Authorization: " + server_->Token(),
                                  "authorization: Bearer " + server_->Token()}) {
    auto r = roundTrip(addr_, request("GET", "/status", {auth}));
    ASSERT_TRUE(r) << auth;
    expectStatusAnswer(*r, statusJSON(), auth);
  }
}

TEST_F(APITest, HealthWithoutATunnelSaysNothingRuns) {
  auto r = roundTrip(addr_, request("GET", "/health", {bearer()}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  EXPECT_EQ(r->body,
            R"({"mode":"off","tunnelUp":false,"lastHandshake":null,"handshakeAgeSeconds":null,"lastReceived":null,)"
            R"("rxBytes":0,"txBytes":0,"expires":null})"
            "\n");
}

TEST_F(APITest, StatusAnswerIsTheControllersRecordWithALineBreak) {
  auto r = roundTrip(addr_, request("GET", "/status", {bearer()}));
  ASSERT_TRUE(r);
  expectStatusAnswer(*r, statusJSON(), "status");
  EXPECT_EQ(r->body,
            R"({"mode":"off","tunnelUp":false,"killSwitch":false,"failClosed":false,"enforcement":"","backend":"","detail":"off","coverage":"off"})"
            "\n");
}

TEST_F(APITest, ModeBodyIsDecodedFromItsFirstValueWithinTheLimit) {
  const std::string prefix = R"({"mode":"off","pad":")";
  const std::string suffix = R"("})";
  const std::string exact = prefix + std::string(1024 - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(exact.size(), 1024u);
  const std::string over = prefix + std::string(1025 - prefix.size() - suffix.size(), 'x') + suffix;
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"mode":"off"})", 200},
      {"other letter case and members", R"({"x":[1],"MODE":"off"})", 200},
      {"trailing text", R"({"mode":"off"} and then {"mode":"irvo"} or garbage)", 200},
      {"value then long tail", R"({"mode":"off"})" + std::string(5000, ' ') + "tail", 200},
      {"value filling the limit", exact, 200},
      {"value past the limit", over, 400},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(addr_, request("POST", "/mode", {bearer(), "Content-Type: application/json"}, c.body));
    ASSERT_TRUE(r) << c.name;
    if (c.status == 200) {
      expectStatusAnswer(*r, statusJSON(), c.name);
    } else {
      expectPlainError(*r, c.status, "json", c.name);
    }
  }
  EXPECT_EQ(world_->clears, 5);
}

TEST_F(APITest, FailedChangeAnswers409WithTheErrorText) {
  world_->clearFails = "netsh failed: access <denied>";
  auto r = roundTrip(addr_, request("POST", "/mode", {bearer()}, R"({"mode":"off"})"));
  ASSERT_TRUE(r);
  expectPlainError(*r, 409, "netsh failed: access <denied>", "clear fails");
}

TEST_F(APITest, KillSwitchFallbackIsSuccessAndTextsAreEscapedForHTML) {
  world_->applyTorFails = "proxy <refused> & blocked";
  auto r = roundTrip(addr_, request("POST", "/mode", {bearer()}, R"({"mode":"tor"})"));
  ASSERT_TRUE(r);
  expectStatusAnswer(*r, statusJSON(), "fallback");
  EXPECT_NE(r->body.find(R"("detail":"proxy \u003crefused\u003e \u0026 blocked")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("failClosed":true)"), std::string::npos) << r->body;
}

TEST_F(APITest, StatusWaitsForAModeChangeInProgress) {
  world_->holdClear = true;
  auto changer = Client::connect(addr_);
  ASSERT_TRUE(changer);
  ASSERT_TRUE(changer->send(request("POST", "/mode", {bearer()}, R"({"mode":"tor"})")));
  auto tor = changer->read();
  ASSERT_TRUE(tor);
  ASSERT_EQ(tor->status, 200);

  // Now leave tor: Clear holds the controller's lock until released.
  ASSERT_TRUE(changer->send(request("POST", "/mode", {bearer()}, R"({"mode":"off"})")));
  ASSERT_TRUE(world_->waitFor([&] { return world_->clearEntered; }));
  auto reader = Client::connect(addr_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->send(request("GET", "/status", {bearer()})));
  EXPECT_FALSE(reader->read(false, 300ms)) << "status answered during a mode change";

  world_->release();
  auto off = changer->read();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  auto status = reader->read();
  ASSERT_TRUE(status);
  expectStatusAnswer(*status, statusJSON(), "status after change");
  EXPECT_NE(status->body.find(R"("mode":"off")"), std::string::npos) << status->body;
}

TEST_F(APITest, ModeChangeIsCancelledWhenItsCallerGoesAway) {
  world_->holdClear = true;
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("POST", "/mode", {bearer()}, R"({"mode":"off"})")));
  ASSERT_TRUE(world_->waitFor([&] { return world_->clearEntered; }));
  c->close();
  ASSERT_TRUE(world_->waitFor([&] { return world_->clearCtxEnd.has_value(); }))
      << "the change's context did not end when its caller left";
  EXPECT_EQ(*world_->clearCtxEnd, "context canceled");
  // The server still answers others.
  auto r = roundTrip(addr_, request("GET", "/status", {bearer()}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(APITest, StoppingEndsChangesInProgressAndRefusesNewOnes) {
  // A change in progress when stopping begins: it is cancelled, and
  // StopChanges returns only once it has ended.
  world_->holdClear = true;
  auto busy = Client::connect(addr_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->send(request("POST", "/mode", {bearer()}, R"({"mode":"off"})")));
  ASSERT_TRUE(world_->waitFor([&] { return world_->clearEntered; }));
  auto stopping = std::async(std::launch::async, [this] { server_->StopChanges(); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  {
    std::lock_guard lk(world_->mu);
    ASSERT_TRUE(world_->clearCtxEnd.has_value()) << "StopChanges returned while a change still ran";
    EXPECT_EQ(*world_->clearCtxEnd, "context canceled");
  }
  auto ended = busy->read();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 409);

  // Changes that come later are refused before they touch anything;
  // status is still served.
  const int clearsBefore = world_->clears;
  for (const char* mode : {"tor", "off", "irvo"}) {
    auto r = roundTrip(addr_, request("POST", "/mode", {bearer()}, std::string(R"({"mode":")") + mode + "\"}"));
    ASSERT_TRUE(r) << mode;
    expectPlainError(*r, 409, localapi::Server::kStopping, mode);
  }
  EXPECT_EQ(world_->clears, clearsBefore);
  auto st = roundTrip(addr_, request("GET", "/status", {bearer()}));
  ASSERT_TRUE(st);
  expectStatusAnswer(*st, statusJSON(), "status while stopping");
  // The token check still comes first.
  auto anon = roundTrip(addr_, request("POST", "/mode", {}, R"({"mode":"tor"})"));
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
}

TEST_F(APITest, KeepAliveClientCanChangeModeAndReadStatus) {
  auto c = Client::connect(addr_);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(request("POST", "/mode", {bearer()}, R"({"mode":"tor"})")));
  auto changed = c->read();
  ASSERT_TRUE(changed);
  ASSERT_TRUE(c->send(request("GET", "/status", {bearer()})));
  auto status = c->read();
  ASSERT_TRUE(status);
  EXPECT_EQ(changed->body, status->body);
  EXPECT_NE(status->body.find(R"("mode":"tor")"), std::string::npos);
}

}  // namespace
