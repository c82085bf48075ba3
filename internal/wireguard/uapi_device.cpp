// The configuration protocol on the device: a parsed set applied whole
// (uapi.cpp parses it), and the get answer.
#include <string>

#include "wireguard/device_impl.h"
#include "wireguard/timers.h"

namespace wireguard {

namespace {

void appendHex(std::string& out, const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).push_back('=');
  out.append(value).push_back('\n');
}

}  // namespace

UapiResult<void> Device::Impl::apply(ConfigChange& c) {
  if (closed) return std::unexpected(UapiError{kErrnoIO, "device is closed"});
  // The only steps that can fail come first, before anything changes.
  std::optional<LocalIdentity> newIdentity;
  if (c.privateKey && !c.privateKey->isZero()) {
    auto id = LocalIdentity::fromPrivateKey(*c.privateKey);
    if (!id) return std::unexpected(UapiError{kErrnoIO, id.error().text});
    newIdentity = std::move(*id);
  } else if (c.privateKey) {
    newIdentity = LocalIdentity();
  }
  std::uint16_t current;
  {
    std::shared_lock cfg(configMu);
    current = listenPort;
  }
  if (c.listenPort && up.load() && (*c.listenPort != current || *c.listenPort == 0)) {
    // Move the sockets: stop the receivers, open the new port, and go
    // back to the old one if that fails.
    bind->Close();
    for (auto& t : receivers) t.join();
    receivers.clear();
    auto opened = bind->Open(*c.listenPort);
    std::optional<UapiError> err;
    if (!opened) {
      err = UapiError{kErrnoAddressInUse, opened.error().text};
      opened = bind->Open(boundPort);
    }
    if (!opened) {
      // Not even the old port: the device cannot carry packets any more.
      log.error("udp: " + opened.error().text);
      up = false;
      stopThreads();
      // The device is down now: its sessions go as with Down, keys wiped.
      std::unique_lock cfg(configMu);
      for (Peer* p : peerOrder) {
        std::lock_guard lk(p->mu);
        resetPeer(*p);
      }
      return std::unexpected(err ? *err : UapiError{kErrnoAddressInUse, opened.error().text});
    }
    boundPort = *opened;
    for (std::size_t i = 0; i < bind->Receivers(); ++i) receivers.emplace_back([this, i] { receiveLoop(i); });
    if (err) return std::unexpected(*err);
  }

  std::unique_lock cfg(configMu);
  if (c.listenPort) listenPort = *c.listenPort;
  auto removePeer = [&](Peer* p) {
    {
      std::lock_guard lk(p->mu);
      resetPeer(*p);
    }
    allowed.removePeer(p);
    peerOrder.erase(std::find(peerOrder.begin(), peerOrder.end(), p));
    const PublicKey key = p->publicKey;
    peers.erase(key);
  };
  if (newIdentity) {
    const bool same = identity.valid() && newIdentity->valid() &&
                      constantTimeEqual(identity.publicKey(), newIdentity->publicKey());
    if (!same) {
      identity = std::move(*newIdentity);
      checker = identity.valid() ? std::make_unique<CookieChecker>(identity.publicKey()) : nullptr;
      // Sessions and handshakes belong to the old key.
      for (Peer* p : std::vector<Peer*>(peerOrder)) {
        if (identity.valid() && p->publicKey == identity.publicKey()) {
          removePeer(p);
          continue;
        }
        std::lock_guard lk(p->mu);
        zeroKeys(*p);
      }
    }
  }
  if (c.replacePeers) {
    for (Peer* p : std::vector<Peer*>(peerOrder)) removePeer(p);
  }
  std::vector<Peer*> keepaliveNow;
  for (auto& pc : c.peers) {
    auto it = peers.find(pc.publicKey);
    Peer* p = it == peers.end() ? nullptr : it->second.get();
    if (pc.remove) {
      if (p) removePeer(p);
      continue;
    }
    if (!p && pc.updateOnly) continue;
    // A peer with our own key would be ourselves.
    if (identity.valid() && pc.publicKey == identity.publicKey()) continue;
    if (!p) {
      auto owned = std::make_unique<Peer>(pc.publicKey, indices);
      p = owned.get();
      peers.emplace(pc.publicKey, std::move(owned));
      peerOrder.push_back(p);
    }
    std::lock_guard lk(p->mu);
    if (pc.presharedKey) {
      p->psk = *pc.presharedKey;
      p->hs.setPresharedKey(p->psk);
    }
    if (pc.endpoint) p->endpoint = *pc.endpoint;
    if (pc.keepalive) {
      const bool was = p->keepaliveInterval > 0;
      p->keepaliveInterval = *pc.keepalive;
      timersKeepaliveIntervalSet(*p);
      if (!was && p->keepaliveInterval > 0 && up.load()) keepaliveNow.push_back(p);
    }
    if (pc.replaceAllowedIPs) allowed.removePeer(p);
    for (const auto& prefix : pc.allowedIPs) allowed.insert(prefix, p);
  }
  // The static-static DH of every peer now rather than on its first
  // handshake: one X25519 fewer on the way to a first session. A key that
  // gives no usable secret is refused when a handshake needs it.
  if (identity.valid()) {
    for (Peer* p : peerOrder) {
      std::lock_guard lk(p->mu);
      (void)p->hs.prepareStaticStatic(identity);
    }
  }
  for (Peer* p : keepaliveNow) {
    if (!peers.contains(p->publicKey) || peers.at(p->publicKey).get() != p) continue;
    std::lock_guard lk(p->mu);
    sendKeepalive(*p, now());
  }
  return {};
}

base::SecretString Device::Impl::get() {
  std::shared_lock cfg(configMu);
  std::size_t size = 256;
  for (Peer* p : peerOrder) size += 640 + 64 * allowed.entriesOf(p).size();
  std::string out;
  out.reserve(size);
  if (identity.valid()) {
    out.append("private_key=");
    appendHex(out, identity.privateKey().data(), kKeySize);
    out.push_back('\n');
  }
  const std::uint16_t port = up.load() ? boundPort : listenPort;
  if (port != 0) appendLine(out, "listen_port", std::to_string(port));
  for (Peer* p : peerOrder) {
    std::lock_guard lk(p->mu);
    out.append("public_key=");
    appendHex(out, p->publicKey.data(), kKeySize);
    out.push_back('\n');
    if (!p->psk.isZero()) {
      out.append("preshared_key=");
      appendHex(out, p->psk.data(), kKeySize);
      out.push_back('\n');
    }
    appendLine(out, "protocol_version", "1");
    if (p->endpoint) {
      if (out.capacity() - out.size() < 128 + p->endpoint->addr.zone().size()) {
        // Never let the text move (and leave a copy of the key behind).
        break;
      }
      appendLine(out, "endpoint", p->endpoint->toString());
    }
    std::int64_t sec = 0, nsec = 0;
    if (p->lastHandshake) {
      auto since = p->lastHandshake->time_since_epoch();
      sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - std::chrono::seconds(sec)).count();
    }
    appendLine(out, "last_handshake_time_sec", std::to_string(sec));
    appendLine(out, "last_handshake_time_nsec", std::to_string(nsec));
    appendLine(out, "tx_bytes", std::to_string(p->txBytes));
    appendLine(out, "rx_bytes", std::to_string(p->rxBytes));
    appendLine(out, "persistent_keepalive_interval", std::to_string(p->keepaliveInterval));
    for (const auto& prefix : allowed.entriesOf(p)) appendLine(out, "allowed_ip", prefix.toString());
  }
  return base::SecretString(std::move(out));
}

}  // namespace wireguard
