// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing Unicode white space (ASCII blanks, tabs and
// line ends, and the other Unicode space characters encoded as UTF-8).
std::string_view trimSpace(std::string_view s);

// ASCII-only case folding; other bytes pass unchanged.
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

// Two lower-case hexadecimal digits per byte, high half first.
std::string hexLower(const unsigned char* data, std::size_t n);

}  // namespace base
