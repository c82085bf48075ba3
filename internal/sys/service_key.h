// The service's own registry key, and reading one of its text values. The
// key is under HKLM, so only an elevated process writes it: what lockdown
// and VPN mode record there for a later run of the service to undo cannot
// be planted by an ordinary user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sys {

inline constexpr char kServiceKey[] = "HKLM\\SOFTWARE\\Calvestra\\IRVO Desktop";

// The data of the REG_SZ value of that name in what "reg query" printed.
// Names are compared without regard to letter case, as the registry
// compares them ("RegDeleteValueA function": value names are not case
// sensitive).
base::Result<std::string> parseRegString(std::string_view regQueryOutput, std::string_view name);

// The text value of that name in the service's key; none when reg finds no
// such value (it fails for a missing one) or the value is not text.
std::optional<std::string> serviceValue(const base::Context& ctx, std::string_view name);

}  // namespace sys
