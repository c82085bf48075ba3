// Discovery of the physical IPv4 default gateway from the route table that
// "route print -4" prints.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sys {

// Runs "route print -4" under ctx and parses its standard output. Errors:
// "could not read the IPv4 route table" (the command failed or was
// cancelled) and "no IPv4 default gateway".
base::Result<std::string> physicalGateway(const base::Context& ctx);

// The gateway of the first line that reads 0.0.0.0, 0.0.0.0, an IP address
// other than 0.0.0.0, and at least one more field; the text as printed.
base::Result<std::string> parseWindowsDefaultGateway(std::string_view output);

}  // namespace sys
