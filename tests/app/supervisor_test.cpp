#include "app/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using WallTime = app::Supervisor::WallTime;

// The supervisor's clock starts here; every test moves it by hand.
const WallTime kT0 = WallTime(std::chrono::seconds(1'800'000'000));

std::string rfc3339(WallTime t) {
  return base::Time::fromUnix(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count())
      .formatRFC3339UTC();
}

base::Time toTime(WallTime t) {
  return base::Time::fromUnix(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The tunnel as the doubles below share it with the test.
struct Net {
  std::mutex mu;
  std::vector<std::string> calls;
  bool tunnel = false;
  app::TunnelActivity activity;
  // What the control plane answers: the grant's life, or an error.
  std::chrono::seconds life = 60s;
  WallTime now = kT0;  // the control plane's clock, moved with the supervisor's
  std::optional<std::string> connectError;
  std::optional<std::string> renewError;
  bool renewErrorClears = false;  // the failure came after the device changed
  std::optional<std::string> readyError;
  std::function<void(const base::Context&)> duringConnect;
  std::vector<base::SharedBytes> keys;  // every grant's key, to see it wiped

  void log(std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard lk(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
};

class Applier : public app::Applier {
 public:
  explicit Applier(std::shared_ptr<Net> n) : n_(std::move(n)) {}
  base::Result<app::Result> ApplyTor(const base::Context&, const tor::Availability&) override {
    n_->log("ApplyTor");
    return app::Result{"local-tor", "proxy"};
  }
  base::Result<app::Result> ApplyIrvo(const base::Context&, const wgconfig::Config&) override {
    n_->log("ApplyIrvo");
    n_->tunnel = true;
    return app::Result{"wg", "route-and-dns-block"};
  }
  base::Result<app::Result> Blackhole(const base::Context&, const std::string& reason) override {
    n_->log("Blackhole " + reason);
    return app::Result{"none", "dns-block-only"};
  }
  base::Result<void> Clear(const base::Context&) override {
    n_->log("Clear");
    n_->tunnel = false;
    return {};
  }
  base::Result<void> RenewIrvo(const base::Context&, const wgconfig::Config& cfg) override {
    n_->log("RenewIrvo " + cfg.Expires.formatRFC3339UTC());
    if (n_->renewError) {
      if (n_->renewErrorClears) n_->tunnel = false;
      return base::fail(*n_->renewError);
    }
    return {};
  }
  base::Result<void> ReadyGrant(const base::Context&, wgconfig::Config&) override {
    n_->log("ReadyGrant");
    if (n_->readyError) return base::fail(*n_->readyError);
    return {};
  }
  std::optional<app::TunnelActivity> Activity() override {
    if (!n_->tunnel) return std::nullopt;
    return n_->activity;
  }
  base::Result<void> FollowGateway(const base::Context&) override {
    n_->log("FollowGateway");
    return {};
  }

 private:
  std::shared_ptr<Net> n_;
};

class Control : public app::ControlClient {
 public:
  explicit Control(std::shared_ptr<Net> n) : n_(std::move(n)) {}
  base::Result<wgconfig::Config> Connect(const base::Context& ctx, const std::string&) override {
    n_->log("Connect");
    if (n_->duringConnect) n_->duringConnect(ctx);
    if (n_->connectError) return base::fail(*n_->connectError);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5A);
    wgconfig::Config cfg;
    cfg.PrivateKey = base::SharedBytes(key);
    n_->keys.push_back(cfg.PrivateKey);
    cfg.Expires = toTime(n_->now + n_->life);
    return cfg;
  }
  base::Result<void> Disconnect(const base::Context&) override {
    n_->log("Disconnect");
    return {};
  }

 private:
  std::shared_ptr<Net> n_;
};

// A controller in VPN mode over the doubles, and a supervisor with the
// default timings on a clock the test moves.
struct Fixture {
  std::shared_ptr<Net> net = std::make_shared<Net>();
  app::Controller controller{std::make_unique<Applier>(net), std::make_unique<Control>(net), nullptr, "iad-1"};
  app::Supervisor supervisor{controller};
  base::Context ctx = base::Context::Background();

  explicit Fixture(std::chrono::seconds life = 60s) {
    net->life = life;
    EXPECT_TRUE(controller.SetMode(ctx, "irvo").has_value());
    supervisor.Step(ctx, kT0);
  }
  // Steps once a second from the clock's last time up to and including t.
  void until(WallTime t) {
    while (net->now < t) {
      net->now += 1s;
      supervisor.Step(ctx, net->now);
    }
  }
  app::Status status() { return controller.Status(); }
};

TEST(Health, JSONOfARunningTunnel) {
  Fixture f(3600s);
  f.net->activity.lastHandshake = kT0 - 12s;
  f.net->activity.lastReceived = kT0 - 1s;
  f.net->activity.rxBytes = 1234;
  f.net->activity.txBytes = 5678;
  EXPECT_EQ(app::toJSON(f.controller.Health(), kT0),
            R"({"mode":"irvo","tunnelUp":true,"lastHandshake":")" + rfc3339(kT0 - 12s) +
                R"(","handshakeAgeSeconds":12,"lastReceived":")" + rfc3339(kT0 - 1s) +
                R"(","rxBytes":1234,"txBytes":5678,"expires":")" + rfc3339(kT0 + 3600s) + R"("})");
  f.net->activity = {};
  EXPECT_EQ(app::toJSON(f.controller.Health(), kT0),
            R"({"mode":"irvo","tunnelUp":true,"lastHandshake":null,"handshakeAgeSeconds":null,"lastReceived":null,)"
            R"("rxBytes":0,"txBytes":0,"expires":")" + rfc3339(kT0 + 3600s) + R"("})");
}

TEST(Supervisor, RenewalTime) {
  struct Case {
    const char* name;
    std::chrono::seconds life;
    std::chrono::seconds renewAfter;
  };
  const std::vector<Case> cases = {
      {"an hour: at 80%", 3600s, 2880s},
      {"four minutes: a minute before the end", 240s, 180s},
      {"a minute: never in the first half", 60s, 30s},
      {"100 s: half way", 100s, 50s},
      {"already over: at once", -5s, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::Supervisor::RenewalTime(kT0, kT0 + c.life), kT0 + c.renewAfter) << c.name;
  }
}

TEST(Supervisor, RenewsInPlaceBeforeTheExpiry) {
  Fixture f;
  f.until(kT0 + 29s);
  EXPECT_EQ(f.net->count("Connect"), 1u);  // the mode's own
  f.until(kT0 + 30s);
  EXPECT_EQ(f.net->count("Connect"), 2u);
  ASSERT_EQ(f.net->count("RenewIrvo " + rfc3339(kT0 + 90s)), 1u);
  EXPECT_EQ(f.net->count("ApplyIrvo"), 1u) << "the tunnel is not rebuilt";
  auto s = f.status();
  EXPECT_EQ(s.Mode, "irvo");
  EXPECT_TRUE(s.TunnelUp);
  EXPECT_EQ(s.Expires, rfc3339(kT0 + 90s));
  for (const auto& k : f.net->keys) {
    EXPECT_TRUE(std::all_of(k.bytes().begin(), k.bytes().end(), [](std::uint8_t b) { return b == 0; }));
  }

  // The new grant is renewed half way through its own life, and so on.
  f.until(kT0 + 59s);
  EXPECT_EQ(f.net->count("RenewIrvo"), 1u);
  f.until(kT0 + 60s);
  EXPECT_EQ(f.net->count("RenewIrvo"), 2u);
}

TEST(Supervisor, FailedRenewalsBackOffThenTheKillSwitchHolds) {
  Fixture f;
  f.net->connectError = "control plane status 500";
  std::vector<WallTime> asked;
  f.net->duringConnect = [&](const base::Context&) { asked.push_back(f.net->now); };
  f.until(kT0 + 59s);
  EXPECT_EQ(asked, (std::vector<WallTime>{kT0 + 30s, kT0 + 35s, kT0 + 45s}));
  EXPECT_TRUE(f.status().TunnelUp) << "the grant still runs until it expires";
  EXPECT_EQ(f.net->count("Clear"), 0u);

  f.until(kT0 + 60s);
  const std::string reason =
      "IRVO grant expired at " + rfc3339(kT0 + 60s) + " and could not be renewed: control plane status 500";
  auto s = f.status();
  EXPECT_EQ(s.Mode, "irvo");
  EXPECT_FALSE(s.TunnelUp);
  EXPECT_TRUE(s.KillSwitch);
  EXPECT_TRUE(s.FailClosed);
  EXPECT_EQ(s.Enforcement, "dns-block-only");
  EXPECT_EQ(s.Detail, reason);
  EXPECT_EQ(s.Expires, "");
  EXPECT_EQ(f.net->count("Blackhole " + reason), 1u);

  // Nothing more happens to a mode that has fallen back.
  f.until(kT0 + 200s);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(f.net->count("Blackhole"), 1u);
}

TEST(Supervisor, RenewalFailuresInTheApplier) {
  struct Case {
    const char* name;
    bool clears;
    bool tunnelUp;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"refused before the device changed: the old grant runs on", false, true, "IRVO VPN"},
      {"failed after the device changed: the mode falls back", true, false,
       "IRVO grant renewal failed: route add failed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.net->renewError = "route add failed";
    f.net->renewErrorClears = c.clears;
    f.until(kT0 + 30s);
    auto s = f.status();
    EXPECT_EQ(s.Mode, "irvo") << c.name;
    EXPECT_EQ(s.TunnelUp, c.tunnelUp) << c.name;
    EXPECT_TRUE(s.KillSwitch) << c.name;
    EXPECT_EQ(s.Detail, c.detail) << c.name;
    f.until(kT0 + 36s);
    EXPECT_EQ(f.net->count("RenewIrvo"), c.clears ? 1u : 2u) << c.name << ": retried only while the tunnel runs";
  }
}

// The exit's name is looked up outside the lock; a grant whose exit cannot
// be found is a failed renewal like any other, its key wiped.
TEST(Supervisor, AGrantThatCannotBeReadiedIsAFailedRenewal) {
  Fixture f;
  f.net->readyError = "exit DNS lookup failed";
  f.until(kT0 + 30s);
  EXPECT_EQ(f.net->count("ReadyGrant"), 1u);
  EXPECT_EQ(f.net->count("RenewIrvo"), 0u);
  EXPECT_TRUE(f.status().TunnelUp);
  const auto& k = f.net->keys.back();
  EXPECT_TRUE(std::all_of(k.bytes().begin(), k.bytes().end(), [](std::uint8_t b) { return b == 0; }));
  f.net->readyError.reset();
  f.until(kT0 + 35s);
  EXPECT_EQ(f.net->count("RenewIrvo"), 1u) << "tried again after 5 s";
}

TEST(Supervisor, HealthFollowsTheHandshakes) {
  struct Case {
    const char* name;
    std::optional<WallTime> handshake;  // the newest, when the traffic starts waiting
    WallTime stillUpAt;
    WallTime downAt;
    WallTime since;
  };
  const std::vector<Case> cases = {
      {"a session past its life", kT0 + 10s, kT0 + 205s, kT0 + 206s, kT0 + 10s},
      {"no handshake since the grant was applied", std::nullopt, kT0 + 15s, kT0 + 16s, kT0},
  };
  for (const auto& c : cases) {
    Fixture f(3600s);
    f.net->activity.lastHandshake = c.handshake;
    f.net->activity.waiting = true;
    f.until(c.stillUpAt);
    EXPECT_TRUE(f.status().TunnelUp) << c.name;
    f.until(c.downAt);
    auto s = f.status();
    EXPECT_FALSE(s.TunnelUp) << c.name;
    EXPECT_EQ(s.Detail, "IRVO VPN: no handshake with the exit since " + rfc3339(c.since)) << c.name;
    EXPECT_EQ(s.Coverage, "device-blocked") << c.name;
    EXPECT_EQ(s.Mode, "irvo") << c.name;
    EXPECT_TRUE(s.KillSwitch) << c.name;
    EXPECT_EQ(s.Enforcement, "route-and-dns-block") << c.name;
    EXPECT_FALSE(s.Expires.empty()) << c.name;

    // While down, new grants are asked for 30 s later, then further apart.
    const std::size_t before = f.net->count("RenewIrvo");
    f.until(c.downAt + 29s);
    EXPECT_EQ(f.net->count("RenewIrvo"), before) << c.name;
    f.until(c.downAt + 30s);
    EXPECT_EQ(f.net->count("RenewIrvo"), before + 1) << c.name;
    f.until(c.downAt + 89s);
    EXPECT_EQ(f.net->count("RenewIrvo"), before + 1) << c.name;
    f.until(c.downAt + 90s);
    EXPECT_EQ(f.net->count("RenewIrvo"), before + 2) << c.name;
    EXPECT_FALSE(f.status().TunnelUp) << c.name << ": a new grant alone is no recovery";

    // A fresh handshake is.
    f.net->activity.lastHandshake = f.net->now;
    f.until(f.net->now + 1s);
    s = f.status();
    EXPECT_TRUE(s.TunnelUp) << c.name;
    EXPECT_EQ(s.Detail, "IRVO VPN") << c.name;
    EXPECT_EQ(s.Coverage, "device") << c.name;
  }
}

TEST(Supervisor, AnIdleTunnelIsNotDown) {
  Fixture f(3600s);
  f.net->activity.lastHandshake = kT0;
  f.net->activity.waiting = false;
  f.until(kT0 + 600s);
  EXPECT_TRUE(f.status().TunnelUp);
  EXPECT_EQ(f.net->count("RenewIrvo"), 0u);
}

TEST(Supervisor, FollowsTheGatewayOnlyWhileTheTunnelRuns) {
  Fixture f(3600s);
  f.until(kT0 + 10s);
  EXPECT_EQ(f.net->count("FollowGateway"), 5u);
  ASSERT_TRUE(f.controller.SetMode(f.ctx, "tor").has_value());
  f.until(kT0 + 20s);
  EXPECT_EQ(f.net->count("FollowGateway"), 5u);
}

// Where the system reports route changes, a report makes the next step look
// at once, however far the next regular look is.
TEST(Supervisor, ARouteChangeReportLooksAtTheGatewayAtOnce) {
  auto net = std::make_shared<Net>();
  net->life = 3600s;
  app::Controller controller{std::make_unique<Applier>(net), std::make_unique<Control>(net), nullptr, "iad-1"};
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(controller.SetMode(ctx, "irvo").has_value());
  app::SupervisorOptions o;
  o.gatewayEvery = 30s;
  app::Supervisor s(controller, o);
  s.Step(ctx, kT0);
  s.Step(ctx, kT0 + 1s);
  EXPECT_EQ(net->count("FollowGateway"), 0u);
  s.GatewayMayHaveMoved();
  s.Step(ctx, kT0 + 2s);
  EXPECT_EQ(net->count("FollowGateway"), 1u);
  s.Step(ctx, kT0 + 3s);
  EXPECT_EQ(net->count("FollowGateway"), 1u) << "one report, one look";
  s.Step(ctx, kT0 + 31s);
  EXPECT_EQ(net->count("FollowGateway"), 1u) << "the regular looks count from the last";
  s.Step(ctx, kT0 + 32s);
  EXPECT_EQ(net->count("FollowGateway"), 2u);
}

// The control plane is asked without the controller's lock: a mode change
// made while a renewal waits on the network goes first, and the late grant
// is dropped (its key wiped) instead of being applied to another mode.
TEST(Supervisor, AModeChangeDuringARenewalWins) {
  Fixture f;
  std::optional<base::Result<void>> changed;
  f.net->duringConnect = [&](const base::Context& ctx) {
    if (!changed) changed = f.controller.SetMode(ctx, "off");
  };
  f.until(kT0 + 30s);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->has_value());
  EXPECT_EQ(f.net->count("RenewIrvo"), 0u);
  EXPECT_EQ(f.status().Mode, "off");
  ASSERT_EQ(f.net->keys.size(), 2u);
  const auto& late = f.net->keys.back();
  EXPECT_TRUE(std::all_of(late.bytes().begin(), late.bytes().end(), [](std::uint8_t b) { return b == 0; }));
}

// A grant that arrives as the service stops is dropped, not applied: the
// service's own last change comes next.
TEST(Supervisor, AGrantArrivingAtTheStopIsDropped) {
  Fixture f;
  auto scope = base::Context::WithCancel(f.ctx);
  f.net->duringConnect = [&](const base::Context&) { scope.cancel(); };
  while (f.net->now < kT0 + 30s) {
    f.net->now += 1s;
    f.supervisor.Step(scope.ctx, f.net->now);
  }
  EXPECT_EQ(f.net->count("Connect"), 2u);
  EXPECT_EQ(f.net->count("RenewIrvo"), 0u);
  EXPECT_TRUE(f.status().TunnelUp);
  const auto& late = f.net->keys.back();
  EXPECT_TRUE(std::all_of(late.bytes().begin(), late.bytes().end(), [](std::uint8_t b) { return b == 0; }));
}

// The service stops the supervisor before its last change: Run returns
// once its scope ends, a renewal that hangs on the network included.
TEST(Supervisor, RunEndsWithItsScope) {
  auto net = std::make_shared<Net>();
  // Renewed half way through its life. Grants carry whole seconds, so a
  // one-second life could end before the supervisor first looks, and then
  // it falls back instead of renewing (seen once in a run of the suite, and
  // every seventh time when the test repeats).
  net->life = 3s;
  net->now = std::chrono::system_clock::now();
  app::Controller controller{std::make_unique<Applier>(net), std::make_unique<Control>(net), nullptr, "iad-1"};
  base::Context bg = base::Context::Background();
  ASSERT_TRUE(controller.SetMode(bg, "irvo").has_value());
  std::mutex mu;
  std::condition_variable cv;
  bool hanging = false;
  net->duringConnect = [&](const base::Context& ctx) {
    if (ctx.done() || &ctx == &bg) return;
    {
      std::lock_guard lk(mu);
      hanging = true;
    }
    cv.notify_all();
    ctx.wait();  // a request that only the scope ends
  };
  app::SupervisorOptions o;
  o.tick = 10ms;
  app::Supervisor supervisor(controller, o);
  auto scope = base::Context::WithCancel(bg);
  std::thread t([&] { supervisor.Run(scope.ctx); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return hanging; }));
  }
  EXPECT_EQ(controller.Status().Mode, "irvo") << "the status answers while the renewal waits";
  scope.cancel();
  t.join();
}

}  // namespace
