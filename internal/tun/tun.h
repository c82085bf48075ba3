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

  // Reads at least one packet: packet i goes into bufs[i] with its length
  // in sizes[i] (sizes.size() >= bufs.size()); returns how many. A device
  // that takes large segments from the system cuts them up here, so one
  // call may yield many packets. The default reads one.
  virtual base::Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                              std::span<std::size_t> sizes) {
    if (bufs.empty() || sizes.size() < bufs.size()) return base::fail("tun: no buffer to read into");
    auto n = Read(bufs[0]);
    if (!n) return std::unexpected(n.error());
    sizes[0] = *n;
    return 1;
  }

  // Writes packets in order; a device may hand consecutive segments of one
  // TCP flow to the system as one. Every packet is tried; the error, if
  // any, is the last one. The default writes them one by one.
  virtual base::Result<void> WriteBatch(std::span<const std::span<const std::uint8_t>> packets) {
    base::Result<void> result;
    for (const auto& p : packets) {
      if (auto w = Write(p); !w) result = w;
    }
    return result;
  }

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
