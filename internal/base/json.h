// Strict JSON decoding on top of nlohmann/json, and a writer for JSON
// strings that escapes the way browsers' script contexts need.
//
// Decoding rules used across the program:
//  - member names are matched without regard to ASCII letter case; when an
//    object holds several matching members the last one counts;
//  - a member whose JSON type does not fit is an error; null counts as absent;
//  - integers refuse fractions and exponents ("1280.0", "1e3").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// The input must be exactly one JSON value, with only white space around it.
Result<Value> parseExactlyOne(std::string_view text);

// Reads the first JSON value and ignores whatever follows it (white space,
// more values or garbage), the way a streaming decoder reads one value.
Result<Value> parseFirstValue(std::string_view text);

// The member of obj whose name equals name without regard to ASCII case, or
// nullptr when there is none or when its value is null. obj must be an object.
const Value* member(const Value& obj, std::string_view name);

// Typed readers for a value that may be absent (nullptr: empty result).
// Each refuses a value of another JSON type.
Result<std::string> asString(const Value* v);
Result<bool> asBool(const Value* v);
Result<std::int64_t> asInt(const Value* v);
Result<std::vector<std::string>> asStringArray(const Value* v);
// An object or absent; the result is nullptr for absent/null.
Result<const Value*> asObject(const Value* v);

// Appends s as a quoted JSON string: ", \ and control characters escaped,
// <, > and & as \u003c, \u003e, \u0026, U+2028/U+2029 escaped, and every
// byte that is not part of valid UTF-8 replaced by \ufffd.
void appendQuoted(std::string& out, std::string_view s);
std::string quote(std::string_view s);

}  // namespace base::json
