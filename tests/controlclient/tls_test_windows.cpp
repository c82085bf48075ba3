// WinHTTP's TLS checks under Wine, against testserver.py on this machine.
// tls_wine_run.py starts the server and runs only these cases, with the
// test authority's file in IRVO_TLS_CA and the listeners' ports in
// IRVO_TLS_PORTS ("good=N,other-name=N,expired=N,unknown-authority=N").
// The authority is added to the user's root store for the test and taken
// out again.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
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

// The test authority in the current user's root store for one test.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::string& pemPath) {
    std::ifstream f(pemPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string pem = ss.str();
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr)) {
      return;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr)) {
      return;
    }
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store_) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                     &cert_);
  }
  ~TrustedAuthority() {
    if (cert_) CertDeleteCertificateFromStore(cert_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }
  TrustedAuthority(const TrustedAuthority&) = delete;
  TrustedAuthority& operator=(const TrustedAuthority&) = delete;
  bool ok() const { return cert_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

TEST(WinHTTPTLS, CertificatesThatMustNotBeTrusted) {
  const auto ca = testsupport::getEnvValue("IRVO_TLS_CA");
  ASSERT_TRUE(ca.has_value()) << "run through tls_wine_run.py";
  const auto port = ports();
  TrustedAuthority trusted(*ca);
  ASSERT_TRUE(trusted.ok()) << "cannot add the test authority to the root store";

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
    EXPECT_EQ(r.error().text, "Post \"" + url + "/api/irvo/device/disconnect\": " + c.want);
  }
}

}  // namespace
}  // namespace controlclient
