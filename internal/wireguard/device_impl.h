// The device's insides, shared by the files that implement it (one concern
// each: device.cpp the life cycle and the public calls, send.cpp the TUN
// side and everything that sends, receive.cpp the UDP side, handshake.cpp
// the handshake queue and messages, timers.cpp the timer pass,
// uapi_device.cpp the configuration protocol's get and set). Private to
// the device.
//
// Lock order: lifeMu (life cycle), then configMu (configuration: shared by
// the packet paths, exclusive for changes), then hsWorkMu (handshake
// handling), then one peer's mu, then a session's sendMu, then the index
// table's own lock. hsMu and timerMu guard only their queues and flags;
// neither is held while waiting for another lock. A session's receiveMu is
// never held while waiting for another lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <thread>
#include <vector>

#include "wireguard/allowedips.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/indextable.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/peer.h"
#include "wireguard/pool.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/workers.h"

namespace wireguard {

// A handshake message waiting for the handshake worker.
struct HandshakeJob {
  std::array<std::uint8_t, kInitiationSize> msg{};
  std::size_t len = 0;
  base::AddrPort from;
};

struct Device::Impl {
  Impl(std::unique_ptr<tun::Device> t, std::unique_ptr<Bind> b, Logger l, DeviceOptions o)
      : tun(std::move(t)),
        bind(std::move(b)),
        log(std::move(l)),
        opts(o),
        clock(o.clock ? o.clock : &systemClock),
        mtu(static_cast<std::size_t>(std::max(tun->MTU(), 576))),
        pool(kTransportHeaderSize + std::max<std::size_t>(mtu, 1280) + kPaddingMultiple + kTagSize),
        workers(o.cryptoHelpers.value_or(CryptoWorkers::DefaultHelpers())) {}

  // Batches of fewer packets than this are sealed or opened by the thread
  // that has them, alone: waking a helper would cost more than it saves.
  static constexpr std::size_t kParallelMin = 8;

  // ---- state ----
  std::unique_ptr<tun::Device> tun;
  std::unique_ptr<Bind> bind;
  Logger log;
  DeviceOptions opts;
  SystemClock systemClock;
  const Clock* clock;
  const std::size_t mtu;
  BufferPool pool;
  CryptoWorkers workers;

  std::mutex lifeMu;
  bool closed = false;
  std::atomic<bool> up{false};
  std::uint16_t boundPort = 0;
  std::vector<std::thread> receivers;
  std::thread handshakeWorker;
  std::thread timerThread;
  std::thread tunReader;
  std::atomic<bool> tunClosed{false};

  std::shared_mutex configMu;
  LocalIdentity identity;
  std::unique_ptr<CookieChecker> checker;
  std::uint16_t listenPort = 0;
  std::map<PublicKey, std::unique_ptr<Peer>> peers;
  std::vector<Peer*> peerOrder;
  AllowedIPs<Peer> allowed;

  IndexTable indices;

  std::mutex hsMu;
  std::condition_variable hsCv;
  std::deque<HandshakeJob> hsQueue;
  bool hsStop = false;
  std::atomic<std::int64_t> lastUnderLoad{0};  // clock ticks; 0: never
  std::optional<MonoTime> lastHandledHere;      // under hsMu
  // Held while a handshake message is handled, by the worker or by a
  // receiver, so they are handled one at a time as by one thread.
  std::mutex hsWorkMu;
  RateLimiter limiter;  // under hsWorkMu

  std::mutex timerMu;
  std::condition_variable timerCv;
  bool timerStop = false;

  EphemeralSupply ephemerals;

  MonoTime now() const { return clock->now(); }

  // ---- life cycle (device.cpp) ----
  base::Result<void> startUp();
  void stopThreads();
  // Under the peer's lock: forgets the handshake in progress.
  void dropHandshake(Peer& p);
  // Under the peer's lock: sessions and handshake gone, keys wiped.
  void zeroKeys(Peer& p);
  // Under the peer's lock: everything that lives only while the device is up.
  void resetPeer(Peer& p);

  // ---- sending (send.cpp), all under the peer's lock ----
  bool sendTo(Peer& p, std::span<const std::uint8_t> datagram);
  void sendInitiation(Peer& p, MonoTime t);
  bool sealAndSend(Peer& p, Buffer& buf, MonoTime t);
  void stage(Peer& p, BufferPtr b);
  void clearStaged(Peer& p);
  void flushStaged(Peer& p, MonoTime t);
  void sendPacket(Peer& p, BufferPtr b, MonoTime t);
  void sendKeepalive(Peer& p, MonoTime t);
  // The TUN reader's thread, and the runs it seals.
  struct SendRun;
  void tunLoop();
  void finishRun(SendRun& run, MonoTime t);
  void sendOne(Peer& p, std::span<const std::uint8_t> pkt, MonoTime t);

  // ---- receiving (receive.cpp) ----
  struct ReceiveGroup;
  struct OpenJob;
  struct OpenBatch;
  void receiveLoop(std::size_t which);
  void finishGroup(ReceiveGroup& g);
  void openPending(OpenBatch& b, ReceiveGroup& g, std::vector<std::span<const std::uint8_t>>& writes);
  void deliver(const OpenJob& j, const IndexEntry& entry, MonoTime t, ReceiveGroup& g,
               std::vector<std::span<const std::uint8_t>>& writes);

  // ---- handshake messages (handshake.cpp) ----
  void enqueueHandshake(std::span<const std::uint8_t> d, const base::AddrPort& from);
  bool handleHandshakeHere(std::span<const std::uint8_t> d, const base::AddrPort& from);
  bool underLoad(MonoTime t) const;
  void handshakeLoop();
  void handleHandshake(std::span<const std::uint8_t> d, const base::AddrPort& from);
  void handleInitiation(std::span<const std::uint8_t> d, const base::AddrPort& from, MonoTime t);
  void handleResponse(std::span<const std::uint8_t> d, const base::AddrPort& from, MonoTime t);
  void receiveCookieReply(std::span<const std::uint8_t> d);

  // ---- timers (timers.cpp) ----
  void timerLoop();
  void tick(Peer& p, MonoTime t);

  // ---- configuration (uapi_device.cpp) ----
  UapiResult<void> apply(ConfigChange& c);
  base::SecretString get();
};

}  // namespace wireguard
