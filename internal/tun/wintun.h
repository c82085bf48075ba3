// The Windows TUN device on a Wintun adapter, with the choices CreateTUN
// makes for the product exposed for tests: where wintun.dll comes from, the
// ring size and how the MTU reaches the adapter's IP interfaces.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tun/tun.h"

namespace tun {

// Sizes of the rings between us and the driver: a power of two within
// Wintun's bounds. 8 MiB holds several thousand full-size packets, enough
// to ride out a scheduling hiccup of the reader without drops.
inline constexpr std::uint32_t kWintunMinRing = 128u * 1024;
inline constexpr std::uint32_t kWintunMaxRing = 64u * 1024 * 1024;
inline constexpr std::uint32_t kWintunDefaultRing = 8u * 1024 * 1024;
// The largest packet Wintun carries.
inline constexpr std::size_t kWintunMaxPacket = 0xFFFF;

// Sets the MTU of the IP interfaces (IPv4 and IPv6) of the adapter with
// the given locally unique identifier.
using SetMTUFunc = std::function<base::Result<void>(std::uint64_t luid, int mtu)>;

struct WintunOptions {
  std::string name;  // the adapter's name, as asked
  int mtu = 0;       // 0 leaves the adapter's own
  // Folder holding wintun.dll. Empty: the application's folder, then the
  // system folder; never the current folder or PATH.
  std::string dllDirectory;
  std::uint32_t ringCapacity = kWintunDefaultRing;
  // Empty: the IP helper API.
  SetMTUFunc setMTU;
};

// Loads wintun.dll, creates the adapter (tunnel type "WireGuard"), sets its
// MTU and starts a session. Every failure names its step and carries the
// system's message.
base::Result<std::unique_ptr<Device>> CreateWintun(const WintunOptions& opts);

// The MTU through SetIpInterfaceEntry for both families. An IPv6
// interface that does not exist (IPv6 disabled) is skipped; the IPv4 one
// may take a moment to appear after the adapter, so it is awaited briefly.
base::Result<void> SetInterfaceMTU(std::uint64_t luid, int mtu);

}  // namespace tun

#endif
