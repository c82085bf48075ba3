// A TUN device: whole IP packets in and out. The WireGuard device runs over
// one; the user-space TCP/IP stack presents itself as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace tun {

class Device {
 public:
  virtual ~Device() = default;

  // Blocks until one packet has been read into buf and returns its length,
  // or fails once the device is closed ("tun device is closed"). A packet
  // longer than buf is an error for that packet only.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;

  // Writes one whole packet.
  virtual base::Result<void> Write(std::span<const std::uint8_t> packet) = 0;

  virtual int MTU() const = 0;
  virtual base::Result<std::string> Name() const = 0;

  // Releases the device and wakes a blocked Read. Safe to call twice.
  virtual void Close() = 0;
};

// A system TUN interface with the given name and MTU, up: on Linux through
// /dev/net/tun (root needed); on Windows a Wintun adapter with tunnel type
// "WireGuard".
base::Result<std::unique_ptr<Device>> CreateTUN(const std::string& name, int mtu);

}  // namespace tun
