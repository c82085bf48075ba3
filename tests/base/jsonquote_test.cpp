#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace {

using base::json::appendQuoted;
using base::json::quote;

TEST(JSONQuote, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"/", R"("/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1a\x1f", 4), R"("\u0000\u0001\u001a\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {" \x7f~", "\" \x7f~\""},
      {"<script>a && b</script>", R"("\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e")"},
      // Valid UTF-8 stays as it is, U+FFFD written as such included.
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
      // The two line separators JavaScript treats as line ends; neighbours stay.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // Invalid bytes: one replacement for each byte that starts no valid sequence.
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"a\xbf" "b", R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong "/"
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},     // overlong, three bytes
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // surrogate D800
      {"\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},     // surrogate DFFF
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},               // cut short at the end
      {"\xe2\x82" "a", R"("\ufffd\ufffda")"},          // cut short before ASCII
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82\xe2\x82\xac", "\"\\ufffd\\ufffd\xe2\x82\xac\""},  // resyncs on the next lead
      {"\xc3<\xc3", R"("\ufffd\u003c\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(JSONQuote, AppendsToWhatIsThere) {
  std::string out = "{\"k\":";
  appendQuoted(out, "v<");
  out.push_back('}');
  EXPECT_EQ(out, R"({"k":"v\u003c"})");
}

// A view cut inside a sequence ends there, whatever the buffer holds next.
TEST(JSONQuote, ViewEndsASequence) {
  const std::string buffer = "a\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(quote(std::string_view(buffer).substr(0, 3)), R"("a\ufffd\ufffd")");
  EXPECT_EQ(quote(std::string_view(buffer).substr(4, 3)), R"("\ufffd\ufffd\ufffd")");
  EXPECT_EQ(quote(std::string_view(buffer).substr(4, 4)), "\"\xf0\x9f\x98\x80\"");
}

// Every byte string is turned into a JSON string a strict parser accepts,
// holding no raw byte a script context could misread; valid UTF-8 comes back
// unchanged when decoded.
TEST(JSONQuote, AnyBytesGiveValidJSON) {
  auto check = [](const std::string& in) {
    const std::string q = quote(in);
    for (char ch : q) {
      const auto b = static_cast<std::uint8_t>(ch);
      if (b < 0x20 || ch == '<' || ch == '>' || ch == '&') {
        ADD_FAILURE() << "raw byte " << int(b) << " in " << testing::PrintToString(q);
        return false;
      }
    }
    if (q.find("\xe2\x80\xa8") != std::string::npos || q.find("\xe2\x80\xa9") != std::string::npos) {
      ADD_FAILURE() << "raw line separator in " << testing::PrintToString(q);
      return false;
    }
    nlohmann::json v;
    try {
      v = nlohmann::json::parse(q);
    } catch (const nlohmann::json::exception& e) {
      ADD_FAILURE() << e.what() << " for " << testing::PrintToString(in);
      return false;
    }
    if (!v.is_string()) {
      ADD_FAILURE() << "not a string: " << testing::PrintToString(q);
      return false;
    }
    if (q.find("\\ufffd") == std::string::npos && v.get<std::string>() != in) {
      ADD_FAILURE() << "changed: " << testing::PrintToString(in);
      return false;
    }
    return true;
  };

  // All strings of one and two bytes.
  for (int a = 0; a < 256; ++a) {
    if (!check(std::string(1, static_cast<char>(a)))) return;
    for (int b = 0; b < 256; ++b) {
      if (!check(std::string{static_cast<char>(a), static_cast<char>(b)})) return;
    }
  }
  // Random longer strings biased towards the bytes that matter to UTF-8.
  std::mt19937 rng(20270131);
  const std::uint8_t interesting[] = {0x00, 0x1f, 0x22, 0x26, 0x3c, 0x5c, 0x7f, 0x80, 0x8f, 0x90,
                                      0x9f, 0xa0, 0xa8, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe2, 0xed,
                                      0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& ch : s) {
      ch = static_cast<char>(rng() % 2 ? interesting[rng() % sizeof interesting] : rng() % 256);
    }
    if (!check(s)) return;
  }
}

}  // namespace
