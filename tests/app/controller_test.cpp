#include "app/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kServer = "iad-1";
const std::string kTorSilent =
    "Tor client did not answer. Direct traffic stays blocked when the kill switch is installed.";
const std::string kRefusedPrefix = "IRVO control plane refused the session: ";

// What the three collaborators share with the test: a call log, the
// scopes they were handed, the failures to report and the key they saw.
struct World {
  std::vector<std::string> calls;
  std::vector<base::Context> ctxs;
  std::map<std::string, std::string> fail;  // call name -> error text

  std::string grantExpires = "2027-02-01T01:30:00.9+02:00";
  tor::Availability avail;

  base::SharedBytes keySeen;  // shares the buffer of the last key handed to ApplyIrvo
  bool keyIntactAtApply = false;

  // Called inside ApplyIrvo after logging, to hold the change in progress.
  std::function<void()> duringApplyIrvo;

  void record(const base::Context& ctx, std::string call) {
    calls.push_back(std::move(call));
    ctxs.push_back(ctx);
  }
  std::optional<std::string> failure(const std::string& name) const {
    auto it = fail.find(name);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
};

bool allZero(const base::SharedBytes& b) {
  return std::all_of(b.bytes().begin(), b.bytes().end(), [](std::uint8_t x) { return x == 0; });
}

class FakeApplier : public app::Applier {
 public:
  explicit FakeApplier(std::shared_ptr<World> w) : w_(std::move(w)) {}

  base::Result<app::Result> ApplyTor(const base::Context& ctx, const tor::Availability&) override {
    w_->record(ctx, "ApplyTor");
    if (auto e = w_->failure("ApplyTor")) return base::fail(*e);
    return app::Result{"tor-backend", "tor-enforcement"};
  }
  base::Result<app::Result> ApplyIrvo(const base::Context& ctx, const wgconfig::Config& cfg) override {
    w_->record(ctx, "ApplyIrvo");
    w_->keySeen = cfg.PrivateKey;
    w_->keyIntactAtApply = cfg.PrivateKey.size() == 32 && !allZero(cfg.PrivateKey);
    if (w_->duringApplyIrvo) w_->duringApplyIrvo();
    if (auto e = w_->failure("ApplyIrvo")) return base::fail(*e);
    return app::Result{"irvo-backend", "irvo-enforcement"};
  }
  base::Result<app::Result> Blackhole(const base::Context& ctx, const std::string& reason) override {
    w_->record(ctx, "Blackhole " + reason);
    if (auto e = w_->failure("Blackhole")) return base::fail(*e);
    return app::Result{"block-backend", "block-enforcement"};
  }
  base::Result<void> Clear(const base::Context& ctx) override {
    w_->record(ctx, "Clear");
    if (auto e = w_->failure("Clear")) return base::fail(*e);
    return {};
  }

 private:
  std::shared_ptr<World> w_;
};

class FakeControl : public app::ControlClient {
 public:
  explicit FakeControl(std::shared_ptr<World> w) : w_(std::move(w)) {}

  base::Result<wgconfig::Config> Connect(const base::Context& ctx, const std::string& serverID) override {
    w_->record(ctx, "Connect " + serverID);
    if (auto e = w_->failure("Connect")) return base::fail(*e);
    // A fresh key per session, so that wiping one grant leaves later ones whole.
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    wgconfig::Config cfg;
    cfg.PrivateKey = base::SharedBytes(key);
    auto exp = base::Time::parseRFC3339(w_->grantExpires);
    if (exp) cfg.Expires = *exp;
    return cfg;
  }
  base::Result<void> Disconnect(const base::Context& ctx) override {
    w_->record(ctx, "Disconnect");
    if (auto e = w_->failure("Disconnect")) return base::fail(*e);
    return {};
  }

 private:
  std::shared_ptr<World> w_;
};

class FakeTor : public app::TorInspector {
 public:
  explicit FakeTor(std::shared_ptr<World> w) : w_(std::move(w)) {}

  base::Result<tor::Availability> Inspect(const base::Context& ctx) override {
    w_->record(ctx, "Inspect");
    if (auto e = w_->failure("Inspect")) return base::fail(*e);
    return w_->avail;
  }

 private:
  std::shared_ptr<World> w_;
};

// The status fields a test states; Enforcement and Backend come as a pair
// of labels from the double that produced them.
struct Want {
  std::string mode;
  bool tunnelUp;
  bool kill;
  bool failClosed;
  std::string backend;
  std::string enforcement;
  std::string detail;
  std::string coverage;
  std::string expires;
};

void expectStatus(const app::Status& s, const Want& w, const std::string& where) {
  EXPECT_EQ(s.Mode, w.mode) << where;
  EXPECT_EQ(s.TunnelUp, w.tunnelUp) << where;
  EXPECT_EQ(s.KillSwitch, w.kill) << where;
  EXPECT_EQ(s.FailClosed, w.failClosed) << where;
  EXPECT_EQ(s.Backend, w.backend) << where;
  EXPECT_EQ(s.Enforcement, w.enforcement) << where;
  EXPECT_EQ(s.Detail, w.detail) << where;
  EXPECT_EQ(s.Coverage, w.coverage) << where;
  EXPECT_EQ(s.Expires, w.expires) << where;
}

const Want kOff{"off", false, false, false, "", "", "off", "off", ""};
const Want kIrvoUp{"irvo", true, true, true, "irvo-backend", "irvo-enforcement", "IRVO VPN", "device",
                   "2027-01-31T23:30:00Z"};
const Want kTorUp{"tor",        false, true, true, "tor-backend", "tor-enforcement",
                  "tcp-and-dns-redirected. Browser fingerprinting is not covered. UDP other than DNS is dropped.",
                  "device-tor", ""};

Want irvoBlocked(const std::string& reason) {
  return {"irvo", false, true, true, "block-backend", "block-enforcement", reason, "device-blocked", ""};
}
Want torBlocked(const std::string& reason) {
  return {"tor", false, true, true, "block-backend", "block-enforcement", reason, "device-tor", ""};
}
// After the applier ran and the change still failed: no claim of a tunnel
// or a kill switch, the error as the detail.
Want nothingHolds(const std::string& why) { return {"off", false, false, false, "", "", why, "off", ""}; }

class ControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    w->avail.SOCKS = true;
    w->avail.Transparent = true;
    w->avail.Coverage = "tcp-and-dns-redirected";
    w->avail.HonestLimits = {"Browser fingerprinting is not covered.", "UDP other than DNS is dropped."};
  }

  std::unique_ptr<app::Controller> make(bool withControl = true, bool withTor = true) {
    return std::make_unique<app::Controller>(
        std::make_unique<FakeApplier>(w), withControl ? std::make_unique<FakeControl>(w) : nullptr,
        withTor ? std::make_unique<FakeTor>(w) : nullptr, kServer);
  }

  // Runs one change in a scope of its own and checks that every
  // collaborator was handed that very scope.
  base::Result<void> set(app::Controller& c, std::string_view mode) {
    w->calls.clear();
    w->ctxs.clear();
    auto scope = base::Context::WithCancel(base::Context::Background());
    auto r = c.SetMode(scope.ctx, mode);
    for (const auto& ctx : w->ctxs) EXPECT_FALSE(ctx.done()) << "scope ended early for " << mode;
    scope.cancel();
    for (std::size_t i = 0; i < w->ctxs.size(); ++i) {
      EXPECT_TRUE(w->ctxs[i].done()) << w->calls[i] << " got another scope";
    }
    return r;
  }

  std::shared_ptr<World> w = std::make_shared<World>();
};

TEST_F(ControllerTest, NewControllerIsOff) {
  auto c = make();
  expectStatus(c->Status(), kOff, "new");
  EXPECT_EQ(app::toJSON(c->Status()),
            R"({"mode":"off","tunnelUp":false,"killSwitch":false,"failClosed":false,)"
            R"("enforcement":"","backend":"","detail":"off","coverage":"off"})");
  EXPECT_TRUE(w->calls.empty());
}

enum class From { Off, Irvo, IrvoRefused, Tor, TorSilent };

struct Transition {
  const char* name;
  From from;
  std::string mode;
  std::map<std::string, std::string> fail;
  std::optional<std::string> err;  // expected error; nullopt: success
  std::vector<std::string> calls;
  std::optional<Want> want;  // nullopt: the starting record stays (nothing was called)
};

const std::string kNoSeatsReason = kRefusedPrefix + "no seats";

Want startOf(From f) {
  switch (f) {
    case From::Off: return kOff;
    case From::Irvo: return kIrvoUp;
    case From::IrvoRefused: return irvoBlocked(kNoSeatsReason);
    case From::Tor: return kTorUp;
    case From::TorSilent: return torBlocked(kTorSilent);
  }
  return kOff;
}

TEST_F(ControllerTest, Transitions) {
  const std::string bhNoSeats = "Blackhole " + kNoSeatsReason;
  const std::string bhTorSilent = "Blackhole " + kTorSilent;
  const std::string notInstalled = ": kill switch was not installed";
  const std::string badMode = "mode must be irvo, tor, or off";
  const std::vector<std::string> irvoOK = {"Connect iad-1", "ApplyIrvo"};
  const std::vector<std::string> torOK = {"Inspect", "ApplyTor"};

  const Transition cases[] = {
      // From off.
      {"off while off", From::Off, "off", {}, std::nullopt, {"Clear"}, kOff},
      {"off while off, Clear fails", From::Off, "off", {{"Clear", "rules locked"}}, "rules locked",
       {"Clear"}, nothingHolds("rules locked")},
      {"irvo", From::Off, "irvo", {}, std::nullopt, irvoOK, kIrvoUp},
      {"irvo, Disconnect would fail", From::Off, "irvo", {{"Disconnect", "x"}}, std::nullopt, irvoOK,
       kIrvoUp},
      {"irvo refused", From::Off, "irvo", {{"Connect", "no seats"}}, std::nullopt,
       {"Connect iad-1", bhNoSeats}, irvoBlocked(kNoSeatsReason)},
      {"irvo refused, no kill switch", From::Off, "irvo",
       {{"Connect", "no seats"}, {"Blackhole", "firewall gone"}}, kNoSeatsReason + notInstalled,
       {"Connect iad-1", bhNoSeats}, nothingHolds(kNoSeatsReason + notInstalled)},
      {"irvo apply fails", From::Off, "irvo", {{"ApplyIrvo", "adapter missing"}}, std::nullopt,
       {"Connect iad-1", "ApplyIrvo", "Clear", "Blackhole adapter missing"},
       irvoBlocked("adapter missing")},
      {"irvo apply and Clear fail", From::Off, "irvo",
       {{"ApplyIrvo", "adapter missing"}, {"Clear", "rules locked"}}, std::nullopt,
       {"Connect iad-1", "ApplyIrvo", "Clear", "Blackhole adapter missing"},
       irvoBlocked("adapter missing")},
      {"irvo apply fails, no kill switch", From::Off, "irvo",
       {{"ApplyIrvo", "adapter missing"}, {"Blackhole", "firewall gone"}},
       "adapter missing" + notInstalled,
       {"Connect iad-1", "ApplyIrvo", "Clear", "Blackhole adapter missing"},
       nothingHolds("adapter missing" + notInstalled)},
      {"tor", From::Off, "tor", {}, std::nullopt, torOK, kTorUp},
      {"tor silent", From::Off, "tor", {{"Inspect", "connection refused"}}, std::nullopt,
       {"Inspect", bhTorSilent}, torBlocked(kTorSilent)},
      {"tor silent, no kill switch", From::Off, "tor",
       {{"Inspect", "connection refused"}, {"Blackhole", "firewall gone"}}, kTorSilent + notInstalled,
       {"Inspect", bhTorSilent}, nothingHolds(kTorSilent + notInstalled)},
      {"tor apply fails", From::Off, "tor", {{"ApplyTor", "netsh failed"}}, std::nullopt,
       {"Inspect", "ApplyTor", "Clear", "Blackhole netsh failed"}, torBlocked("netsh failed")},
      {"tor apply fails, no kill switch", From::Off, "tor",
       {{"ApplyTor", "netsh failed"}, {"Blackhole", "firewall gone"}}, "netsh failed" + notInstalled,
       {"Inspect", "ApplyTor", "Clear", "Blackhole netsh failed"}, nothingHolds("netsh failed" + notInstalled)},
      {"IRVO", From::Off, "IRVO", {}, badMode, {}, std::nullopt},
      {"leading blank", From::Off, " off", {}, badMode, {}, std::nullopt},
      {"empty", From::Off, "", {}, badMode, {}, std::nullopt},
      {"other", From::Off, "vpn", {}, badMode, {}, std::nullopt},

      // From irvo with the tunnel up.
      {"irvo to off", From::Irvo, "off", {}, std::nullopt, {"Disconnect", "Clear"}, kOff},
      {"irvo to off, Disconnect fails", From::Irvo, "off", {{"Disconnect", "gone"}}, std::nullopt,
       {"Disconnect", "Clear"}, kOff},
      {"irvo to off, Clear fails", From::Irvo, "off", {{"Clear", "rules locked"}}, "rules locked",
       {"Disconnect", "Clear"}, nothingHolds("rules locked")},
      {"irvo again", From::Irvo, "irvo", {}, std::nullopt, irvoOK, kIrvoUp},
      {"irvo again, refused", From::Irvo, "irvo", {{"Connect", "no seats"}}, std::nullopt,
       {"Connect iad-1", bhNoSeats}, irvoBlocked(kNoSeatsReason)},
      {"irvo to tor", From::Irvo, "tor", {}, std::nullopt, torOK, kTorUp},
      {"irvo to tor, silent", From::Irvo, "tor", {{"Inspect", "timeout"}}, std::nullopt,
       {"Inspect", bhTorSilent}, torBlocked(kTorSilent)},
      {"irvo to tor, silent, no kill switch", From::Irvo, "tor",
       {{"Inspect", "timeout"}, {"Blackhole", "firewall gone"}}, kTorSilent + notInstalled,
       {"Inspect", bhTorSilent}, nothingHolds(kTorSilent + notInstalled)},
      {"irvo, trailing blank", From::Irvo, "tor ", {}, badMode, {}, std::nullopt},

      // From irvo refused (kill switch holding).
      {"refused to off", From::IrvoRefused, "off", {}, std::nullopt, {"Disconnect", "Clear"}, kOff},
      {"refused to irvo", From::IrvoRefused, "irvo", {}, std::nullopt, irvoOK, kIrvoUp},
      {"refused to tor", From::IrvoRefused, "tor", {}, std::nullopt, torOK, kTorUp},
      {"refused to Off", From::IrvoRefused, "Off", {}, badMode, {}, std::nullopt},

      // From tor.
      {"tor to off", From::Tor, "off", {}, std::nullopt, {"Clear"}, kOff},
      {"tor again", From::Tor, "tor", {}, std::nullopt, torOK, kTorUp},
      {"tor to irvo", From::Tor, "irvo", {}, std::nullopt, irvoOK, kIrvoUp},
      {"tor to irvo, apply fails", From::Tor, "irvo", {{"ApplyIrvo", "adapter missing"}}, std::nullopt,
       {"Connect iad-1", "ApplyIrvo", "Clear", "Blackhole adapter missing"},
       irvoBlocked("adapter missing")},
      {"tor to irvo, refused, no kill switch", From::Tor, "irvo",
       {{"Connect", "no seats"}, {"Blackhole", "firewall gone"}}, kNoSeatsReason + notInstalled,
       {"Connect iad-1", bhNoSeats}, nothingHolds(kNoSeatsReason + notInstalled)},

      // From tor with the client silent.
      {"tor silent to off", From::TorSilent, "off", {}, std::nullopt, {"Clear"}, kOff},
      {"tor silent to tor", From::TorSilent, "tor", {}, std::nullopt, torOK, kTorUp},
      {"tor silent to irvo", From::TorSilent, "irvo", {}, std::nullopt, irvoOK, kIrvoUp},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    w->fail.clear();
    auto c = make();
    switch (tc.from) {
      case From::Off: break;
      case From::Irvo: ASSERT_TRUE(set(*c, "irvo")); break;
      case From::IrvoRefused:
        w->fail = {{"Connect", "no seats"}};
        ASSERT_TRUE(set(*c, "irvo"));
        break;
      case From::Tor: ASSERT_TRUE(set(*c, "tor")); break;
      case From::TorSilent:
        w->fail = {{"Inspect", "refused"}};
        ASSERT_TRUE(set(*c, "tor"));
        break;
    }
    const Want start = startOf(tc.from);
    expectStatus(c->Status(), start, "start");

    w->fail = tc.fail;
    auto r = set(*c, tc.mode);
    if (tc.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, *tc.err);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    }
    EXPECT_EQ(w->calls, tc.calls);
    expectStatus(c->Status(), tc.want.value_or(start), "after");
  }
}

TEST_F(ControllerTest, ControlPlaneNotConfigured) {
  auto c = make(/*withControl=*/false);
  auto r = set(*c, "irvo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "IRVO control plane is not configured");
  EXPECT_TRUE(w->calls.empty());
  expectStatus(c->Status(), kOff, "irvo refused");

  ASSERT_TRUE(set(*c, "tor"));
  EXPECT_EQ(w->calls, (std::vector<std::string>{"Inspect", "ApplyTor"}));
  ASSERT_TRUE(set(*c, "off"));
  EXPECT_EQ(w->calls, std::vector<std::string>{"Clear"});
  expectStatus(c->Status(), kOff, "off");
}

TEST_F(ControllerTest, TorNotConfigured) {
  const std::string reason = "Tor inspection is not configured";
  auto c = make(/*withControl=*/true, /*withTor=*/false);

  w->fail = {{"Blackhole", "firewall gone"}};
  auto r = set(*c, "tor");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, reason + ": kill switch was not installed");
  EXPECT_EQ(w->calls, std::vector<std::string>{"Blackhole " + reason});
  expectStatus(c->Status(), nothingHolds(reason + ": kill switch was not installed"), "no kill switch");

  w->fail.clear();
  ASSERT_TRUE(set(*c, "tor"));
  EXPECT_EQ(w->calls, std::vector<std::string>{"Blackhole " + reason});
  expectStatus(c->Status(), torBlocked(reason), "blocked");
}

TEST_F(ControllerTest, TorDetailJoinsLimits) {
  struct Case {
    std::string coverage;
    std::vector<std::string> limits;
    std::string detail;
  };
  const Case cases[] = {
      {"socks-fail-closed", {}, "socks-fail-closed. "},
      {"socks-fail-closed", {"Only SOCKS apps are covered."}, "socks-fail-closed. Only SOCKS apps are covered."},
      {"tcp-and-dns-redirected", {"a", "b", "c"}, "tcp-and-dns-redirected. a b c"},
  };
  for (const auto& tc : cases) {
    w->avail.Coverage = tc.coverage;
    w->avail.HonestLimits = tc.limits;
    auto c = make();
    ASSERT_TRUE(set(*c, "tor"));
    const auto s = c->Status();
    EXPECT_EQ(s.Detail, tc.detail);
    EXPECT_EQ(s.Coverage, "device-tor");
  }
}

// The grant's private key must be zero once SetMode returns, however the
// step ended, and whole while the applier consumes it.
TEST_F(ControllerTest, PrivateKeyWipedOnEveryWayOut) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> fail;
    bool ok;
  };
  const Case cases[] = {
      {"success", {}, true},
      {"apply fails", {{"ApplyIrvo", "adapter missing"}}, true},
      {"apply and Clear fail", {{"ApplyIrvo", "adapter missing"}, {"Clear", "locked"}}, true},
      {"apply and Blackhole fail", {{"ApplyIrvo", "adapter missing"}, {"Blackhole", "gone"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    w->fail = tc.fail;
    w->keySeen = base::SharedBytes();
    w->keyIntactAtApply = false;
    auto c = make();
    EXPECT_EQ(set(*c, "irvo").has_value(), tc.ok);
    EXPECT_TRUE(w->keyIntactAtApply);
    ASSERT_EQ(w->keySeen.size(), 32u);
    EXPECT_TRUE(allZero(w->keySeen));
  }
}

TEST_F(ControllerTest, ExpiryShownInUTCUntilTheNextChange) {
  w->grantExpires = "2027-03-01T00:59:59.999999999+01:00";
  auto c = make();
  ASSERT_TRUE(set(*c, "irvo"));
  const auto up = c->Status();
  EXPECT_EQ(up.Expires, "2027-02-28T23:59:59Z");
  EXPECT_EQ(app::toJSON(up),
            R"({"mode":"irvo","tunnelUp":true,"killSwitch":true,"failClosed":true,)"
            R"("enforcement":"irvo-enforcement","backend":"irvo-backend","detail":"IRVO VPN",)"
            R"("coverage":"device","expires":"2027-02-28T23:59:59Z"})");

  // A refused renewal drops the expiry, as does any later mode.
  w->fail = {{"Connect", "no seats"}};
  ASSERT_TRUE(set(*c, "irvo"));
  EXPECT_EQ(c->Status().Expires, "");
  EXPECT_EQ(app::toJSON(c->Status()).find("expires"), std::string::npos);

  w->fail.clear();
  ASSERT_TRUE(set(*c, "irvo"));
  EXPECT_EQ(c->Status().Expires, "2027-02-28T23:59:59Z");
  ASSERT_TRUE(set(*c, "tor"));
  EXPECT_EQ(c->Status().Expires, "");
  ASSERT_TRUE(set(*c, "irvo"));
  ASSERT_TRUE(set(*c, "off"));
  EXPECT_EQ(c->Status().Expires, "");
  EXPECT_EQ(app::toJSON(c->Status()).find("expires"), std::string::npos);
}

TEST_F(ControllerTest, GrantWithoutExpiryShowsNone) {
  w->grantExpires = "0001-01-01T00:00:00Z";
  auto c = make();
  ASSERT_TRUE(set(*c, "irvo"));
  EXPECT_EQ(c->Status().Expires, "");
}

// Status waits for a change in progress and then reports its outcome.
TEST_F(ControllerTest, StatusWaitsForChangeInProgress) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  w->duringApplyIrvo = [&entered, releaseFuture] {
    entered.set_value();
    // Bounded, so a broken test cannot hang the run.
    releaseFuture.wait_for(30s);
  };
  auto c = make();

  auto change = std::async(std::launch::async, [&] {
    return c->SetMode(base::Context::Background(), "irvo").has_value();
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  std::promise<void> asking;
  auto status = std::async(std::launch::async, [&] {
    asking.set_value();
    return c->Status();
  });
  ASSERT_EQ(asking.get_future().wait_for(30s), std::future_status::ready);
  // The reader must still be waiting: the change holds the lock.
  EXPECT_EQ(status.wait_for(100ms), std::future_status::timeout);

  release.set_value();
  ASSERT_EQ(change.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(change.get());
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  const auto s = status.get();
  EXPECT_EQ(s.Mode, "irvo");
  EXPECT_TRUE(s.TunnelUp);
  EXPECT_EQ(s.Detail, "IRVO VPN");
}

// Look never waits: while a change runs it shows the last record and the
// change under way, and once the change ends it shows what Status shows.
TEST_F(ControllerTest, LookShowsTheLastRecordWithoutWaiting) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  auto c = make();
  ASSERT_TRUE(set(*c, "tor"));
  w->duringApplyIrvo = [&entered, releaseFuture] {
    entered.set_value();
    releaseFuture.wait_for(30s);
  };

  auto change = std::async(std::launch::async, [&] {
    return c->SetMode(base::Context::Background(), "irvo").has_value();
  });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  auto look = std::async(std::launch::async, [&] { return c->Look(); });
  ASSERT_EQ(look.wait_for(30s), std::future_status::ready) << "Look waited for the change";
  const app::Look during = look.get();
  EXPECT_TRUE(during.changing);
  EXPECT_EQ(during.changingTo, "irvo");
  EXPECT_EQ(during.asked, 2u);
  EXPECT_FALSE(during.blocked);
  EXPECT_FALSE(during.tunnelRuns);
  expectStatus(during.status, kTorUp, "during the change");

  release.set_value();
  ASSERT_EQ(change.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(change.get());
  const app::Look after = c->Look();
  EXPECT_FALSE(after.changing);
  EXPECT_EQ(after.changingTo, "");
  EXPECT_TRUE(after.tunnelRuns);
  EXPECT_FALSE(after.blocked);
  expectStatus(after.status, kIrvoUp, "after the change");

  // The supervisor's changes show too: a tunnel marked down, then expired.
  const auto t = c->CurrentTunnel();
  c->MarkTunnel(t.generation, false, "IRVO VPN: no handshake with the exit since then");
  EXPECT_FALSE(c->Look().status.TunnelUp);
  EXPECT_TRUE(c->Look().tunnelRuns);
  EXPECT_EQ(c->Look().status.Coverage, "device-blocked");
  ASSERT_TRUE(c->Expire(base::Context::Background(), t.generation, "IRVO grant expired"));
  expectStatus(c->Look().status, irvoBlocked("IRVO grant expired"), "after the expiry");
  EXPECT_TRUE(c->Look().blocked);
  EXPECT_FALSE(c->Look().tunnelRuns);
  EXPECT_EQ(c->Look().asked, 2u) << "the supervisor's changes are not asked for";
  EXPECT_EQ(app::toJSON(c->Look().status), app::toJSON(c->Status()));
  ASSERT_TRUE(c->Hold(base::Context::Background(), "held"));
  EXPECT_EQ(app::toJSON(c->Look().status), app::toJSON(c->Status()));
  EXPECT_TRUE(c->Look().blocked);
  EXPECT_FALSE(c->Look().changing);
  ASSERT_TRUE(set(*c, "off"));
  EXPECT_FALSE(c->Look().blocked);
  EXPECT_EQ(c->Look().asked, 4u);
}

// A machine that the applier changes step by step, as the Windows applier
// does: entering a mode clears what the last one left first, and the kill
// switch takes the tunnel down before it installs its blocks. A failure
// can strike before the operation's first change or after it, and an ended
// caller scope fails every step that runs a system tool.
struct Machine {
  bool tunnel = false;
  bool blocks = false;  // the kill switch's rules
  bool proxy = false;

  std::set<std::string> failEarly;  // fail before the first change
  std::set<std::string> failLate;   // fail after the first change
};

class MachineApplier : public app::Applier {
 public:
  explicit MachineApplier(std::shared_ptr<Machine> m) : m_(std::move(m)) {}

  base::Result<app::Result> ApplyTor(const base::Context& ctx, const tor::Availability&) override {
    if (m_->failEarly.count("ApplyTor")) return base::fail("tor refused early");
    m_->tunnel = false;
    if (m_->failLate.count("ApplyTor") || ctx.done()) return base::fail("proxy not set");
    m_->proxy = true;
    m_->blocks = true;
    return app::Result{"tor-backend", "tor-enforcement"};
  }
  base::Result<app::Result> ApplyIrvo(const base::Context& ctx, const wgconfig::Config&) override {
    if (m_->failEarly.count("ApplyIrvo")) return base::fail("not elevated");
    m_->tunnel = false;
    m_->proxy = false;
    if (m_->failLate.count("ApplyIrvo") || ctx.done()) return base::fail("adapter missing");
    m_->tunnel = true;
    m_->blocks = true;
    return app::Result{"irvo-backend", "irvo-enforcement"};
  }
  base::Result<app::Result> Blackhole(const base::Context& ctx, const std::string&) override {
    if (m_->failEarly.count("Blackhole")) return base::fail("not elevated");
    m_->tunnel = false;
    if (m_->failLate.count("Blackhole") || ctx.done()) return base::fail("firewall gone");
    m_->blocks = true;
    return app::Result{"block-backend", "block-enforcement"};
  }
  base::Result<void> Clear(const base::Context&) override {
    if (m_->failEarly.count("Clear")) return base::fail("rules locked");
    m_->tunnel = false;
    if (m_->failLate.count("Clear")) return base::fail("route failed");
    m_->proxy = false;  // the DNS blocks stay, as in "off"
    return {};
  }

 private:
  std::shared_ptr<Machine> m_;
};

// Whatever the record claims must hold on the machine. A claim of less
// protection than there is stays honest.
void expectRecordHolds(const app::Status& s, const Machine& m, const std::string& where) {
  if (s.TunnelUp) {
    EXPECT_TRUE(m.tunnel) << where << ": tunnelUp with no tunnel";
  }
  if (s.KillSwitch) {
    EXPECT_TRUE(m.blocks) << where << ": killSwitch with no blocks";
  }
  if (s.FailClosed) {
    EXPECT_TRUE(m.blocks) << where << ": failClosed with no blocks";
  }
  if (s.Coverage == "device") {
    EXPECT_TRUE(m.tunnel) << where << ": coverage device with no tunnel";
  }
  if (s.Coverage == "device-blocked" || s.Coverage == "device-tor") {
    EXPECT_TRUE(m.blocks) << where << ": coverage " << s.Coverage << " with no blocks";
  }
}

TEST_F(ControllerTest, RecordMatchesTheMachineAfterEveryChange) {
  struct Failure {
    const char* name;
    std::set<std::string> early, late, collaborators;
    bool cancelled = false;
  };
  const Failure failures[] = {
      {"none", {}, {}, {}},
      {"connect refused", {}, {}, {"Connect"}},
      {"tor silent", {}, {}, {"Inspect"}},
      {"apply refused before any change", {"ApplyIrvo", "ApplyTor"}, {}, {}},
      {"apply fails after clearing", {}, {"ApplyIrvo", "ApplyTor"}, {}},
      {"apply and kill switch fail late", {}, {"ApplyIrvo", "ApplyTor", "Blackhole"}, {}},
      {"apply and kill switch fail early", {"ApplyIrvo", "ApplyTor", "Blackhole"}, {}, {}},
      {"refused, kill switch fails late", {}, {"Blackhole"}, {"Connect", "Inspect"}},
      {"everything fails late", {}, {"ApplyIrvo", "ApplyTor", "Blackhole", "Clear"}, {}},
      {"clear fails early", {"Clear"}, {}, {}},
      {"caller's scope already ended", {}, {}, {}, true},
  };
  const char* modes[] = {"off", "irvo", "tor"};
  // Starting points: each mode entered cleanly, and each refusal held by
  // the kill switch.
  struct Start {
    const char* name;
    const char* mode;
    std::map<std::string, std::string> fail;
  };
  const Start starts[] = {
      {"off", "off", {}},
      {"irvo", "irvo", {}},
      {"tor", "tor", {}},
      {"irvo refused", "irvo", {{"Connect", "no seats"}}},
      {"tor refused", "tor", {{"Inspect", "refused"}}},
  };

  for (const auto& start : starts) {
    for (const char* to : modes) {
      for (const auto& f : failures) {
        const std::string where = std::string(start.name) + " -> " + to + ", " + f.name;
        SCOPED_TRACE(where);
        auto m = std::make_shared<Machine>();
        w->fail = start.fail;
        app::Controller c(std::make_unique<MachineApplier>(m), std::make_unique<FakeControl>(w),
                          std::make_unique<FakeTor>(w), kServer);
        ASSERT_TRUE(c.SetMode(base::Context::Background(), start.mode).has_value());
        expectRecordHolds(c.Status(), *m, "start");

        m->failEarly = f.early;
        m->failLate = f.late;
        w->fail.clear();
        for (const auto& name : f.collaborators) w->fail[name] = "down";
        auto scope = base::Context::WithCancel(base::Context::Background());
        if (f.cancelled) scope.cancel();
        const auto r = c.SetMode(scope.ctx, to);
        const auto s = c.Status();
        expectRecordHolds(s, *m, "after");
        if (!r) {
          // The error is returned and the record says why.
          EXPECT_EQ(s.Detail, r.error().text);
          EXPECT_FALSE(s.TunnelUp);
          EXPECT_FALSE(s.KillSwitch);
        } else {
          EXPECT_EQ(s.Mode, to);
        }
      }
    }
  }
}

TEST(ControllerJSON, ExactBytes) {
  struct Case {
    const char* name;
    app::Status s;
    std::string json;
  };
  const Case cases[] = {
      {"all set",
       {"tor", true, true, false, "wfp", "netsh", "d", "device-tor", "2027-01-31T23:59:59Z"},
       R"({"mode":"tor","tunnelUp":true,"killSwitch":true,"failClosed":false,"enforcement":"wfp",)"
       R"("backend":"netsh","detail":"d","coverage":"device-tor","expires":"2027-01-31T23:59:59Z"})"},
      {"escaping in detail",
       {"irvo", false, true, true, "", "", "<b>\"a\" & b</b>\n\xff", "device-blocked", ""},
       R"({"mode":"irvo","tunnelUp":false,"killSwitch":true,"failClosed":true,"enforcement":"",)"
       R"("backend":"","detail":"\u003cb\u003e\"a\" \u0026 b\u003c/b\u003e\n\ufffd",)"
       R"("coverage":"device-blocked"})"},
      {"escaping everywhere",
       {"a\\b", false, false, false, "\xe2\x80\xa8", "\xc3\xa9", "", "", ""},
       "{\"mode\":\"a\\\\b\",\"tunnelUp\":false,\"killSwitch\":false,\"failClosed\":false,"
       "\"enforcement\":\"\\u2028\",\"backend\":\"\xc3\xa9\",\"detail\":\"\",\"coverage\":\"\"}"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(app::toJSON(tc.s), tc.json) << tc.name;
  }
}

}  // namespace

namespace {

// An applier that also reports the lockdown hooks, and a note with Tor mode.
class HookedApplier : public FakeApplier {
 public:
  HookedApplier(std::shared_ptr<World> w, std::string note) : FakeApplier(w), w_(std::move(w)), note_(std::move(note)) {}
  void Prepare(const base::Context& ctx) override { w_->record(ctx, "Prepare"); }
  base::Result<void> Off(const base::Context& ctx) override {
    w_->record(ctx, "Off");
    return FakeApplier::Off(ctx);
  }
  base::Result<app::Result> ApplyTor(const base::Context& ctx, const tor::Availability& a) override {
    auto r = FakeApplier::ApplyTor(ctx, a);
    if (r) r->Note = note_;
    return r;
  }

 private:
  std::shared_ptr<World> w_;
  std::string note_;
};

class HookedController : public ControllerTest {
 protected:
  std::unique_ptr<app::Controller> makeHooked(std::string note = "", bool withControl = true) {
    return std::make_unique<app::Controller>(std::make_unique<HookedApplier>(w, std::move(note)),
                                             withControl ? std::make_unique<FakeControl>(w) : nullptr,
                                             std::make_unique<FakeTor>(w), kServer);
  }
};

TEST_F(HookedController, PrepareComesFirstInEveryChangeThatEntersAMode) {
  struct Case {
    const char* name;
    bool withControl;
    std::string mode;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"irvo", true, "irvo", {"Prepare", "Connect iad-1", "ApplyIrvo"}},
      {"tor", true, "tor", {"Prepare", "Inspect", "ApplyTor"}},
      {"off goes through Off, which clears", true, "off", {"Off", "Clear"}},
      {"irvo without a control plane calls nothing", false, "irvo", {}},
      {"an unknown mode calls nothing", true, "IRVO", {}},
  };
  for (const auto& c : cases) {
    auto ctl = makeHooked("", c.withControl);
    (void)set(*ctl, c.mode);
    EXPECT_EQ(w->calls, c.calls) << c.name;
  }
}

TEST_F(HookedController, TheApplierNoteEndsTheTorDetail) {
  struct Case {
    const char* name;
    std::vector<std::string> limits;
    std::string note;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"after the limits", {"UDP is dropped."}, "Direct TCP stays open.",
       "tcp-and-dns-redirected. UDP is dropped. Direct TCP stays open."},
      {"no limits: one blank only", {}, "Direct TCP stays open.", "tcp-and-dns-redirected. Direct TCP stays open."},
      {"no note: as before", {}, "", "tcp-and-dns-redirected. "},
  };
  for (const auto& c : cases) {
    w->avail.HonestLimits = c.limits;
    auto ctl = makeHooked(c.note);
    ASSERT_TRUE(set(*ctl, "tor").has_value()) << c.name;
    EXPECT_EQ(ctl->Status().Detail, c.detail) << c.name;
  }
}

TEST_F(HookedController, HoldAndLeave) {
  const Want held{"off", false, true, true, "block-backend", "block-enforcement", "held", "off", ""};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // a mode set first
    bool leave;                         // Leave rather than Hold
    std::map<std::string, std::string> fail;
    std::vector<std::string> calls;
    std::optional<Want> want;  // nullopt: the record stays
  };
  const std::vector<Case> cases = {
      {"hold from off", std::nullopt, false, {}, {"Blackhole held"}, held},
      {"hold ends a session", "irvo", false, {}, {"Disconnect", "Blackhole held"}, held},
      {"hold fails: nothing is claimed", "irvo", false, {{"Blackhole", "no firewall"}}, {"Disconnect", "Blackhole held"},
       std::nullopt},
      {"leave while a mode holds keeps the block", "tor", true, {}, {"Blackhole held"}, held},
      {"leave from VPN mode ends the session and keeps the block", "irvo", true, {}, {"Disconnect", "Blackhole held"}, held},
      {"leave while off goes off", std::nullopt, true, {}, {"Off", "Clear"}, kOff},
  };
  for (const auto& c : cases) {
    w->fail.clear();
    auto ctl = makeHooked();
    if (c.before) {
      ASSERT_TRUE(set(*ctl, *c.before).has_value()) << c.name;
    }
    const auto before = ctl->Status();
    w->fail = c.fail;
    w->calls.clear();
    auto ctx = base::Context::Background();
    auto r = c.leave ? ctl->Leave(ctx, "held") : ctl->Hold(ctx, "held");
    EXPECT_EQ(w->calls, c.calls) << c.name;
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      expectStatus(ctl->Status(), *c.want, c.name);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, "held: kill switch was not installed") << c.name;
      // The kill switch closed the tunnel before it failed: no tunnel and no
      // block may be claimed, and the detail says why.
      const auto s = ctl->Status();
      EXPECT_EQ(s.Mode, "off") << c.name;
      EXPECT_FALSE(s.TunnelUp) << c.name;
      EXPECT_FALSE(s.KillSwitch) << c.name;
      EXPECT_FALSE(s.FailClosed) << c.name;
      EXPECT_EQ(s.Detail, r.error().text) << c.name;
    }
  }
}

}  // namespace
