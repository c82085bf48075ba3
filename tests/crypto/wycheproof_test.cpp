// The Wycheproof vectors for the crypto module's primitives:
// X25519, ChaCha20-Poly1305 (on every ChaCha20 engine this CPU runs) and
// XChaCha20-Poly1305. The vector files are copied unchanged into vectors/.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "crypto/aead.h"
#include "crypto/x25519.h"
#include "support/hex.h"

namespace crypto {
namespace {

using testsupport::hex;
using testsupport::unhex;
using Engine = chacha20poly1305::Engine;

base::json::Value loadVectors(const std::string& name) {
  const std::string path = std::string(IRVO_WYCHEPROOF_DIR) + "/" + name;
  std::ifstream f(path, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  auto v = base::json::parseExactlyOne(text.str());
  if (!v || !f) {
    ADD_FAILURE() << "cannot read " << path;
    return base::json::Value::object();
  }
  return *v;
}

// Calls fn(group, test) for every test and returns how many there were.
template <class Fn>
int forEachTest(const base::json::Value& file, Fn fn) {
  int n = 0;
  for (const auto& group : file.value("testGroups", base::json::Value::array())) {
    for (const auto& test : group.at("tests")) {
      fn(group, test);
      ++n;
    }
  }
  return n;
}

std::vector<std::uint8_t> field(const base::json::Value& test, const char* name) {
  return unhex(test.at(name).get<std::string>());
}

std::string label(const base::json::Value& test) {
  return "tcId " + std::to_string(test.at("tcId").get<int>()) + " (" + test.at("comment").get<std::string>() + ")";
}

TEST(Wycheproof, X25519) {
  const auto file = loadVectors("x25519_test.json");
  const int n = forEachTest(file, [](const base::json::Value&, const base::json::Value& t) {
    const auto priv = field(t, "private"), pub = field(t, "public"), want = field(t, "shared");
    ASSERT_EQ(priv.size(), 32u);
    ASSERT_EQ(pub.size(), 32u);
    Key k(std::span<const std::uint8_t, 32>(priv.data(), 32));
    PublicKey p;
    std::copy(pub.begin(), pub.end(), p.begin());
    Key shared;
    const bool ok = x25519::sharedSecret(shared, k, p);
    // "Acceptable" cases (twist points, non-canonical or low-order public
    // keys) still have one right answer under the X25519 function; an
    // all-zero answer is the one we refuse.
    if (isAllZero(want)) {
      EXPECT_FALSE(ok) << label(t);
      EXPECT_TRUE(shared.isZero()) << label(t);
    } else {
      EXPECT_TRUE(ok) << label(t);
      EXPECT_EQ(hex(shared.span()), hex(want)) << label(t);
    }
  });
  EXPECT_EQ(n, file.value("numberOfTests", -1));
}

// Runs one AEAD vector file through seal and open (apart and in place).
// Vectors whose nonce size the interface cannot express must all be
// invalid ones; `nonceSize` is the size it takes.
template <std::size_t NonceSize, class Seal, class Open>
void runAead(const base::json::Value& file, Seal seal, Open open, const std::string& what) {
  int ran = 0;
  const int n = forEachTest(file, [&](const base::json::Value&, const base::json::Value& t) {
    const auto key = field(t, "key"), iv = field(t, "iv"), ad = field(t, "aad"), msg = field(t, "msg");
    auto sealed = field(t, "ct");
    const auto tag = field(t, "tag");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    const bool valid = t.at("result") == "valid";
    if (iv.size() != NonceSize || tag.size() != kTagSize) {
      EXPECT_FALSE(valid) << what << " " << label(t);
      return;
    }
    ++ran;
    std::array<std::uint8_t, kKeySize> k;
    std::copy(key.begin(), key.end(), k.begin());
    std::array<std::uint8_t, NonceSize> nonce;
    std::copy(iv.begin(), iv.end(), nonce.begin());

    std::vector<std::uint8_t> out(msg.size(), 0xee);
    const bool opened = open(k, nonce, sealed, ad, out);
    EXPECT_EQ(opened, valid) << what << " " << label(t);
    if (valid) {
      EXPECT_EQ(hex(out), hex(msg)) << what << " " << label(t);
      std::vector<std::uint8_t> again(msg.size() + kTagSize);
      ASSERT_TRUE(seal(k, nonce, msg, ad, again)) << what << " " << label(t);
      EXPECT_EQ(hex(again), hex(sealed)) << what << " " << label(t);
      // In place: the plaintext sealed where it lies, then opened there.
      std::vector<std::uint8_t> buf = msg;
      buf.resize(msg.size() + kTagSize);
      ASSERT_TRUE(seal(k, nonce, std::span(buf).first(msg.size()), ad, buf));
      EXPECT_EQ(hex(buf), hex(sealed)) << what << " " << label(t);
      ASSERT_TRUE(open(k, nonce, buf, ad, std::span(buf).first(msg.size())));
      EXPECT_EQ(hex(std::span(buf).first(msg.size())), hex(msg)) << what << " " << label(t);
    } else {
      EXPECT_TRUE(isAllZero(out)) << what << " " << label(t);
    }
  });
  EXPECT_EQ(n, file.value("numberOfTests", -1)) << what;
  EXPECT_GT(ran, n / 2) << what;
}

// Every engine this CPU runs; which ones that was is recorded with the
// result (an engine the CPU lacks cannot be checked here).
TEST(Wycheproof, ChaCha20Poly1305OnEveryEngine) {
  const auto file = loadVectors("chacha20_poly1305_test.json");
  std::string ran;
  for (Engine e : chacha20poly1305::kAllEngines) {
    if (!chacha20poly1305::engineAvailable(e)) continue;
    ran += std::string(ran.empty() ? "" : " ") + chacha20poly1305::engineName(e);
    Aead a(e);
    auto seal = [&](auto& key, auto& nonce, Bytes pt, Bytes ad, std::span<std::uint8_t> out) {
      return a.setKey(key) && a.seal(std::span<const std::uint8_t, kNonceSize>(nonce), pt, ad, out);
    };
    auto open = [&](auto& key, auto& nonce, Bytes ct, Bytes ad, std::span<std::uint8_t> out) {
      return a.setKey(key) && a.open(std::span<const std::uint8_t, kNonceSize>(nonce), ct, ad, out);
    };
    runAead<kNonceSize>(file, seal, open, chacha20poly1305::engineName(e));
  }
  RecordProperty("engines", ran);
  std::cout << "engines checked: " << ran << "\n";
}

TEST(Wycheproof, XChaCha20Poly1305) {
  const auto file = loadVectors("xchacha20_poly1305_test.json");
  auto seal = [](auto& key, auto& nonce, Bytes pt, Bytes ad, std::span<std::uint8_t> out) {
    return xseal(key, nonce, pt, ad, out);
  };
  auto open = [](auto& key, auto& nonce, Bytes ct, Bytes ad, std::span<std::uint8_t> out) {
    return xopen(key, nonce, ct, ad, out);
  };
  runAead<kXNonceSize>(file, seal, open, "xchacha");
}

}  // namespace
}  // namespace crypto
