#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

struct Vector {
  std::vector<std::uint8_t> plain;
  std::string encoded;
};

TEST(Base64, KnownVectorsBothWays) {
  const std::vector<Vector> cases = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {{0xff, 0xfe, 0xfd}, "//79"},
      {{0xfb, 0xff}, "+/8="},
      {{0x00}, "AA=="},
      // 32-byte keys, the common case: 44 characters with one "=".
      {counting(0, 32), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
      {counting(0xe0, 32), "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(encodeBase64(c.plain.data(), c.plain.size()), c.encoded);
    auto d = decodeBase64(c.encoded);
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(*d, c.plain);
  }
}

TEST(Base64, EveryLengthRoundTrips) {
  auto data = counting(0x80, 70);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    SCOPED_TRACE(n);
    auto text = encodeBase64(data.data(), n);
    EXPECT_EQ(text.size() % 4, 0u);
    auto d = decodeBase64(text);
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(*d, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(n)));
  }
}

TEST(Base64, SkipsLineBreaksAnywhere) {
  const auto key = counting(0, 32);
  for (const char* text : {
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\r\n",
           "\r\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
           "AAECAwQFBgcICQoLDA0O\r\nDxAREhMUFRYXGBkaGxwdHh8=",
           "AAE\nCAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\r=",
           "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n\n\r",
       }) {
    SCOPED_TRACE(text);
    auto d = decodeBase64(text);
    ASSERT_TRUE(d.has_value()) << d.error().text;
    EXPECT_EQ(*d, key);
  }
  auto empty = decodeBase64("\r\n\r\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Base64, AcceptsNonZeroUnusedBits) {
  // "Hh9=" differs from "Hh8=" only in the two bits past the data.
  auto d = decodeBase64("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=");
  ASSERT_TRUE(d.has_value()) << d.error().text;
  EXPECT_EQ(*d, counting(0, 32));
  auto one = decodeBase64("Zh==");
  ASSERT_TRUE(one.has_value()) << one.error().text;
  EXPECT_EQ(*one, bytesOf("f"));
}

struct BadCase {
  std::string text;
  std::size_t offset;  // of the first bad character
};

TEST(Base64, RefusesWithOffset) {
  const std::vector<BadCase> cases = {
      // Padding missing or input cut short: reported at the end.
      {"Zg", 2},
      {"Zm8", 3},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", 43},
      {"Zg=", 3},
      {"A", 1},
      // Characters outside the alphabet.
      {"Zm9v YmFy", 4},
      {"Zm9v\tYmFy", 4},
      {"Zm9-", 3},
      {"Zm9_", 3},
      {"Zm9v.", 4},
      {std::string("Zm\0v", 4), 2},
      {"Zm9v\xC3\xA9", 4},
      // Misplaced padding, and data after it.
      {"=", 0},
      {"====", 0},
      {"Z===", 1},
      {"Zm9v=", 4},
      {"Zg=A", 3},
      {"Zg==Zg==", 4},
      {"Zm8=Zm8=", 4},
      {"Zg===", 4},
      {"Zg==\r\n=", 6},
      {"Zg==\r\nZ", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decodeBase64(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().text.find("offset " + std::to_string(c.offset) + ":"), std::string::npos)
        << d.error().text;
  }
}

}  // namespace
}  // namespace base
