#include "app/supervisor.h"

#include <algorithm>

#include "base/time.h"

namespace app {

namespace {

using Clock = std::chrono::system_clock;

std::string format(Supervisor::WallTime t) { return base::Time::fromSystem(t).formatRFC3339UTC(); }

}  // namespace

Supervisor::Supervisor(Controller& controller, SupervisorOptions options) : c_(controller), o_(options) {}

Supervisor::WallTime Supervisor::RenewalTime(WallTime received, WallTime expires) {
  if (expires <= received) return received;
  const auto life = expires - received;
  WallTime at = received + life * 4 / 5;
  at = std::min(at, expires - std::chrono::minutes(1));
  return std::max(at, received + life / 2);
}

void Supervisor::Step(const base::Context& ctx, WallTime now) {
  const Controller::Tunnel t = c_.CurrentTunnel();
  if (!t.running) {
    generation_ = 0;
    return;
  }
  if (t.generation != generation_) {
    // A tunnel that a mode change has just made.
    generation_ = t.generation;
    takeGrant(t.expires, now);
    down_ = false;
    downHandshake_.reset();
    nextGatewayLook_ = now + o_.gatewayEvery;
  }

  if (now >= expires_) {
    std::string reason = "IRVO grant expired at " + format(expires_);
    reason += lastError_.empty() ? " before it could be renewed" : " and could not be renewed: " + lastError_;
    (void)c_.Expire(ctx, generation_, reason);
    generation_ = 0;
    return;
  }
  if (now >= renewAt_ && !renew(ctx, now)) {
    if (generation_ == 0) return;
    renewAt_ = std::min(now + retry_, expires_);
    retry_ = std::min(retry_ * 2, o_.maxRetry);
  }
  if (generation_ == 0) return;

  watchHealth(ctx, now);
  if (generation_ == 0) return;

  if (gatewayNudged_.exchange(false) || now >= nextGatewayLook_) {
    // A failure leaves the route as it was; the next look tries again.
    (void)c_.FollowGateway(ctx, generation_);
    nextGatewayLook_ = now + o_.gatewayEvery;
  }
}

bool Supervisor::renew(const base::Context& ctx, WallTime now) {
  auto cfg = c_.FetchGrant(ctx);
  if (!cfg) {
    lastError_ = cfg.error().text;
    return false;
  }
  if (ctx.done()) {
    // The service is stopping: its own last change comes next.
    cfg->Wipe();
    generation_ = 0;
    return false;
  }
  const base::Time expires = cfg->Expires;
  auto applied = c_.Renew(ctx, generation_, *cfg);
  if (!applied || !*applied) {
    if (applied) {
      generation_ = 0;  // a mode change came first; the grant is dropped
    } else {
      lastError_ = applied.error().text;
      // A renewal that took the tunnel down has ended it: the mode fell back.
      if (!c_.CurrentTunnel().running) generation_ = 0;
    }
    return false;
  }
  // The change is ours: the record keeps its generation, so the watch
  // goes on with the new grant.
  takeGrant(expires, now);
  return true;
}

void Supervisor::takeGrant(const base::Time& expires, WallTime now) {
  expires_ = expires.isZero() ? WallTime::max() : expires.toSystem();
  renewAt_ = expires.isZero() ? WallTime::max() : RenewalTime(now, expires_);
  retry_ = o_.firstRetry;
  lastError_.clear();
  appliedAt_ = now;
}

void Supervisor::watchHealth(const base::Context& ctx, WallTime now) {
  auto a = c_.Activity(generation_);
  if (!a) return;
  if (!down_) {
    // A session carries traffic for sessionLife after its handshake; a
    // grant just applied has had no chance of one yet.
    WallTime deadline = appliedAt_;
    if (a->lastHandshake) deadline = std::max(deadline, *a->lastHandshake + o_.sessionLife);
    if (!a->waiting || now - deadline <= o_.healthMargin) return;
    down_ = true;
    downHandshake_ = a->lastHandshake;
    const WallTime since = a->lastHandshake ? *a->lastHandshake : appliedAt_;
    c_.MarkTunnel(generation_, false, "IRVO VPN: no handshake with the exit since " + format(since));
    downRetry_ = o_.downRetry;
    nextDownRenewal_ = now + downRetry_;
    return;
  }
  if (a->lastHandshake && (!downHandshake_ || *a->lastHandshake > *downHandshake_)) {
    down_ = false;
    c_.MarkTunnel(generation_, true, "IRVO VPN");
    return;
  }
  if (now >= nextDownRenewal_) {
    // The exit may have dropped the grant (a restart, a lost session): a
    // new one brings fresh keys and a fresh handshake.
    (void)renew(ctx, now);
    downRetry_ = std::min(downRetry_ * 2, o_.maxDownRetry);
    nextDownRenewal_ = now + downRetry_;
  }
}

void Supervisor::Run(const base::Context& ctx) {
  while (!ctx.done()) {
    Step(ctx, Clock::now());
    ctx.waitFor(o_.tick);
  }
}

}  // namespace app
