// Standard Base64 (RFC 4648: "+" and "/", "=" padding required).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Decodes standard Base64. Padding is required; carriage returns and line
// feeds anywhere in the text are skipped; anything else outside the
// alphabet, misplaced padding or a truncated final group is an error.
// Unused low bits of the final group are not required to be zero.
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

std::string encodeBase64(const std::uint8_t* data, std::size_t n);

}  // namespace base
