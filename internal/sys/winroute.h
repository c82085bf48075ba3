// Discovery of the physical IPv4 default route from the route table that
// "route print -4" prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sys {

// One IPv4 default route as the table prints it.
struct DefaultRoute {
  std::string gateway;    // the next hop's address text, as printed
  std::string interface;  // the address of the adapter it leaves through; empty for a persistent-only route
  std::uint64_t metric = 0;  // the route's metric plus its interface's, as printed
};

// Runs "route print -4" under ctx and parses its standard output. Errors:
// "could not read the IPv4 route table" (the command failed or was
// cancelled) and "no IPv4 default gateway".
base::Result<std::string> physicalGateway(const base::Context& ctx);

// The same, with the interface, and the whole table for a further look.
struct RouteTable {
  DefaultRoute route;
  std::string text;
};
base::Result<RouteTable> physicalDefaultRoute(const base::Context& ctx);

// The default route that Windows sends through: of the active routes to
// 0.0.0.0/0 whose gateway is an address other than 0.0.0.0, the one with the
// lowest metric (the first printed of equals), since the table's order is
// not the order of preference. Words such as "On-link" are no gateway.
// Without such an active route, the first persistent one (which has no
// interface column).
base::Result<DefaultRoute> parseWindowsDefaultRoute(std::string_view output);
base::Result<std::string> parseWindowsDefaultGateway(std::string_view output);

// Whether the table lists an active host route to dest (mask
// 255.255.255.255) through gateway.
bool hasHostRoute(std::string_view output, std::string_view dest, std::string_view gateway);

}  // namespace sys
