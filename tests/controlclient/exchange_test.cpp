// Real exchanges over loopback: what goes on the wire, how answers come
// back, the body cap, the time-out and the Context's end. Each case runs
// against every server the platform has.
#include <gtest/gtest.h>

#include <thread>

#include "controlclient/client.h"
#include "grant.h"
#include "server.h"
#include "support/env.h"

namespace controlclient {
namespace {

using testing::Answer;
using testing::Recorded;
using testing::TestServer;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

class Exchange : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
#ifndef _WIN32
    if (GetParam() == "python") {
      server_ = testing::startPythonServer(false);
      return;
    }
#endif
    server_ = testing::startInProcessServer();
  }

  // The headers a request may carry besides ours: what HTTP itself needs
  // and the library's defaults. Nothing that changes meaning (no Expect,
  // Cookie, Transfer-Encoding, Accept-Encoding or credentials).
  static void expectOnlyOurHeaders(const Recorded& r, const std::string& token, std::size_t bodyLen) {
    EXPECT_EQ(r.values("X-Irvo"), std::vector<std::string>{"1"});
    EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer " + token});
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{std::to_string(bodyLen)});
    EXPECT_EQ(r.values("Host").size(), 1u);
    for (const auto& [name, value] : r.headers) {
      std::string n = lower(name);
      bool known = n == "x-irvo" || n == "authorization" || n == "content-type" || n == "content-length" ||
                   n == "host" || n == "accept" || n == "connection" || n == "cache-control" || n == "user-agent";
      EXPECT_TRUE(known) << "unexpected header " << name << ": " << value;
      if (n == "user-agent" || n == "accept") {
        EXPECT_NE(value, "");
      }
    }
  }

  std::unique_ptr<TestServer> server_;
};

TEST_P(Exchange, ConnectSendsExactlyItsRequestAndReturnsTheGrant) {
  server_->answer(Answer{200, testing::kGrant});
  Client cl(server_->url() + "/", "tok-1");
  auto cfg = cl.Connect(base::Context::Background(), "iad-1");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(cfg->Address.toString(), "10.64.3.9/32");

  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/irvo/device/connect");
  EXPECT_EQ(reqs[0].body, R"({"serverId":"iad-1"})");
  expectOnlyOurHeaders(reqs[0], "tok-1", reqs[0].body.size());
}

TEST_P(Exchange, DisconnectWithoutTokenSendsAnEmptyBearer) {
  server_->answer(Answer{200, "whatever, not JSON"});
  Client cl(server_->url() + "/base/", "");
  auto r = cl.Disconnect(base::Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/base/api/irvo/device/disconnect");
  EXPECT_EQ(reqs[0].body, "{}");
  expectOnlyOurHeaders(reqs[0], "", 2);
}

TEST_P(Exchange, LoopbackNamesAndTheBaseQuery) {
  server_->answer(Answer{200, ""});
  // This machine is always reached directly, whatever proxy is named (a
  // closed loopback port here, so a proxied request would fail).
  testsupport::ScopedEnv p1("HTTP_PROXY", "http://127.0.0.1:9");
  testsupport::ScopedEnv p2("http_proxy", "http://127.0.0.1:9");
  testsupport::ScopedEnv p3("ALL_PROXY", "http://127.0.0.1:9");
  for (std::string host : {"127.0.0.1", "localhost"}) {
    Client cl(server_->url(host) + "/p?tenant=7", "t");
    auto r = cl.Disconnect(base::Context::Background());
    EXPECT_TRUE(r.has_value()) << host << ": " << r.error().text;
  }
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/p/api/irvo/device/disconnect?tenant=7");
}

TEST_P(Exchange, AnswersOtherThan200BecomeErrors) {
  struct Case {
    Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Answer{403, R"({"error":"Your plan does not include IRVO."})"}, "Your plan does not include IRVO."},
      {Answer{500, R"({"error":"private key vault offline"})"}, "control plane status 500"},
      {Answer{502, "<html><body>Bad Gateway</body></html>"}, "control plane status 502"},
      {Answer{404, ""}, "control plane status 404"},
      {Answer{201, testing::kGrant}, "control plane status 201"},
      {Answer{302, ""}, "control plane status 302"},
      {Answer{200, "{\"coverage\":"}, "device grant is not JSON"},
  };
  Client cl(server_->url(), "tok");
  for (const auto& c : cases) {
    server_->answer(c.answer);
    auto r = cl.Connect(base::Context::Background(), "iad-1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.want) << c.answer.status;
  }
}

TEST_P(Exchange, AnswerBodyIsCutAtOneMiB) {
  server_->answer(Answer{200, "", 2 << 20});
  Client cl(server_->url(), "tok");
  auto r = cl.Connect(base::Context::Background(), "iad-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "device grant is not JSON");

  auto http = httpclient::New(httpclient::Options{std::chrono::seconds(15)});
  auto req = cl.request("POST", kConnectPath, "{}");
  ASSERT_TRUE(req.has_value());
  for (std::size_t size : {std::size_t{2} << 20, std::size_t{1} << 20, std::size_t{1000}}) {
    server_->answer(Answer{200, "", size});
    auto resp = http->Do(base::Context::Background(), *req, kMaxAnswerBody);
    ASSERT_TRUE(resp.has_value()) << resp.error().text;
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string(std::min(size, kMaxAnswerBody), 'x'));
  }
}

TEST_P(Exchange, SlowServerHitsTheTimeOut) {
  server_->answer(Answer{200, testing::kGrant, 0, 20000});
  Client cl(server_->url(), "tok", httpclient::New(httpclient::Options{std::chrono::milliseconds(300)}));
  auto start = std::chrono::steady_clock::now();
  auto r = cl.Connect(base::Context::Background(), "iad-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Post \"" + server_->url() + "/api/irvo/device/connect\": timed out after 300ms");
  // Ended by the time-out, long before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_P(Exchange, TheContextEndsTheExchange) {
  server_->answer(Answer{200, testing::kGrant, 0, 20000});
  Client cl(server_->url(), "tok");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    server_->waitForRequests(1);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = cl.Connect(ctx, "iad-1");
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Post \"" + server_->url() + "/api/irvo/device/connect\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  auto [dctx, dcancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto d = cl.Disconnect(dctx);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text,
            "Post \"" + server_->url() + "/api/irvo/device/disconnect\": context deadline exceeded");

  // Already ended: nothing is sent.
  std::size_t before = server_->requests().size();
  auto e = cl.Disconnect(ctx);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_P(Exchange, TokenCannotAddHeaderLines) {
  Client cl(server_->url(), "tok\r\nX-Evil: 1");
  auto r = cl.Connect(base::Context::Background(), "iad-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Post \"" + server_->url() +
                                "/api/irvo/device/connect\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_P(Exchange, TransportFailureComesBackUnchanged) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    auto other = testing::startInProcessServer();
    url = other->url();
  }
  Client cl(url, "tok");
  auto r = cl.Disconnect(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Post \"" + url + "/api/irvo/device/disconnect\": ")) << r.error().text;
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Servers, Exchange, ::testing::Values("inprocess"));
#else
INSTANTIATE_TEST_SUITE_P(Servers, Exchange, ::testing::Values("inprocess", "python"));
#endif

}  // namespace
}  // namespace controlclient
