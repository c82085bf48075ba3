// Reports of changes to the machine's IPv4 routes, where the system can
// give them, so that the exit's host route can follow a new gateway at once
// instead of at the next look.
#pragma once

#include <functional>
#include <memory>

namespace sys {

// Registered while it lives; destroying it waits for a report in progress.
class RouteWatch {
 public:
  virtual ~RouteWatch() = default;
};

// Calls onChange, on a thread of the system's, after each change to the
// IPv4 route table (on Windows, the IP helper's route-change notification).
// None where the system offers no such report or refuses the registration:
// the caller then relies on looking from time to time.
std::unique_ptr<RouteWatch> WatchRoutes(std::function<void()> onChange);

}  // namespace sys
