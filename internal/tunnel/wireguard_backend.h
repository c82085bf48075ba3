// The wireguard module's device as the engine's backend. It lives here,
// with the module that depends on the device, not the other way round.
#pragma once

#include <memory>
#include <utility>

#include "tunnel/engine.h"
#include "wireguard/device.h"

namespace tunnel {

class WireGuardBackend final : public Backend {
 public:
  explicit WireGuardBackend(std::unique_ptr<wireguard::Device> dev) : dev_(std::move(dev)) {}
  base::Result<void> Down() override { return dev_->Down(); }
  void Close() override { dev_->Close(); }
  base::Result<int> ListenPort() const override { return dev_->ListenPort(); }
  base::Result<void> Configure(std::string_view uapi) override { return dev_->Set(uapi); }
  tunnel::Activity Activity() const override {
    auto a = dev_->activity();
    return {a.lastHandshake, a.lastReceived, a.rxBytes, a.txBytes, a.waiting};
  }
  wireguard::Device& device() { return *dev_; }

 private:
  std::unique_ptr<wireguard::Device> dev_;
};

}  // namespace tunnel
