// The service's own registry key. It is under HKLM, so only an elevated
// process writes it: what lockdown and VPN mode record there for a later
// run of the service to undo cannot be planted by an ordinary user.
#pragma once

namespace sys {

inline constexpr char kServiceKey[] = "HKLM\\SOFTWARE\\Calvestra\\IRVO Desktop";

}  // namespace sys
