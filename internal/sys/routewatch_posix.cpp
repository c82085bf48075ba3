#include "sys/routewatch.h"

namespace sys {

// The machine this stands in for is Windows; here the gateway is looked at
// from time to time only.
std::unique_ptr<RouteWatch> WatchRoutes(std::function<void()>) { return nullptr; }

}  // namespace sys
