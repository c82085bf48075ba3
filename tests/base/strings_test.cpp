#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct TrimCase {
  std::string in;
  std::string out;
};

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"abc", "abc"},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r abc \r\n\f\v\t", "abc"},
      {" a b ", "a b"},
      {" \t\r\n", ""},
      {"\xC2\x85" "abc" "\xC2\x85", "abc"},                 // U+0085
      {"\xC2\xA0" "abc" "\xC2\xA0", "abc"},                 // U+00A0
      {"\xE1\x9A\x80" "abc", "abc"},                        // U+1680
      {"\xE2\x80\x80" "abc" "\xE2\x80\x8A", "abc"},         // U+2000, U+200A
      {"\xE2\x80\x85" "abc" "\xE2\x80\x89", "abc"},         // inside U+2000..U+200A
      {"\xE2\x80\xA8" "abc" "\xE2\x80\xA9", "abc"},         // U+2028, U+2029
      {"\xE2\x80\xAF" "abc" "\xE2\x81\x9F", "abc"},         // U+202F, U+205F
      {"\xE3\x80\x80" "abc" "\xE3\x80\x80", "abc"},         // U+3000
      {" \xC2\xA0\xE3\x80\x80\t" "abc" "\n\xE2\x80\xA8 ", "abc"},
      {"\xE3\x80\x80", ""},
      {"a" "\xE2\x80\x80" "b", "a" "\xE2\x80\x80" "b"},    // inner spaces stay
      // Not spaces: neighbours of the ranges and other characters.
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},         // U+200B zero width space
      {"\xE2\x80\xAE" "abc", "\xE2\x80\xAE" "abc"},         // U+202E
      {"\xEF\xBB\xBF" "abc", "\xEF\xBB\xBF" "abc"},         // U+FEFF byte order mark
      {"\xC2\x84" "abc", "\xC2\x84" "abc"},                 // U+0084
      {std::string("\0abc\0", 5), std::string("\0abc\0", 5)},
      // Invalid or truncated UTF-8 is not space.
      {"\x85" "abc" "\xA0", "\x85" "abc" "\xA0"},
      {"\xC2" "abc" "\xC2", "\xC2" "abc" "\xC2"},
      {"abc" "\xE2\x80", "abc" "\xE2\x80"},
      {"\xE2\x80" "abc", "\xE2\x80" "abc"},
      {"\xE3\x80", "\xE3\x80"},
      {"\xC0\xA0" "abc", "\xC0\xA0" "abc"},                 // overlong space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(TrimSpace, ReturnsViewIntoInput) {
  std::string s = "\xC2\xA0 key \n";
  auto t = trimSpace(s);
  EXPECT_EQ(t, "key");
  EXPECT_EQ(t.data(), s.data() + 3);
}

TEST(CaseFolding, AsciiOnly) {
  EXPECT_EQ(toLowerASCII("Hello WORLD 123 @[`{"), "hello world 123 @[`{");
  EXPECT_EQ(toLowerASCII("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // only ASCII letters change
  EXPECT_EQ(toLowerASCII(""), "");

  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"ABCXYZ", "abcxyz", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@", "`", false},  // differ by 0x20 but are not letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // non-ASCII is compared as is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalFoldASCII(c.a, c.b), c.equal);
    EXPECT_EQ(equalFoldASCII(c.b, c.a), c.equal);
  }
}

TEST(HexLower, TwoDigitsPerByte) {
  const unsigned char data[] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(hexLower(data, sizeof data), "00010f107f80abff");
  EXPECT_EQ(hexLower(data, 0), "");
  EXPECT_EQ(hexLower(nullptr, 0), "");
}

}  // namespace
}  // namespace base
