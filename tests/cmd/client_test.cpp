#include "client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "httpclient/client.h"
#include "service.h"
#include "support/env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

// Records the one request and answers as told.
class FakeHTTP : public httpclient::Client {
 public:
  base::Result<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req,
                                        std::size_t maxBody) override {
    calls++;
    last = req;
    lastMaxBody = maxBody;
    lastCtxDone = ctx.done();
    if (failWith) return base::fail(*failWith);
    return answer;
  }
  int calls = 0;
  httpclient::Request last;
  std::size_t lastMaxBody = 0;
  bool lastCtxDone = true;
  std::optional<std::string> failWith;
  httpclient::Response answer{200, "{\"mode\":\"off\"}\n"};
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("irvo-cl-" + std::to_string(rd()));
    fs::create_directories(root_);
    env_.emplace(kConfigVar, root_.string());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void writeFile(const std::string& contents) {
    fs::path p = cmd::runtimePath();
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
  }
  struct Out {
    int code;
    std::string out, err;
  };
  Out run(const std::string& command, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = cmd::client(command, args, out, err, http_);
    return {code, out.str(), err.str()};
  }
#ifdef _WIN32
  static constexpr const char* kConfigVar = "AppData";
#else
  static constexpr const char* kConfigVar = "XDG_CONFIG_HOME";
#endif
  fs::path root_;
  std::optional<ScopedEnv> env_;
  FakeHTTP http_;
};

const std::string kGood = R"({"token":"tok123","url":"http://127.0.0.1:5555"})";

TEST_F(Client, StatusSendsGetWithBearerToken) {
  writeFile(kGood);
  http_.answer = {200, "{\"mode\":\"tor\"}\n"};
  auto r = run("status", {"ignored", "args"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"mode\":\"tor\"}\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(http_.calls, 1);
  EXPECT_EQ(http_.last.method, "GET");
  EXPECT_EQ(http_.last.url, "http://127.0.0.1:5555/status");
  EXPECT_EQ(http_.last.body, "");
  ASSERT_EQ(http_.last.headers.size(), 1u);
  EXPECT_EQ(http_.last.headers[0].name, "Authorization");
  EXPECT_EQ(http_.last.headers[0].value, "Bearer tok123");
  EXPECT_FALSE(http_.lastCtxDone);
}

TEST_F(Client, ModeSendsTheBodyAsText) {
  writeFile(kGood);
  for (std::string mode : {"irvo", "tor", "off"}) {
    auto r = run("mode", {mode});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(http_.last.method, "POST");
    EXPECT_EQ(http_.last.url, "http://127.0.0.1:5555/mode");
    EXPECT_EQ(http_.last.body, "{\"mode\":\"" + mode + "\"}");
  }
}

TEST_F(Client, AnswerStatusDecidesTheExitCode) {
  writeFile(kGood);
  struct Case {
    int status;
    int code;
  };
  for (auto c : {Case{200, 0}, Case{299, 0}, Case{300, 1}, Case{401, 1}, Case{409, 1}}) {
    http_.answer = {c.status, "body\n"};
    auto r = run("status", {});
    EXPECT_EQ(r.code, c.code) << c.status;
    EXPECT_EQ(r.out, "body\n") << "the body is printed whatever the status";
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Client, FailuresAndTheirMessages) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no runtime file
    std::string command;
    std::vector<std::string> args;
    bool sendFails;
    int code;
    std::string err;
    bool sent;
  };
  const std::string notRunning = "IRVO Desktop daemon is not running\n";
  const std::string invalid = "runtime file is invalid\n";
  const std::string usage = "usage: irvo-desktop mode irvo|tor|off\n";
  const Case cases[] = {
      {"no file, status", std::nullopt, "status", {}, false, 1, notRunning, false},
      {"no file, mode off", std::nullopt, "mode", {"off"}, false, 1, notRunning, false},
      {"no file comes before usage", std::nullopt, "mode", {"bogus"}, false, 1, notRunning, false},
      {"not JSON", "{nope", "status", {}, false, 1, invalid, false},
      {"array", "[1]", "status", {}, false, 1, invalid, false},
      {"number", "7", "mode", {"off"}, false, 1, invalid, false},
      {"url not text", R"({"token":"t","url":5})", "status", {}, false, 1, invalid, false},
      {"token not text", R"({"token":true,"url":"http://127.0.0.1:1"})", "status", {}, false, 1, invalid, false},
      {"invalid file comes before usage", "[", "mode", {"IRVO"}, false, 1, invalid, false},
      {"upper-case mode", kGood, "mode", {"IRVO"}, false, 2, usage, false},
      {"no mode", kGood, "mode", {}, false, 2, usage, false},
      {"two modes", kGood, "mode", {"tor", "off"}, false, 2, usage, false},
      {"nothing listening", kGood, "status", {}, true, 1, notRunning, true},
      {"bad URL", R"({"token":"t","url":"http://[::1"})", "status", {}, false, 1, "", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "calvestra");
    if (c.file) writeFile(*c.file);
    http_.calls = 0;
    http_.failWith = c.sendFails ? std::optional<std::string>("connection refused") : std::nullopt;
    auto r = run(c.command, c.args);
    EXPECT_EQ(r.code, c.code) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    } else {
      EXPECT_FALSE(r.err.empty()) << c.name << ": the build error is reported";
    }
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(http_.calls, c.sent ? 1 : 0) << c.name;
  }
}

TEST_F(Client, KeysInAnyCaseAndExtraMembers) {
  writeFile(R"({"URL":"http://127.0.0.1:7","Token":"abc","other":[1,2]})");
  auto r = run("status", {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(http_.last.url, "http://127.0.0.1:7/status");
  EXPECT_EQ(http_.last.headers.at(0).value, "Bearer abc");
}

}  // namespace
