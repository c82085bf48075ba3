// The tunnel engine: one WireGuard device brought up from a private key, a
// listen port and peers, over a TUN device (an adapter of the system, or a
// user-space TCP/IP stack inside this process).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secure.h"
#include "wgconfig/config.h"

namespace netstack {
class Net;
}

namespace tunnel {

// What the engine needs of a running WireGuard device.
class Device {
 public:
  virtual ~Device() = default;
  // Stops every peer and closes the UDP socket: no packet enters or leaves.
  virtual base::Result<void> Down() = 0;
  // Takes the device down and releases everything, its TUN device included.
  virtual void Close() = 0;
  virtual base::Result<int> ListenPort() const = 0;
};

class Engine {
 public:
  // Only the start functions make engines, once the device is up; tests
  // may make one over a device double.
  Engine(std::unique_ptr<Device> dev, std::string name, std::shared_ptr<netstack::Net> net = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& Name() const { return name_; }
  // The user-space network handle; null for an engine on a system adapter.
  netstack::Net* Net() const { return net_.get(); }
  base::Result<void> Down();
  void Close();
  base::Result<int> ListenPort() const;

 private:
  std::unique_ptr<Device> dev_;
  std::string name_;
  std::shared_ptr<netstack::Net> net_;
  bool closed_ = false;
};

// Down and Close that accept an absent engine: "tunnel is not up", nothing.
base::Result<void> Down(Engine* e);
void Close(Engine* e);

}  // namespace tunnel
