#include "base/platform.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace {

TEST(Platform, GetEnv) {
  testsupport::ScopedEnv set("IRVO_TEST_VALUE", " a b \xC3\xA9 ");
  EXPECT_EQ(base::getEnv("IRVO_TEST_VALUE"), " a b \xC3\xA9 ");
  testsupport::ScopedEnv unset("IRVO_TEST_VALUE", std::nullopt);
  EXPECT_EQ(base::getEnv("IRVO_TEST_VALUE"), "");
}

TEST(Platform, ReadFile) {
  std::string contents = std::string("line one\r\nline two\n") + std::string(20000, 'x') + '\0' + "tail";
  testsupport::TempFile f(contents);
  auto got = base::readFile(f.path());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, contents) << "bytes unchanged, no line-end conversion";
  auto missing = base::readFile(f.path() + ".missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find(f.path() + ".missing"), std::string::npos);
}

TEST(Platform, LookupUDPPort) {
  struct Case {
    const char* service;
    std::optional<long long> port;
  };
  const Case cases[] = {
      {"443", 443},      {"0", 0},         {"", 0},          {"+53", 53},          {"-1", -1},
      {"65535", 65535},  {"65536", 65536}, {"https", 443},   {"HTTPS", 443},       {"domain", 53},
      {"no-such-service-here", std::nullopt}, {"12a", std::nullopt}, {"+", std::nullopt},
      {"99999999999999999999", std::nullopt /* checked below */},
  };
  for (const auto& c : cases) {
    auto got = base::lookupUDPPort(c.service);
    if (std::string(c.service) == "99999999999999999999") {
      ASSERT_TRUE(got.has_value());
      EXPECT_GT(*got, 65535) << "huge numbers stay out of range";
      continue;
    }
    EXPECT_EQ(got, c.port) << c.service;
  }
}

}  // namespace
