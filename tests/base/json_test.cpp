#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

namespace json = base::json;

TEST(JSONParse, ExactlyOneValue) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{}", true},          {" \n{\"a\":1}\t ", true}, {"null", true},        {"[1,2]", true},
      {"", false},           {"{} {}", false},          {"{}x", false},        {"{\"a\":1,}", false},
      {"{'a':1}", false},    {"{\"a\":01}", false},     {"/*c*/{}", false},    {"{\"a\":1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parseExactlyOne(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(JSONParse, FirstValueIgnoresWhatFollows) {
  struct Case {
    const char* text;
    bool ok;
    const char* mode;  // the "mode" member when ok and an object
  };
  const Case cases[] = {
      {"{\"mode\":\"tor\"}", true, "tor"},
      {"{\"mode\":\"tor\"} trailing garbage", true, "tor"},
      {"{\"mode\":\"irvo\"}{\"mode\":\"off\"}", true, "irvo"},
      {"  {\"mode\":\"off\"}\n", true, "off"},
      {"", false, ""},
      {"{\"mode\":", false, ""},
      {"nope", false, ""},
  };
  for (const auto& c : cases) {
    auto v = json::parseFirstValue(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(json::asString(json::member(*v, "mode")).value(), c.mode) << c.text;
    }
  }
}

TEST(JSONMember, CaseInsensitiveLastWinsNullIsAbsent) {
  auto v = json::parseExactlyOne(R"({"MTU":1300,"Name":"a","name":"b","gone":null,"x":{"Y":2}})").value();
  ASSERT_NE(json::member(v, "mtu"), nullptr);
  EXPECT_EQ(json::asInt(json::member(v, "mtu")).value(), 1300);
  EXPECT_EQ(json::asString(json::member(v, "NAME")).value(), "b");
  EXPECT_EQ(json::member(v, "gone"), nullptr);
  EXPECT_EQ(json::member(v, "missing"), nullptr);
  auto x = json::asObject(json::member(v, "x")).value();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(json::asInt(json::member(*x, "y")).value(), 2);
  auto notObject = json::parseExactlyOne("[1]").value();
  EXPECT_EQ(json::member(notObject, "a"), nullptr);
}

TEST(JSONTyped, WrongTypesAreErrors) {
  auto v = json::parseExactlyOne(
               R"({"s":"t","b":true,"i":-12,"u":18446744073709551615,"f":1280.0,"e":1e3,"arr":["a",null],
                   "mixed":["a",1],"o":{}})")
               .value();
  EXPECT_EQ(json::asString(json::member(v, "s")).value(), "t");
  EXPECT_FALSE(json::asString(json::member(v, "b")).has_value());
  EXPECT_EQ(json::asBool(json::member(v, "b")).value(), true);
  EXPECT_FALSE(json::asBool(json::member(v, "s")).has_value());
  EXPECT_EQ(json::asInt(json::member(v, "i")).value(), -12);
  EXPECT_FALSE(json::asInt(json::member(v, "u")).has_value()) << "beyond 64-bit signed";
  EXPECT_FALSE(json::asInt(json::member(v, "f")).has_value()) << "fractions refused";
  EXPECT_FALSE(json::asInt(json::member(v, "e")).has_value()) << "exponents refused";
  EXPECT_FALSE(json::asInt(json::member(v, "s")).has_value());
  EXPECT_EQ(json::asStringArray(json::member(v, "arr")).value(), (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(json::asStringArray(json::member(v, "mixed")).has_value());
  EXPECT_FALSE(json::asStringArray(json::member(v, "s")).has_value());
  EXPECT_FALSE(json::asObject(json::member(v, "arr")).has_value());
  // Absent members read as empty values.
  EXPECT_EQ(json::asString(nullptr).value(), "");
  EXPECT_EQ(json::asBool(nullptr).value(), false);
  EXPECT_EQ(json::asInt(nullptr).value(), 0);
  EXPECT_TRUE(json::asStringArray(nullptr).value().empty());
  EXPECT_EQ(json::asObject(nullptr).value(), nullptr);
}

TEST(JSONParse, DeepNestingDoesNotCrash) {
  std::string deep(100000, '[');
  EXPECT_FALSE(json::parseExactlyOne(deep).has_value());
  std::string balanced = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(json::parseExactlyOne(balanced).has_value());
}

}  // namespace
