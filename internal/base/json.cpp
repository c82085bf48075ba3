#include "base/json.h"

#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace base::json {

Result<Value> parseExactlyOne(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Result<Value> parseFirstValue(std::string_view text) {
  // Stream extraction parses one value and leaves the rest unread.
  try {
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

const Value* member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldASCII(it.key(), name)) found = &it.value();
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

namespace {
std::unexpected<Error> typeError(const Value& v, std::string_view want) {
  std::string t = "cannot decode JSON ";
  t += v.type_name();
  t += " as ";
  t += want;
  return fail(std::move(t));
}
}  // namespace

Result<std::string> asString(const Value* v) {
  if (!v) return std::string();
  if (!v->is_string()) return typeError(*v, "string");
  return v->get<std::string>();
}

Result<bool> asBool(const Value* v) {
  if (!v) return false;
  if (!v->is_boolean()) return typeError(*v, "boolean");
  return v->get<bool>();
}

Result<std::int64_t> asInt(const Value* v) {
  if (!v) return std::int64_t{0};
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return typeError(*v, "integer (out of range)");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return typeError(*v, "integer");
}

Result<std::vector<std::string>> asStringArray(const Value* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) return typeError(*v, "array of strings");
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return typeError(e, "string");
    }
  }
  return out;
}

Result<const Value*> asObject(const Value* v) {
  if (!v) return static_cast<const Value*>(nullptr);
  if (!v->is_object()) return typeError(*v, "object");
  return v;
}

}  // namespace base::json
