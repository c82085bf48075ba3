// The system applier: puts the machine into VPN mode, Tor mode, the kill
// switch or back to nothing, only by running netsh, route and reg.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secure.h"
#include "system/run.h"
#include "tor/tor.h"
#include "tunnel/engine.h"
#include "wgconfig/config.h"

namespace sys {

// Starts a WireGuard engine on a system adapter: name, MTU, private key,
// listen port (0: any) and peers, as tunnel::StartTUN takes them.
using StartTUNFunc = std::function<base::Result<std::unique_ptr<tunnel::Engine>>(
    const std::string& name, int mtu, const base::SharedBytes& privateKey, int listenPort,
    const std::vector<wgconfig::Peer>& peers)>;

class Windows : public app::Applier {
 public:
  // The service passes tunnel::StartTUN and the real elevation test; tests
  // pass doubles.
  explicit Windows(StartTUNFunc startTUN, std::function<bool()> elevated = &isElevated);

  base::Result<app::Result> ApplyTor(const base::Context& ctx, const tor::Availability& a) override;
  base::Result<app::Result> ApplyIrvo(const base::Context& ctx, const wgconfig::Config& cfg) override;
  base::Result<app::Result> Blackhole(const base::Context& ctx, const std::string& reason) override;
  base::Result<void> Clear(const base::Context& ctx) override;

  // The running tunnel engine, or none. The applier is its only owner.
  std::unique_ptr<tunnel::Engine> engine;
  // The exit endpoint's address text that has a host route through the
  // physical gateway; empty when none is recorded.
  std::string endpoint;

  // The Backend label of VPN mode.
  static constexpr const char* kIrvoBackend = "irvo-wireguard-wintun";

 private:
  void closeEngine();
  base::Result<void> installDNSBlocks(const base::Context& ctx);

  StartTUNFunc startTUN_;
  std::function<bool()> elevated_;
};

}  // namespace sys
