// The choice of the exit endpoint's IP address: the grant's address, or the
// first IPv4 address that the system resolver gives for the grant's host.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "wgconfig/config.h"

namespace sys {

// The address of cfg.Endpoint when it is valid and specified; otherwise the
// first IPv4 address of cfg.EndpointDNS, looked up under ctx. Errors:
// "exit endpoint is missing" (no address, no name) and "exit DNS lookup
// failed" (the lookup failed, found no IPv4 address or was cancelled).
// The IPv4 addresses of name from the system resolver, in its order, or
// "exit DNS lookup failed" (no answer, no IPv4 address, ctx ended first).
base::Result<std::vector<base::IPAddr>> lookupIPv4Until(const base::Context& ctx, const std::string& name);

using LookupFunc = std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, const std::string&)>;

// lookup stands in for the system resolver where names must be found
// another way (lockdown).
base::Result<base::IPAddr> resolveEndpoint(const base::Context& ctx, const wgconfig::Config& cfg,
                                           const LookupFunc& lookup = lookupIPv4Until);

// The platform part: the IPv4 addresses of name from the system resolver,
// in its order. Blocks for as long as the resolver takes.
base::Result<std::vector<base::IPAddr>> lookupIPv4(const std::string& name);

}  // namespace sys
