// TLS: the server's certificate comes from a throwaway authority that only
// SSL_CERT_FILE or SSL_CERT_DIR can make trusted.
#include <gtest/gtest.h>

#include "controlclient/client.h"
#include "controlclient/server.h"
#include "support/env.h"

namespace controlclient {
namespace {

class TLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing::startPythonServer(true).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testing::PythonServer* server_;
};
testing::PythonServer* TLS::server_ = nullptr;

TEST_F(TLS, TrustedOnlyWhenTheEnvironmentNamesTheAuthority) {
  ASSERT_NE(server_, nullptr);
  server_->answer(testing::Answer{200, ""});
  const std::string dir = server_->folder();
  struct Case {
    std::optional<std::string> file, certDir;
    std::string host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {dir + "/ca.pem", std::nullopt, "127.0.0.1", true},
      {dir + "/ca.pem", std::nullopt, "localhost", true},
      {std::nullopt, dir + "/cadir", "127.0.0.1", true},
      {std::nullopt, std::nullopt, "127.0.0.1", false},
      {dir + "/other-ca.pem", std::nullopt, "127.0.0.1", false},
      {dir + "/other-ca.pem", std::nullopt, "localhost", false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("-") + " " + c.certDir.value_or("-") + " " + c.host);
    testsupport::ScopedEnv file("SSL_CERT_FILE", c.file);
    testsupport::ScopedEnv certDir("SSL_CERT_DIR", c.certDir);
    Client cl(server_->url(c.host), "tok");
    auto r = cl.Disconnect(base::Context::Background());
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      ++sent;
    } else {
      ASSERT_FALSE(r.has_value());
      const std::string prefix = "Post \"" + server_->url(c.host) + "/api/irvo/device/disconnect\": ";
      EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
      EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
    }
    // A refused server never sees the request.
    EXPECT_EQ(server_->requests().size(), sent);
  }
}

TEST_F(TLS, ConnectOverTLSReturnsTheServerError) {
  ASSERT_NE(server_, nullptr);
  testsupport::ScopedEnv file("SSL_CERT_FILE", server_->folder() + "/ca.pem");
  server_->answer(testing::Answer{403, R"({"error":"Session revoked"})"});
  Client cl(server_->url("localhost") + "/", "tok");
  auto r = cl.Connect(base::Context::Background(), "iad-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Session revoked");
  auto reqs = server_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().body, R"({"serverId":"iad-1"})");
  EXPECT_EQ(reqs.back().values("Authorization"), std::vector<std::string>{"Bearer tok"});
}

// Certificates that must be refused while the test authority is trusted:
// one for another name, one out of date, one from an unknown authority. A
// client that skipped the name check, the dates or the chain would pass a
// row. The good certificate shows that the server itself is sound.
TEST_F(TLS, CertificatesThatMustNotBeTrusted) {
  ASSERT_NE(server_, nullptr);
  server_->answer(testing::Answer{200, ""});
  struct Case {
    const char* cert;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"good", "localhost", true},
      {"good", "127.0.0.1", true},
      {"other-name", "localhost", false},
      {"other-name", "127.0.0.1", false},
      {"expired", "localhost", false},
      {"unknown-authority", "localhost", false},
  };
  testsupport::ScopedEnv file("SSL_CERT_FILE", server_->folder() + "/ca.pem");
  testsupport::ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " at " + c.host);
    const std::string url = server_->urlWith(c.cert, c.host);
    const std::size_t before = server_->requests().size();
    Client cl(url, "tok");
    auto r = cl.Disconnect(base::Context::Background());
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(server_->requests().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string prefix = "Post \"" + url + "/api/irvo/device/disconnect\": ";
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
    EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
    EXPECT_EQ(server_->requests().size(), before) << "a refused server saw the request";
  }
}

// Addresses given for the name stand in for its lookup (a name that no
// resolver knows), while the certificate is still checked against the name:
// the certificate for other.test passes, the one for localhost does not.
TEST_F(TLS, GivenAddressesStandInForTheLookupAndTheNameIsStillChecked) {
  ASSERT_NE(server_, nullptr);
  server_->answer(testing::Answer{200, ""});
  struct Case {
    const char* cert;
    std::vector<std::string> connectTo;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"other-name", {"127.0.0.1"}, nullptr},
      {"good", {"127.0.0.1"}, "certificate"},
      {"other-name", {}, "resolve"},
      {"other-name", {"other.test"}, "not an IP address to connect to: \"other.test\""},
  };
  testsupport::ScopedEnv file("SSL_CERT_FILE", server_->folder() + "/ca.pem");
  testsupport::ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + (c.connectTo.empty() ? "-" : c.connectTo[0]));
    const std::size_t before = server_->requests().size();
    Client cl(server_->urlWith(c.cert, "other.test"), "tok");
    cl.ConnectTo = [&](const base::Context&) { return c.connectTo; };
    auto r = cl.Disconnect(base::Context::Background());
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(server_->requests().size(), before + 1);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    EXPECT_EQ(server_->requests().size(), before);
  }
}

}  // namespace
}  // namespace controlclient
