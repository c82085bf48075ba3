// The parts of the control-plane client that need no network: URL rules,
// path joining, headers and bodies, error texts, and what reaches the HTTP
// client (a recording fake here).
#include "controlclient/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "grant.h"
#include "httpclient/proxy.h"
#include "httpclient/url.h"
#include "support/env.h"

namespace controlclient {
namespace {

const char kInvalid[] = "IRVO control URL is invalid";
const char kInsecure[] = "IRVO control URL must be https, or http on localhost";
const char kNoToken[] = "Moravel ID session token is missing";

struct URLCase {
  std::string base;
  std::string want;  // the request URL, or the error text
};

TEST(ControlRequest, URLRulesAndPathJoining) {
  const std::string api = "/api/irvo/device/connect";
  const std::vector<URLCase> cases = {
      {"https://control.example", "https://control.example" + api},
      {"https://control.example/", "https://control.example" + api},
      {"https://control.example///", "https://control.example" + api},
      {"https://control.example/base", "https://control.example/base" + api},
      {"https://control.example/base/", "https://control.example/base" + api},
      {"https://control.example/a//b", "https://control.example/a/b" + api},
      {"https://control.example/a/./b/../c", "https://control.example/a/c" + api},
      {"https://control.example/../..", "https://control.example" + api},
      {"https://control.example/base?tenant=7", "https://control.example/base" + api + "?tenant=7"},
      {"https://control.example/a%2Fb", "https://control.example/a%2Fb" + api},
      {"https://control.example/a b", "https://control.example/a%20b" + api},
      {"https://control.example#part", "https://control.example" + api},
      {"https://someone:secret@control.example", "https://control.example" + api},
      {"HTTPS://control.example:8443", "https://control.example:8443" + api},
      {"https://[2001:db8::1]:8443/v1", "https://[2001:db8::1]:8443/v1" + api},
      {"http://localhost", "http://localhost" + api},
      {"http://localhost:8080/", "http://localhost:8080" + api},
      {"http://127.0.0.1", "http://127.0.0.1" + api},
      {"HTTP://127.0.0.1:9/x", "http://127.0.0.1:9/x" + api},
      // Plain http only on the two loopback names, exactly as written.
      {"http://[::1]:8080", kInsecure},
      {"http://10.0.0.1", kInsecure},
      {"http://127.0.0.2", kInsecure},
      {"http://LOCALHOST", kInsecure},
      {"http://Localhost:80", kInsecure},
      {"http://localhost.example.com", kInsecure},
      {"http://localhost.:8080", kInsecure},
      {"http://127.0.0.1@control.example", kInsecure},
      {"http://127.0.0.1:80@control.example", kInsecure},
      {"http://control.example#@127.0.0.1", kInsecure},
      {"http://control.example?@127.0.0.1", kInsecure},
      {"http://%6Cocalhost", kInsecure},
      {"http://control.example", kInsecure},
      {"ftp://localhost", kInsecure},
      {"ws://127.0.0.1", kInsecure},
      // Not a URL with a scheme and a host.
      {"control.example", kInvalid},
      {"control.example/api", kInvalid},
      {"localhost:8080", kInvalid},
      {"127.0.0.1:8080", kInvalid},
      {"", kInvalid},
      {"/", kInvalid},
      {"https://", kInvalid},
      {"https:///path", kInvalid},
      {"file:///etc/passwd", kInvalid},
      {"://control.example", kInvalid},
      {"https://control example", kInvalid},
      {"https://control.example:https", kInvalid},
      {"https://[::1", kInvalid},
      {"https://control.example/%zz", kInvalid},
      {"https://control.example/\n", kInvalid},
      {"http://control.example\\@127.0.0.1", kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    Client cl(c.base, "tok");
    auto req = cl.request("POST", api, "{}");
    if (c.want.starts_with("http")) {
      ASSERT_TRUE(req.has_value()) << req.error().text;
      EXPECT_EQ(req->url, c.want);
    } else {
      ASSERT_FALSE(req.has_value()) << req->url;
      EXPECT_EQ(req.error().text, c.want);
    }
  }
}

TEST(ControlRequest, JoinPathKeepsTheLastSlashAndStaysUnderTheRoot) {
  struct Case {
    std::string base, path, want;
  };
  const std::vector<Case> cases = {
      {"", "/x", "/x"},
      {"", "", "/"},
      {"/a", "x/", "/a/x/"},
      {"/a/", "../../../x", "/x"},
      {"a", "b", "/a/b"},
      {"/%41", "./y", "/%41/y"},
      {"/ü", "x", "/%C3%BC/x"},
      {"/100%", "x", "/100%25/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpclient::joinPath(c.base, c.path), c.want) << c.base << " + " << c.path;
  }
}

TEST(ControlRequest, CommonHeadersCarryTheTokenAsStored) {
  for (std::string token : {"tok-123", " spaced token ", ""}) {
    Client cl("https://control.example", token);
    auto req = cl.request("POST", kDisconnectPath, "{}");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->body, "{}");
    ASSERT_EQ(req->headers.size(), 2u);
    EXPECT_EQ(req->headers[0].name, "X-Irvo");
    EXPECT_EQ(req->headers[0].value, "1");
    EXPECT_EQ(req->headers[1].name, "Authorization");
    EXPECT_EQ(req->headers[1].value, "Bearer " + token);
  }
}

TEST(ControlRequest, ConnectBodyIsCompactJSON) {
  EXPECT_EQ(connectBody("iad-1"), R"({"serverId":"iad-1"})");
  EXPECT_EQ(connectBody(""), R"({"serverId":""})");
  EXPECT_EQ(connectBody("a\"b\\c<d>"), R"({"serverId":"a\"b\\c\u003cd\u003e"})");
}

TEST(PublicError, ServerTextOnlyWhenUsableAndNotPrivate) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"error":"Your subscription has ended."})", 403, "Your subscription has ended."},
      {R"({"ERROR":"Session Expired","code":7})", 401, "Session Expired"},
      {R"( {"error":"with blanks around"} )", 400, "with blanks around"},
      {R"({"error":"Private key store is down"})", 500, "control plane status 500"},
      {R"({"error":"no PRIVATE data"})", 500, "control plane status 500"},
      {"{\"error\":\"PR\xC4\xB0VATE\"}", 500, "control plane status 500"},
      {R"({"error":"privacy matters"})", 409, "privacy matters"},
      {R"({"error":""})", 400, "control plane status 400"},
      {R"({"error":null})", 400, "control plane status 400"},
      {R"({"error":42})", 400, "control plane status 400"},
      {R"({"message":"no error member"})", 422, "control plane status 422"},
      {R"(["error"])", 400, "control plane status 400"},
      {R"("error")", 400, "control plane status 400"},
      {R"({"error":"x"} trailing)", 400, "control plane status 400"},
      {"<html><body>Bad Gateway</body></html>", 502, "control plane status 502"},
      {"", 404, "control plane status 404"},
      {"", 201, "control plane status 201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicError(c.body, c.status), c.want) << c.body;
  }
}

// Records what reaches the HTTP client and answers as told.
struct FakeHTTP : httpclient::Client {
  base::Result<httpclient::Response> next = httpclient::Response{200, ""};
  std::vector<httpclient::Request> sent;
  std::vector<std::size_t> limits;

  base::Result<httpclient::Response> Do(const base::Context&, const httpclient::Request& req,
                                        std::size_t maxBody) override {
    sent.push_back(req);
    limits.push_back(maxBody);
    return next;
  }
};

std::string header(const httpclient::Request& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

TEST(ControlClient, ConnectHandsTheFullRequestToTheHTTPClient) {
  auto http = std::make_shared<FakeHTTP>();
  http->next = httpclient::Response{200, testing::kGrant};
  Client cl("https://control.example/v2/", "tok", http);
  auto cfg = cl.Connect(base::Context::Background(), "iad-1");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text;
  EXPECT_EQ(cfg->Address.toString(), "10.64.3.9/32");
  ASSERT_EQ(http->sent.size(), 1u);
  const auto& r = http->sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://control.example/v2/api/irvo/device/connect");
  EXPECT_EQ(r.body, R"({"serverId":"iad-1"})");
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(header(r, "X-Irvo"), "1");
  EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  EXPECT_EQ(http->limits[0], std::size_t{1} << 20);
}

TEST(ControlClient, DisconnectSendsEvenWithoutAToken) {
  auto http = std::make_shared<FakeHTTP>();
  http->next = httpclient::Response{200, "not JSON at all"};
  Client cl("http://localhost:8080", "", http);
  ASSERT_TRUE(cl.Disconnect(base::Context::Background()).has_value());
  ASSERT_EQ(http->sent.size(), 1u);
  const auto& r = http->sent[0];
  EXPECT_EQ(r.url, "http://localhost:8080/api/irvo/device/disconnect");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(header(r, "Authorization"), "Bearer ");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
}

TEST(ControlClient, RefusalsBeforeSendingSendNothing) {
  struct Case {
    std::string base, token;
    bool disconnect;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://control.example", "", false, kNoToken},
      {"https://control.example", " \t\n\xE3\x80\x80", false, kNoToken},
      {"http://10.0.0.1", "tok", false, kInsecure},
      {"http://10.0.0.1", "tok", true, kInsecure},
      {"control.example", "tok", false, kInvalid},
      {"control.example", "", true, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " / " + c.token);
    auto http = std::make_shared<FakeHTTP>();
    Client cl(c.base, c.token, http);
    std::string got;
    if (c.disconnect) {
      auto r = cl.Disconnect(base::Context::Background());
      ASSERT_FALSE(r.has_value());
      got = r.error().text;
    } else {
      auto r = cl.Connect(base::Context::Background(), "iad-1");
      ASSERT_FALSE(r.has_value());
      got = r.error().text;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(http->sent.empty());
  }
}

TEST(ControlClient, AnswersMapToResults) {
  struct Case {
    std::string name;
    bool disconnect;
    base::Result<httpclient::Response> answer;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"connect 403 with a reason", false, httpclient::Response{403, R"({"error":"Device limit reached"})"},
       "Device limit reached"},
      {"connect 500 private", false, httpclient::Response{500, R"({"error":"Private detail"})"},
       "control plane status 500"},
      {"connect 502 html", false, httpclient::Response{502, "<html>oops</html>"}, "control plane status 502"},
      {"connect 201 grant", false, httpclient::Response{201, testing::kGrant}, "control plane status 201"},
      {"connect 204 empty", false, httpclient::Response{204, ""}, "control plane status 204"},
      {"connect 200 not a grant", false, httpclient::Response{200, "nope"}, "device grant is not JSON"},
      {"connect transport failure", false, base::fail("Post \"https://x\": connection refused"),
       "Post \"https://x\": connection refused"},
      {"disconnect 200 any body", true, httpclient::Response{200, "<html>"}, ""},
      {"disconnect 401 reason", true, httpclient::Response{401, R"({"Error":"Session expired"})"},
       "Session expired"},
      {"disconnect 301", true, httpclient::Response{301, ""}, "control plane status 301"},
      {"disconnect transport failure", true, base::fail("Post \"https://x\": context canceled"),
       "Post \"https://x\": context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = std::make_shared<FakeHTTP>();
    http->next = c.answer;
    Client cl("https://control.example", "tok", http);
    std::optional<std::string> err;
    if (c.disconnect) {
      auto r = cl.Disconnect(base::Context::Background());
      if (!r) err = r.error().text;
    } else {
      auto r = cl.Connect(base::Context::Background(), "iad-1");
      if (!r) err = r.error().text;
    }
    if (c.want.empty()) {
      EXPECT_FALSE(err.has_value()) << *err;
    } else {
      EXPECT_EQ(err.value_or("<success>"), c.want);
    }
  }
}

TEST(ControlClient, UsesTheGivenHTTPClientOrAFreshOne) {
  auto http = std::make_shared<FakeHTTP>();
  EXPECT_EQ(Client("https://x", "t", http).client(), http);
  Client bare("https://x", "t");
  auto a = bare.client();
  auto b = bare.client();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
}

TEST(DefaultControlURL, VariableTrimmedElseBuiltin) {
  {
    testsupport::ScopedEnv env("IRVO_CONTROL_URL", " https://staging.example/ \t");
    EXPECT_EQ(DefaultControlURL(), "https://staging.example/");
  }
  {
    testsupport::ScopedEnv env("IRVO_CONTROL_URL", "  ");
    EXPECT_EQ(DefaultControlURL(), kBuiltinControlURL);
  }
  testsupport::ScopedEnv env("IRVO_CONTROL_URL", std::nullopt);
  EXPECT_EQ(DefaultControlURL(), kBuiltinControlURL);
}

TEST(HTTPHeaders, NothingACallerPassesCanAddRequestLines) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Authorization", "Bearer abc.def-ghi_~+/=", true},
      {"Authorization", "Bearer ", true},
      {"Authorization", "Bearer a\tb", true},
      {"Authorization", "Bearer a\r\nX-Evil: 1", false},
      {"Authorization", "Bearer a\nb", false},
      {"Authorization", std::string("Bearer a\0b", 10), false},
      {"Authorization", "Bearer \x7f", false},
      {"X Irvo", "1", false},
      {"X-Irvo:", "1", false},
      {"", "1", false},
  };
  for (const auto& c : cases) {
    auto r = httpclient::checkHeaders({{c.name, c.value}});
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << c.value;
  }
}

TEST(HTTPProxy, OnlyTheEnvironmentChoosesAProxy) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;  // "" direct, "!" error, else host:port
  };
  const std::vector<Case> cases = {
      {{}, "https://control.example", ""},
      {{{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "https://control.example", "proxy.lan:3128"},
      {{{"https_proxy", "proxy.lan:8080"}}, "https://control.example", "proxy.lan:8080"},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}, "https://control.example", "upper:1"},
      {{{"HTTPS_PROXY", "http://proxy.lan"}}, "https://control.example", "proxy.lan:80"},
      {{{"HTTP_PROXY", "http://proxy.lan:3128"}}, "https://control.example", ""},
      {{{"HTTP_PROXY", "http://proxy.lan:3128"}}, "http://127.0.0.1:9", ""},
      {{{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "https://localhost", ""},
      {{{"HTTPS_PROXY", "http://proxy.lan:3128"}}, "https://[::1]:8443", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://control.example", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.org, example"}}, "https://control.example", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "control.example"}}, "https://control.example", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".control.example"}}, "https://control.example", "p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example"}}, "https://control.example", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "ample"}}, "https://control.example", "p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "Control.Example:443"}}, "https://control.example", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "control.example:8443"}}, "https://control.example", "p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.1.2.3", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, "https://10.1.2.3:8443", ""},
      {{{"HTTPS_PROXY", "socks5://p:1"}}, "https://control.example", "!"},
      {{{"HTTPS_PROXY", "https://p:1"}}, "https://control.example", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = httpclient::parseURL(c.url);
    ASSERT_TRUE(u.has_value());
    auto env = [&](const std::string& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = httpclient::proxyFor(*u, env);
    if (c.want == "!") {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->value_or(""), c.want);
    }
  }
}

}  // namespace
}  // namespace controlclient
