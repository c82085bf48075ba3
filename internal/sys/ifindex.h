// The system's interface table, as far as routes need it.
#pragma once

#include <cstdint>
#include <string_view>

namespace sys {

// The index of the interface that holds an IPv4 address (the "Interface"
// column of a route), as route.exe's IF takes it; 0 when none holds it.
std::uint32_t interfaceIndexOf(std::string_view address);

}  // namespace sys
