// One configured peer as the device keeps it: its handshake, cookies,
// sessions, endpoint, timers, the packets waiting for a session, and what
// it has done lately. Private to the device.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/netip.h"
#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/keypairs.h"
#include "wireguard/keys.h"
#include "wireguard/noise.h"
#include "wireguard/pool.h"
#include "wireguard/timers.h"

namespace wireguard {

struct Peer {
  Peer(const PublicKey& pub, IndexTable& indices) : publicKey(pub), hs(pub), cookies(pub), sessions(indices) {}

  const PublicKey publicKey;
  std::mutex mu;  // everything below

  Handshake hs;
  CookieGenerator cookies;
  Key psk;
  std::optional<std::uint32_t> handshakeIndex;  // registered for our handshake in progress
  Keypairs sessions;
  std::optional<base::AddrPort> endpoint;
  std::uint16_t keepaliveInterval = 0;

  PeerTimers timers;
  std::optional<MonoTime> lastInitiationConsumed;

  std::deque<BufferPtr> staged;

  std::optional<WallTime> lastHandshake;
  std::optional<MonoTime> lastReceived;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

}  // namespace wireguard
