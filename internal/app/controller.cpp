#include "app/controller.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

namespace app {

namespace {

// Wipes the grant's private key when the step that received it ends, on
// every way out, after the fallback too.
class WipeOnExit {
 public:
  explicit WipeOnExit(const wgconfig::Config& cfg) : cfg_(cfg) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { cfg_.Wipe(); }

 private:
  const wgconfig::Config& cfg_;
};

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  base::json::appendQuoted(out, name);
  out.push_back(':');
  base::json::appendQuoted(out, value);
}

void appendMember(std::string& out, std::string_view name, bool value) {
  out.push_back(',');
  base::json::appendQuoted(out, name);
  out.append(value ? ":true" : ":false");
}

}  // namespace

std::string toJSON(const Status& s) {
  std::string out = "{\"mode\":";
  base::json::appendQuoted(out, s.Mode);
  appendMember(out, "tunnelUp", s.TunnelUp);
  appendMember(out, "killSwitch", s.KillSwitch);
  appendMember(out, "failClosed", s.FailClosed);
  appendMember(out, "enforcement", s.Enforcement);
  appendMember(out, "backend", s.Backend);
  appendMember(out, "detail", s.Detail);
  appendMember(out, "coverage", s.Coverage);
  if (!s.Expires.empty()) appendMember(out, "expires", s.Expires);
  out.push_back('}');
  return out;
}

namespace {

void appendTime(std::string& out, std::string_view name, std::optional<std::chrono::system_clock::time_point> t) {
  out.push_back(',');
  base::json::appendQuoted(out, name);
  out.push_back(':');
  if (!t) {
    out.append("null");
    return;
  }
  base::json::appendQuoted(out, base::Time::fromSystem(*t).formatRFC3339UTC());
}

void appendNumber(std::string& out, std::string_view name, std::optional<std::int64_t> n) {
  out.push_back(',');
  base::json::appendQuoted(out, name);
  out.push_back(':');
  out.append(n ? std::to_string(*n) : std::string("null"));
}

}  // namespace

std::string toJSON(const Health& h, std::chrono::system_clock::time_point now) {
  std::string out = "{\"mode\":";
  base::json::appendQuoted(out, h.Mode);
  appendMember(out, "tunnelUp", h.TunnelUp);
  const TunnelActivity a = h.Activity.value_or(TunnelActivity{});
  appendTime(out, "lastHandshake", a.lastHandshake);
  std::optional<std::int64_t> age;
  if (a.lastHandshake) {
    age = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *a.lastHandshake).count());
  }
  appendNumber(out, "handshakeAgeSeconds", age);
  appendTime(out, "lastReceived", a.lastReceived);
  appendNumber(out, "rxBytes", static_cast<std::int64_t>(a.rxBytes));
  appendNumber(out, "txBytes", static_cast<std::int64_t>(a.txBytes));
  out.append(",\"expires\":");
  if (h.Expires.empty()) {
    out.append("null");
  } else {
    base::json::appendQuoted(out, h.Expires);
  }
  out.push_back('}');
  return out;
}

class Controller::Changing {
 public:
  Changing(Controller& c, std::string_view to) : c_(c) {
    std::lock_guard lk(c_.lookMu_);
    ++c_.changes_;
    ++c_.published_.asked;
    c_.published_.changingTo = to;
  }
  Changing(const Changing&) = delete;
  Changing& operator=(const Changing&) = delete;
  ~Changing() {
    std::lock_guard lk(c_.lookMu_);
    if (--c_.changes_ == 0) c_.published_.changingTo.clear();
  }

 private:
  Controller& c_;
};

// Made after the controller's lock is taken, so it copies the record
// before the lock is given up, on every way out of the step.
class Controller::Publish {
 public:
  explicit Publish(Controller& c) : c_(c) {}
  Publish(const Publish&) = delete;
  Publish& operator=(const Publish&) = delete;
  ~Publish() {
    app::Status s = c_.statusLocked();
    std::lock_guard lk(c_.lookMu_);
    c_.published_.status = std::move(s);
    c_.published_.blocked = c_.blocked_;
    c_.published_.tunnelRuns = c_.running_;
  }

 private:
  Controller& c_;
};

Controller::Controller(std::unique_ptr<Applier> applier, std::unique_ptr<ControlClient> control,
                       std::unique_ptr<TorInspector> tor, std::string serverID)
    : applier_(std::move(applier)),
      control_(std::move(control)),
      tor_(std::move(tor)),
      serverID_(std::move(serverID)) {
  published_.status = statusLocked();
}

base::Result<void> Controller::SetMode(const base::Context& ctx, std::string_view mode) {
  const Changing changing(*this, mode);
  std::lock_guard lock(mu_);
  const Publish publish(*this);
  if (mode == "off") return offLocked(ctx);
  if (mode == "tor") return torLocked(ctx);
  if (mode == "irvo") return irvoLocked(ctx);
  return base::fail("mode must be irvo, tor, or off");
}

app::Status Controller::Status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

app::Look Controller::Look() const {
  std::lock_guard lk(lookMu_);
  app::Look l = published_;
  l.changing = changes_ > 0;
  return l;
}

app::Health Controller::Health() const {
  std::lock_guard lock(mu_);
  app::Health h;
  h.Mode = mode_;
  h.TunnelUp = tunnelUp_;
  if (running_) h.Activity = applier_->Activity();
  h.Expires = expires_.isZero() ? std::string() : expires_.formatRFC3339UTC();
  return h;
}

base::Result<void> Controller::offLocked(const base::Context& ctx) {
  // A session may be open even when the tunnel was refused; end it, but a
  // control plane that cannot be told must not keep the machine blocked.
  if (control_ && mode_ == "irvo") (void)control_->Disconnect(ctx);
  if (auto r = applier_->Off(ctx); !r) return nothingHoldsLocked(r.error().text);
  recordOffLocked("off");
  return {};
}

base::Result<void> Controller::irvoLocked(const base::Context& ctx) {
  if (!control_) return base::fail("IRVO control plane is not configured");
  applier_->Prepare(ctx);
  auto cfg = control_->Connect(ctx, serverID_);
  if (!cfg) {
    return failOrRefuse(ctx, "irvo", "IRVO control plane refused the session: " + cfg.error().text);
  }
  const WipeOnExit wipe(*cfg);
  auto applied = applier_->ApplyIrvo(ctx, *cfg);
  if (!applied) {
    (void)applier_->Clear(ctx);
    return failOrRefuse(ctx, "irvo", applied.error().text);
  }
  newRecordLocked(true);
  mode_ = "irvo";
  tunnelUp_ = true;
  kill_ = true;
  failClosed_ = true;
  backend_ = applied->Backend;
  enforce_ = applied->Enforcement;
  detail_ = "IRVO VPN";
  expires_ = cfg->Expires;
  return {};
}

base::Result<void> Controller::torLocked(const base::Context& ctx) {
  applier_->Prepare(ctx);
  if (!tor_) return failOrRefuse(ctx, "tor", "Tor inspection is not configured");
  auto avail = tor_->Inspect(ctx);
  if (!avail) {
    return failOrRefuse(
        ctx, "tor",
        "Tor client did not answer. Direct traffic stays blocked when the kill switch is installed.");
  }
  auto applied = applier_->ApplyTor(ctx, *avail);
  if (!applied) {
    (void)applier_->Clear(ctx);
    return failOrRefuse(ctx, "tor", applied.error().text);
  }
  std::string detail = avail->Coverage + ". ";
  for (std::size_t i = 0; i < avail->HonestLimits.size(); ++i) {
    if (i > 0) detail.push_back(' ');
    detail.append(avail->HonestLimits[i]);
  }
  if (!applied->Note.empty()) {
    if (detail.back() != ' ') detail.push_back(' ');
    detail.append(applied->Note);
  }
  newRecordLocked(false);
  mode_ = "tor";
  tunnelUp_ = false;
  kill_ = true;
  failClosed_ = true;
  backend_ = applied->Backend;
  enforce_ = applied->Enforcement;
  detail_ = std::move(detail);
  expires_ = base::Time();
  return {};
}

base::Result<void> Controller::failOrRefuse(const base::Context& ctx, const Mode& mode,
                                            const std::string& reason) {
  auto blocked = applier_->Blackhole(ctx, reason);
  if (!blocked) return nothingHoldsLocked(reason + ": kill switch was not installed");
  newRecordLocked(false);
  blocked_ = true;
  mode_ = mode;
  tunnelUp_ = false;
  kill_ = true;
  failClosed_ = true;
  backend_ = blocked->Backend;
  enforce_ = blocked->Enforcement;
  detail_ = reason;
  expires_ = base::Time();
  return {};
}

// Every path here comes after the applier touched the machine: a failed
// Clear or kill switch may have taken the tunnel down half way, so the
// record must not go on claiming a tunnel or a kill switch. It claims
// nothing that the applier did not report in place, and the detail says
// why. The error still goes back to the caller.
base::Result<void> Controller::nothingHoldsLocked(const std::string& why) {
  recordOffLocked(why);
  return base::fail(why);
}

void Controller::recordOffLocked(std::string detail) {
  newRecordLocked(false);
  mode_ = "off";
  tunnelUp_ = false;
  kill_ = false;
  failClosed_ = false;
  backend_.clear();
  enforce_.clear();
  detail_ = std::move(detail);
  expires_ = base::Time();
}

base::Result<void> Controller::Hold(const base::Context& ctx, const std::string& reason) {
  const Changing changing(*this, "off");
  std::lock_guard lock(mu_);
  const Publish publish(*this);
  return holdLocked(ctx, reason);
}

base::Result<void> Controller::Leave(const base::Context& ctx, const std::string& reason) {
  const Changing changing(*this, "off");
  std::lock_guard lock(mu_);
  const Publish publish(*this);
  if (kill_) return holdLocked(ctx, reason);
  return offLocked(ctx);
}

base::Result<void> Controller::holdLocked(const base::Context& ctx, const std::string& reason) {
  // The session ends with the mode, as on the way to "off"; the kill switch
  // then holds without one.
  if (control_ && mode_ == "irvo") (void)control_->Disconnect(ctx);
  return failOrRefuse(ctx, "off", reason);
}

void Controller::newRecordLocked(bool tunnelRuns) {
  ++generation_;
  running_ = tunnelRuns;
  blocked_ = false;
}

Controller::Tunnel Controller::CurrentTunnel() const {
  std::lock_guard lock(mu_);
  return Tunnel{generation_, running_, expires_};
}

base::Result<wgconfig::Config> Controller::FetchGrant(const base::Context& ctx) const {
  // The control client keeps nothing between calls, so it may be asked
  // while a mode change holds the lock.
  if (!control_) return base::fail("IRVO control plane is not configured");
  auto cfg = control_->Connect(ctx, serverID_);
  if (!cfg) return cfg;
  if (auto ready = applier_->ReadyGrant(ctx, *cfg); !ready) {
    cfg->Wipe();
    return std::unexpected(ready.error());
  }
  return cfg;
}

base::Result<bool> Controller::Renew(const base::Context& ctx, std::uint64_t generation,
                                     const wgconfig::Config& cfg) {
  const WipeOnExit wipe(cfg);
  std::lock_guard lock(mu_);
  const Publish publish(*this);
  if (generation != generation_ || !running_) return false;
  auto renewed = applier_->RenewIrvo(ctx, cfg);
  if (!renewed) {
    if (applier_->Activity()) return std::unexpected(renewed.error());  // the old grant still runs
    (void)applier_->Clear(ctx);
    if (auto r = failOrRefuse(ctx, "irvo", "IRVO grant renewal failed: " + renewed.error().text); !r) {
      return std::unexpected(r.error());
    }
    return std::unexpected(renewed.error());
  }
  expires_ = cfg.Expires;
  return true;
}

base::Result<void> Controller::Expire(const base::Context& ctx, std::uint64_t generation,
                                      const std::string& reason) {
  std::lock_guard lock(mu_);
  const Publish publish(*this);
  if (generation != generation_ || !running_) return {};
  (void)applier_->Clear(ctx);
  return failOrRefuse(ctx, "irvo", reason);
}

std::optional<TunnelActivity> Controller::Activity(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || !running_) return std::nullopt;
  return applier_->Activity();
}

void Controller::MarkTunnel(std::uint64_t generation, bool up, std::string detail) {
  std::lock_guard lock(mu_);
  const Publish publish(*this);
  if (generation != generation_ || !running_) return;
  tunnelUp_ = up;
  detail_ = std::move(detail);
}

base::Result<void> Controller::FollowGateway(const base::Context& ctx, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || !running_) return {};
  return applier_->FollowGateway(ctx);
}

app::Status Controller::statusLocked() const {
  app::Status s;
  s.Mode = mode_;
  s.TunnelUp = tunnelUp_;
  s.KillSwitch = kill_;
  s.FailClosed = failClosed_;
  s.Enforcement = enforce_;
  s.Backend = backend_;
  s.Detail = detail_;
  if (mode_ == "tor") {
    s.Coverage = "device-tor";
  } else if (mode_ == "irvo") {
    s.Coverage = tunnelUp_ ? "device" : "device-blocked";
  } else {
    s.Coverage = "off";
  }
  s.Expires = expires_.isZero() ? std::string() : expires_.formatRFC3339UTC();
  return s;
}

}  // namespace app
