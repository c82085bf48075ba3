// Error values shared by every module: one text per error, wrapped as
// "outer: inner". No exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

struct Error {
  std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

// An unexpected value carrying a new error with the given text.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

// "outer: inner".
inline Error wrap(std::string_view outer, const Error& inner) {
  std::string text;
  text.reserve(outer.size() + 2 + inner.text.size());
  text.append(outer).append(": ").append(inner.text);
  return Error{std::move(text)};
}

inline std::unexpected<Error> failWrap(std::string_view outer, const Error& inner) {
  return std::unexpected<Error>(wrap(outer, inner));
}

}  // namespace base
