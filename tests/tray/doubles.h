// A controller whose collaborators record what the tray made it do: every
// call, the scope it ran under and the thread it ran on, in one log that
// the window system's trace can share.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/controller.h"
#include "base/context.h"

namespace traytest {

struct Event {
  std::string name;
  std::optional<base::Context> ctx;  // for controller collaborators
  std::thread::id thread;
};

struct World {
  mutable std::mutex mu;
  std::vector<Event> events;
  std::map<std::string, std::string> fail;  // call name -> error text
  std::map<std::string, std::function<void()>> hooks;  // call name -> run inside the call

  void setHook(const std::string& name, std::function<void()> fn) {
    std::lock_guard lk(mu);
    hooks[name] = std::move(fn);
  }
  void runHook(const std::string& name) const {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      auto it = hooks.find(name);
      if (it != hooks.end()) fn = it->second;
    }
    if (fn) fn();
  }

  void add(std::string name, std::optional<base::Context> ctx = std::nullopt) {
    std::lock_guard lk(mu);
    events.push_back({std::move(name), std::move(ctx), std::this_thread::get_id()});
  }
  std::optional<std::string> failure(const std::string& name) const {
    std::lock_guard lk(mu);
    auto it = fail.find(name);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
  void setFailure(const std::string& name, const std::string& text) {
    std::lock_guard lk(mu);
    fail[name] = text;
  }
  std::vector<Event> snapshot() const {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<std::string> names() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu);
    events.clear();
  }
};

class RecordingApplier : public app::Applier {
 public:
  explicit RecordingApplier(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<app::Result> ApplyTor(const base::Context& ctx, const tor::Availability&) override {
    return answer(ctx, "ApplyTor", {"tor-backend", "tor-enforcement"});
  }
  base::Result<app::Result> ApplyIrvo(const base::Context& ctx, const wgconfig::Config&) override {
    return answer(ctx, "ApplyIrvo", {"irvo-backend", "irvo-enforcement"});
  }
  base::Result<app::Result> Blackhole(const base::Context& ctx, const std::string&) override {
    return answer(ctx, "Blackhole", {"block-backend", "block-enforcement"});
  }
  base::Result<void> Clear(const base::Context& ctx) override {
    w_->add("Clear", ctx);
    if (auto e = w_->failure("Clear")) return base::fail(*e);
    return {};
  }

 private:
  base::Result<app::Result> answer(const base::Context& ctx, const std::string& name, app::Result r) {
    w_->add(name, ctx);
    w_->runHook(name);
    if (auto e = w_->failure(name)) return base::fail(*e);
    return r;
  }
  std::shared_ptr<World> w_;
};

class RecordingControl : public app::ControlClient {
 public:
  explicit RecordingControl(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<wgconfig::Config> Connect(const base::Context& ctx, const std::string&) override {
    w_->add("Connect", ctx);
    if (auto e = w_->failure("Connect")) return base::fail(*e);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5A);
    wgconfig::Config cfg;
    cfg.PrivateKey = base::SharedBytes(key);
    return cfg;
  }
  base::Result<void> Disconnect(const base::Context& ctx) override {
    w_->add("Disconnect", ctx);
    return {};
  }

 private:
  std::shared_ptr<World> w_;
};

class RecordingTor : public app::TorInspector {
 public:
  explicit RecordingTor(std::shared_ptr<World> w) : w_(std::move(w)) {}
  base::Result<tor::Availability> Inspect(const base::Context& ctx) override {
    w_->add("Inspect", ctx);
    tor::Availability a;
    a.SOCKS = true;
    a.Transparent = true;
    a.Coverage = "tcp-and-dns-redirected";
    return a;
  }

 private:
  std::shared_ptr<World> w_;
};

inline std::unique_ptr<app::Controller> makeController(const std::shared_ptr<World>& w) {
  return std::make_unique<app::Controller>(std::make_unique<RecordingApplier>(w),
                                           std::make_unique<RecordingControl>(w),
                                           std::make_unique<RecordingTor>(w), "iad-1");
}

}  // namespace traytest
