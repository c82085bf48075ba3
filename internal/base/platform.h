// The few operating-system facilities that portable modules need, with one
// meaning on every platform. Texts are UTF-8 everywhere; the Windows side
// converts to and from UTF-16 at the system boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The value of an environment variable; empty when unset.
std::string getEnv(const std::string& name);

// The whole contents of a file.
Result<std::string> readFile(const std::string& path);

}  // namespace base

namespace base {

// The port of a UDP service: a decimal number (optionally signed), or a
// name that the system's service database knows ("https"), looked up
// without regard to letter case. An empty text is port 0. The result may
// lie outside 1..65535; callers check the range. Empty when unknown.
std::optional<long long> lookupUDPPort(std::string_view service);

}  // namespace base
