// The supervisor keeps VPN mode honest after it is entered: it renews the
// grant before it expires, says when the tunnel stops carrying traffic and
// tries to bring it back, and moves the exit's host route when the
// machine's default gateway moves. It works through the controller, one
// short change at a time, and never holds the controller's lock while it
// waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/controller.h"
#include "base/context.h"

namespace app {

struct SupervisorOptions {
  // A WireGuard session carries traffic for this long after its handshake
  // (REJECT_AFTER_TIME).
  std::chrono::seconds sessionLife{180};
  // How long traffic may wait beyond that (or, with no handshake yet,
  // after a grant was applied) before the status says the tunnel is down.
  std::chrono::seconds healthMargin{15};
  // A failed renewal is tried again after firstRetry, doubling up to maxRetry.
  std::chrono::seconds firstRetry{5};
  std::chrono::seconds maxRetry{60};
  // While the tunnel is down, a new grant is asked for after downRetry,
  // doubling up to maxDownRetry.
  std::chrono::seconds downRetry{30};
  std::chrono::seconds maxDownRetry{300};
  // How often the default gateway is looked at (besides when the system
  // reports a change of routes).
  std::chrono::seconds gatewayEvery{2};
  // How often Run steps.
  std::chrono::milliseconds tick{1000};
};

class Supervisor {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  explicit Supervisor(Controller& controller, SupervisorOptions options = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Looks at the tunnel once, at now, and does what is due.
  void Step(const base::Context& ctx, WallTime now);
  // Steps every tick on the system clock until ctx ends; a renewal under
  // way is cancelled with ctx.
  void Run(const base::Context& ctx);

  // The system reported a change of routes: the next step looks at the
  // gateway whenever it last did. Safe from any thread.
  void GatewayMayHaveMoved() { gatewayNudged_ = true; }

  // When a grant received at received and expiring at expires is renewed:
  // at 80% of its life and at the latest a minute before its end, but never
  // in its first half (a short grant is not renewed over and over).
  static WallTime RenewalTime(WallTime received, WallTime expires);

 private:
  // Asks for a new grant and applies it. True when it was applied.
  bool renew(const base::Context& ctx, WallTime now);
  void watchHealth(const base::Context& ctx, WallTime now);
  // A grant expiring at expires (zero: never) runs from now on.
  void takeGrant(const base::Time& expires, WallTime now);

  Controller& c_;
  SupervisorOptions o_;

  // The tunnel being watched (generation 0: none).
  std::uint64_t generation_ = 0;
  WallTime expires_{};
  WallTime renewAt_{};
  std::chrono::seconds retry_{};
  std::string lastError_;
  // When the running grant was applied: with no handshake yet, health
  // counts from here.
  WallTime appliedAt_{};
  bool down_ = false;
  std::optional<WallTime> downHandshake_;  // the newest handshake when it went down
  WallTime nextDownRenewal_{};
  std::chrono::seconds downRetry_{};
  WallTime nextGatewayLook_{};
  std::atomic<bool> gatewayNudged_{false};
};

}  // namespace app
