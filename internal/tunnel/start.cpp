#include <array>

#include "crypto/x25519.h"
#include "netstack/netstack.h"
#include "tun/tun.h"
#include "tunnel/engine.h"
#include "tunnel/wireguard_backend.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"

namespace tunnel {

base::Result<std::unique_ptr<Engine>> start(std::unique_ptr<tun::Device> tunDev, const std::string& name, int mtu,
                                            const base::SharedBytes& privateKey, int listenPort,
                                            const std::vector<wgconfig::Peer>& peers) {
  (void)mtu;  // the TUN device already has it
  wireguard::Logger logger(wireguard::Logger::Level::silent, "irvo");
  auto dev = wireguard::Device::Create(std::move(tunDev), wireguard::newUDPBind(), std::move(logger));
  if (!dev) return std::unexpected(dev.error());
  std::unique_ptr<wireguard::Device> device = std::move(*dev);

  wgconfig::Config keyOnly;
  keyOnly.PrivateKey = privateKey;
  auto text = keyOnly.UAPI(listenPort, peers);
  if (!text) {
    device->Close();
    return std::unexpected(text.error());
  }
  if (!device->Set(text->view())) {
    device->Close();
    return base::fail("wireguard configuration rejected");
  }
  if (auto up = device->Up(); !up) {
    device->Close();
    return std::unexpected(up.error());
  }
  return std::make_unique<Engine>(std::make_unique<WireGuardBackend>(std::move(device)), name);
}

base::Result<std::unique_ptr<Engine>> StartTUN(const std::string& name, int mtu, const base::SharedBytes& privateKey,
                                               int listenPort, const std::vector<wgconfig::Peer>& peers) {
  if (mtu == 0) mtu = kDefaultMTU;
  auto tunDev = tun::CreateTUN(name, mtu);
  if (!tunDev) return std::unexpected(tunDev.error());
  std::string actual = name;
  if (auto reported = (*tunDev)->Name(); reported && !reported->empty()) actual = *reported;
  return start(std::move(*tunDev), actual, mtu, privateKey, listenPort, peers);
}

base::Result<std::unique_ptr<Engine>> StartNetstack(const base::IPAddr& localAddr, std::vector<base::IPAddr> dns,
                                                    int mtu, int listenPort, const base::SharedBytes& privateKey,
                                                    const std::vector<wgconfig::Peer>& peers) {
  if (mtu == 0) mtu = kDefaultMTU;
  if (dns.empty()) dns.push_back(base::IPAddr::parse(kDefaultNetstackDNS).value());
  auto stack = netstack::Create({localAddr}, dns, mtu);
  if (!stack) return std::unexpected(stack.error());
  auto engine = start(std::move(stack->dev), "netstack", mtu, privateKey, listenPort, peers);
  if (!engine) return std::unexpected(engine.error());
  (*engine)->net_ = std::move(stack->net);
  return engine;
}

base::Result<KeyPair> NewKey() {
  crypto::Key priv = crypto::x25519::newPrivateKey();
  crypto::PublicKey pub{};
  if (!crypto::x25519::publicKey(pub, priv)) return base::fail("x25519: cannot compute the public key");
  return KeyPair{base::SharedBytes(std::span<const std::uint8_t>(priv.data(), priv.size())),
                 base::SharedBytes(std::span<const std::uint8_t>(pub.data(), pub.size()))};
}

}  // namespace tunnel
