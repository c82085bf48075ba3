// The tunnel engine: one WireGuard device brought up from a private key, a
// listen port and peers, over a TUN device (an adapter of the system, or a
// user-space TCP/IP stack inside this process).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/secure.h"
#include "tunnel/activity.h"
#include "wgconfig/config.h"

namespace netstack {
class Net;
}
namespace tun {
class Device;
}

namespace tunnel {

class Engine;
base::Result<std::unique_ptr<Engine>> StartNetstack(const base::IPAddr& localAddr, std::vector<base::IPAddr> dns,
                                                    int mtu, int listenPort, const base::SharedBytes& privateKey,
                                                    const std::vector<wgconfig::Peer>& peers);

// What the engine drives: a running WireGuard device (the wireguard
// module's, through WireGuardBackend in wireguard_backend.h; a double in
// tests).
class Backend {
 public:
  virtual ~Backend() = default;
  // Applies a set text of the WireGuard configuration protocol to the
  // running device, whole or not at all.
  virtual base::Result<void> Configure(std::string_view) { return base::fail("tunnel cannot be reconfigured"); }
  virtual tunnel::Activity Activity() const { return {}; }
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
  Engine(std::unique_ptr<Backend> dev, std::string name, std::shared_ptr<netstack::Net> net = nullptr);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const std::string& Name() const { return name_; }
  // The user-space network handle; null for an engine on a system adapter.
  netstack::Net* Net() const { return net_.get(); }
  base::Result<void> Down();
  void Close();
  base::Result<int> ListenPort() const;
  // Changes keys, peers or port of the running device through the
  // WireGuard configuration protocol (a set text), whole or not at all;
  // the adapter and its routes stay.
  base::Result<void> Configure(std::string_view uapi);
  tunnel::Activity Activity() const;

 private:
  // Stores the user-space stack's handle once the device is up.
  friend base::Result<std::unique_ptr<Engine>> StartNetstack(const base::IPAddr&, std::vector<base::IPAddr>, int, int,
                                                             const base::SharedBytes&,
                                                             const std::vector<wgconfig::Peer>&);
  std::unique_ptr<Backend> dev_;
  std::string name_;
  std::shared_ptr<netstack::Net> net_;
  bool closed_ = false;
};

// Down and Close that accept an absent engine: "tunnel is not up", nothing.
base::Result<void> Down(Engine* e);
void Close(Engine* e);

// The MTU used when the caller passes 0.
inline constexpr int kDefaultMTU = 1280;

// A WireGuard engine on a system adapter with the given name (Wintun on
// Windows, a TUN interface on Linux). The private key is consumed into the
// device's configuration before this returns; the caller may wipe it.
base::Result<std::unique_ptr<Engine>> StartTUN(const std::string& name, int mtu, const base::SharedBytes& privateKey,
                                               int listenPort, const std::vector<wgconfig::Peer>& peers);

// The one DNS server given to a user-space stack when the caller gives none.
inline constexpr const char* kDefaultNetstackDNS = "10.64.0.1";

// A WireGuard engine on a user-space TCP/IP stack inside this process,
// named "netstack"; its Net() handle dials and listens inside the tunnel.
base::Result<std::unique_ptr<Engine>> StartNetstack(const base::IPAddr& localAddr, std::vector<base::IPAddr> dns,
                                                    int mtu, int listenPort, const base::SharedBytes& privateKey,
                                                    const std::vector<wgconfig::Peer>& peers);

// The start-up shared by both forms, over a TUN device it takes: the device
// is created, configured while down, and brought up; every failure closes
// the device (and with it the TUN device) before it returns.
base::Result<std::unique_ptr<Engine>> start(std::unique_ptr<tun::Device> tun, const std::string& name, int mtu,
                                            const base::SharedBytes& privateKey, int listenPort,
                                            const std::vector<wgconfig::Peer>& peers);

// A fresh X25519 key pair: a clamped private key and its public key.
struct KeyPair {
  base::SharedBytes privateKey;
  base::SharedBytes publicKey;
};
base::Result<KeyPair> NewKey();

}  // namespace tunnel
