// WinHTTP's TLS checks under Wine, against testserver.py on this machine.
// tls_wine_run.py starts the server, makes its authority the only one that
// Wine trusts, and runs only these cases with the listeners' ports in
// IRVO_TLS_PORTS ("good=N,other-name=N,expired=N,unknown-authority=N").
//
// What Wine cannot prove: its WinHTTP makes all three checks (its own
// trace shows 12038 for the name, 12037 for the date, 12045 for the
// authority) but hands the caller 12157, "secure channel error", for each.
// So under Wine the refusal is proven, not which of our texts a refusal
// gets on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "controlclient/client.h"
#include "support/env.h"

namespace controlclient {
namespace {

std::map<std::string, std::string> ports() {
  std::map<std::string, std::string> out;
  std::stringstream in(testsupport::getEnvValue("IRVO_TLS_PORTS").value_or(""));
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(WinHTTPTLS, CertificatesThatMustNotBeTrusted) {
  const auto port = ports();
  ASSERT_FALSE(port.empty()) << "run through tls_wine_run.py";

  struct Case {
    const char* cert;
    const char* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {"good", nullptr},
      {"other-name", "TLS failure: the certificate does not name the server"},
      {"expired", "TLS failure: the certificate has expired or is not yet valid"},
      {"unknown-authority", "TLS failure: the certificate authority is not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    ASSERT_TRUE(port.count(c.cert)) << "no port for " << c.cert;
    const std::string url = "https://localhost:" + port.at(c.cert);
    Client cl(url, "tok");
    auto r = cl.Disconnect(base::Context::Background());
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string prefix = "Post \"" + url + "/api/irvo/device/disconnect\": ";
    if (underWine()) {
      EXPECT_EQ(r.error().text, prefix + "WinHTTP error 12157: Windows error 12157");
    } else {
      EXPECT_EQ(r.error().text, prefix + c.want);
    }
  }
}

// Addresses given for a name that no resolver knows: WinHTTP reaches them
// through the client's own loopback proxy and still checks the certificate
// against the name.
TEST(WinHTTPTLS, GivenAddressesStandInForTheLookupAndTheNameIsStillChecked) {
  const auto port = ports();
  ASSERT_FALSE(port.empty()) << "run through tls_wine_run.py";
  struct Case {
    const char* cert;
    std::vector<std::string> connectTo;
    bool accepted;
  };
  const Case cases[] = {
      {"other-name", {"127.0.0.1"}, true},
      {"other-name", {"127.0.0.2", "127.0.0.1"}, true},  // nothing answers at the first
      {"good", {"127.0.0.1"}, false},                    // names localhost, not other.test
      {"other-name", {}, false},                         // other.test has no address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + std::to_string(c.connectTo.size()));
    ASSERT_TRUE(port.count(c.cert)) << "no port for " << c.cert;
    Client cl("https://other.test:" + port.at(c.cert), "tok");
    cl.ConnectTo = [&](const base::Context&) { return c.connectTo; };
    auto r = cl.Disconnect(base::Context::Background());
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? std::string("accepted") : r.error().text);
  }
}

}  // namespace
}  // namespace controlclient
