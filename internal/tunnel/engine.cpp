#include "tunnel/engine.h"

namespace tunnel {

Engine::Engine(std::unique_ptr<Backend> dev, std::string name, std::shared_ptr<netstack::Net> net)
    : dev_(std::move(dev)), name_(std::move(name)), net_(std::move(net)) {}

Engine::~Engine() { Close(); }

base::Result<void> Engine::Down() {
  if (!dev_) return base::fail("tunnel is not up");
  return dev_->Down();
}

void Engine::Close() {
  if (dev_ && !closed_) {
    closed_ = true;
    dev_->Close();
  }
}

base::Result<int> Engine::ListenPort() const {
  if (!dev_) return base::fail("tunnel is not up");
  return dev_->ListenPort();
}

base::Result<void> Engine::Configure(std::string_view uapi) {
  if (!dev_ || closed_) return base::fail("tunnel is not up");
  return dev_->Configure(uapi);
}

tunnel::Activity Engine::Activity() const {
  if (!dev_ || closed_) return {};
  return dev_->Activity();
}

base::Result<void> Down(Engine* e) {
  if (!e) return base::fail("tunnel is not up");
  return e->Down();
}

void Close(Engine* e) {
  if (e) e->Close();
}

}  // namespace tunnel
