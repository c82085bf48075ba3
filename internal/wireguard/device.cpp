#include "wireguard/device.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wireguard/allowedips.h"
#include "wireguard/cookie.h"
#include "crypto/random.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/protocol.h"
#include "wireguard/transport.h"
#include "wireguard/workers.h"

namespace wireguard {

namespace {

using namespace std::chrono_literals;

// Packets waiting for a session, per peer; the oldest go first when full.
constexpr std::size_t kMaxStaged = 128;
// Free buffers kept for reuse.
constexpr std::size_t kMaxPooled = 1024;
// Handshakes a source address may have handled per second under load,
// and the burst it may use at once.
constexpr double kHandshakesPerSecond = 20;
constexpr double kHandshakeBurst = 5;
// How long the device stays under load after the queue was last long.
constexpr auto kUnderLoadAfter = 1s;
// A peer's rekey on receive: once a session it initiated is this old.
constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
constexpr auto kZeroKeysAfter = 3 * kRejectAfterTime;
// Random delay added to each handshake retry so peers do not fall in step.
constexpr int kRetryJitterMs = 334;
// A peer's initiations are taken at most this often: one that comes sooner
// after the last one accepted is dropped as soon as its sender is known
// (the one Diffie-Hellman step that reveals the sender is unavoidable; the
// timestamp check, the response and the session keys are skipped), so a
// burst neither costs that work nor replaces the session the first one
// started. 50 a second, as WireGuard's implementations allow.
constexpr auto kInitiationInterval = 20ms;
// A receiver may handle a handshake message itself at most this often (see
// handleHandshakeHere).
constexpr auto kHandshakeHereInterval = 20ms;

std::uint32_t randomU32() {
  std::uint8_t b[4];
  crypto::randomNonce(b);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// A buffer big enough for one packet of the TUN device sealed in place.
struct Buffer {
  explicit Buffer(std::size_t size) : bytes(size) {}
  std::vector<std::uint8_t> bytes;
  std::size_t len = 0;  // plaintext bytes at kTransportHeaderSize
};
using BufferPtr = std::unique_ptr<Buffer>;

// Buffers are made once and then recycled, so a steady stream of staged
// packets allocates nothing.
class BufferPool {
 public:
  explicit BufferPool(std::size_t size) : size_(size) {}
  BufferPtr get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        BufferPtr b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique<Buffer>(size_);
  }
  void put(BufferPtr b) {
    if (!b) return;
    // Staged packets are plaintext that the device was asked to protect.
    base::secureZero(b->bytes.data(), kTransportHeaderSize + b->len);
    b->len = 0;
    std::lock_guard lk(mu_);
    if (free_.size() < kMaxPooled) free_.push_back(std::move(b));
  }
  std::size_t bufferSize() const { return size_; }

 private:
  std::size_t size_;
  std::mutex mu_;
  std::vector<BufferPtr> free_;
};

struct Peer;

// One session with a peer.
struct Session {
  Session(Keypair k, MonoTime t) : kp(std::move(k)), created(t) {}
  Keypair kp;
  MonoTime created;
  std::atomic<std::uint64_t> sendCounter{0};
  // Held while a thread seals with this session (a run, or one packet).
  std::mutex sendMu;
  std::mutex receiveMu;  // the receive window (accept, open) is not reentrant
  bool rekeyOnReceiveDone = false;  // under the peer's lock
};
using SessionPtr = std::shared_ptr<Session>;

struct Peer {
  explicit Peer(const PublicKey& pub) : publicKey(pub), hs(pub), cookies(pub) {}

  const PublicKey publicKey;
  std::mutex mu;  // everything below

  Handshake hs;
  CookieGenerator cookies;
  Key psk;
  std::optional<std::uint32_t> handshakeIndex;  // registered for our handshake in progress
  SessionPtr previous, current, next;
  std::optional<base::AddrPort> endpoint;
  std::uint16_t keepaliveInterval = 0;

  std::optional<MonoTime> lastInitiationSent;
  std::optional<MonoTime> attemptsStarted;
  std::optional<MonoTime> retransmitAt;
  std::optional<MonoTime> sendKeepaliveAt;
  std::optional<MonoTime> newHandshakeAt;
  std::optional<MonoTime> zeroKeysAt;
  std::optional<MonoTime> persistentAt;
  std::optional<MonoTime> lastInitiationConsumed;

  std::deque<BufferPtr> staged;

  std::optional<WallTime> lastHandshake;
  std::optional<MonoTime> lastReceived;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
};

struct IndexEntry {
  Peer* peer = nullptr;
  SessionPtr session;  // null: a handshake in progress
};

struct HandshakeJob {
  std::array<std::uint8_t, kInitiationSize> msg{};
  std::size_t len = 0;
  base::AddrPort from;
};

// Token buckets per source address, for handshakes under load.
class RateLimiter {
 public:
  bool allow(const base::IPAddr& addr, MonoTime now) {
    if (++sinceSweep_ >= 1024) sweep(now);
    auto& b = buckets_[addr.bytes()];
    if (b.last == MonoTime{}) {
      b.tokens = kHandshakeBurst;
    } else {
      double elapsed = std::chrono::duration<double>(now - b.last).count();
      if (elapsed > 0) b.tokens = std::min(kHandshakeBurst, b.tokens + elapsed * kHandshakesPerSecond);
    }
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    double tokens = 0;
    MonoTime last{};
  };
  void sweep(MonoTime now) {
    sinceSweep_ = 0;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      it = now - it->second.last > 1s ? buckets_.erase(it) : std::next(it);
    }
  }
  // IPv4 addresses sit in the first four bytes, the rest zero, so they
  // cannot collide with IPv6 addresses that matter.
  std::map<std::array<std::uint8_t, 16>, Bucket> buckets_;
  std::size_t sinceSweep_ = 0;
};

// One ephemeral key pair made ahead of time, so that a handshake message
// waits neither for the random bytes nor for the X25519 that make it; the
// timer thread makes the next one after each is taken. On a device with
// one peer (a client and its exit) the pair's DH with that peer's static
// key is made ahead too: the initiation and the response each need it.
class EphemeralSupply {
 public:
  // The ready pair, or one made now when none is.
  base::Result<EphemeralKey> take() {
    {
      std::lock_guard lk(mu_);
      if (ready_) {
        EphemeralKey e = std::move(*ready_);
        ready_.reset();
        return e;
      }
    }
    return EphemeralKey::generate();
  }
  // Makes the ready pair if there is none, and tries its DH with `peer`
  // if given and not tried yet (a peer key that gives no usable DH is
  // not tried again for the same pair). The work is done outside the lock.
  void refill(const std::optional<PublicKey>& peer) {
    std::optional<EphemeralKey> e;
    {
      std::lock_guard lk(mu_);
      if (ready_ && (!peer || ready_->sharedWith == *peer)) return;
      e.swap(ready_);
    }
    if (!e) {
      auto made = EphemeralKey::generate();
      if (!made) return;
      e = std::move(*made);
    }
    if (peer && e->sharedWith != *peer) e->precompute(*peer);
    std::lock_guard lk(mu_);
    if (!ready_) ready_ = std::move(*e);
  }
  // Drops (and so wipes) the ready pair.
  void clear() {
    std::lock_guard lk(mu_);
    ready_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<EphemeralKey> ready_;
};

bool usable(const SessionPtr& s, MonoTime now) {
  return s && now - s->created < kRejectAfterTime && s->sendCounter.load() < kRejectAfterMessages;
}

}  // namespace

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

  std::shared_mutex configMu;
  LocalIdentity identity;
  std::unique_ptr<CookieChecker> checker;
  std::uint16_t listenPort = 0;
  std::map<PublicKey, std::unique_ptr<Peer>> peers;
  std::vector<Peer*> peerOrder;
  AllowedIPs<Peer> allowed;

  std::mutex indexMu;
  std::unordered_map<std::uint32_t, IndexEntry> indices;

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

  // ---- indices ----
  std::uint32_t registerIndex(Peer* p, SessionPtr s) {
    std::lock_guard lk(indexMu);
    for (;;) {
      std::uint32_t idx = randomU32();
      if (idx == 0 || indices.contains(idx)) continue;
      indices.emplace(idx, IndexEntry{p, std::move(s)});
      return idx;
    }
  }
  void setIndex(std::uint32_t idx, Peer* p, SessionPtr s) {
    std::lock_guard lk(indexMu);
    indices[idx] = IndexEntry{p, std::move(s)};
  }
  void dropIndex(std::uint32_t idx) {
    std::lock_guard lk(indexMu);
    indices.erase(idx);
  }
  std::optional<IndexEntry> findIndex(std::uint32_t idx) {
    std::lock_guard lk(indexMu);
    auto it = indices.find(idx);
    if (it == indices.end()) return std::nullopt;
    return it->second;
  }

  // ---- peer state, all under the peer's lock ----
  void dropSession(SessionPtr& s) {
    if (s) dropIndex(s->kp.localIndex());
    s.reset();
  }
  void dropHandshake(Peer& p) {
    if (p.handshakeIndex) dropIndex(*p.handshakeIndex);
    p.handshakeIndex.reset();
    p.hs.clear();
  }
  void clearStaged(Peer& p) {
    for (auto& b : p.staged) pool.put(std::move(b));
    p.staged.clear();
  }
  void zeroKeys(Peer& p) {
    dropSession(p.previous);
    dropSession(p.current);
    dropSession(p.next);
    dropHandshake(p);
  }
  // Everything that lives only while the device is up.
  void resetPeer(Peer& p) {
    zeroKeys(p);
    clearStaged(p);
    p.lastInitiationSent.reset();
    p.attemptsStarted.reset();
    p.retransmitAt.reset();
    p.sendKeepaliveAt.reset();
    p.newHandshakeAt.reset();
    p.zeroKeysAt.reset();
    p.persistentAt.reset();
  }

  void sentAuthenticated(Peer& p, MonoTime t) {
    if (p.keepaliveInterval > 0) p.persistentAt = t + std::chrono::seconds(p.keepaliveInterval);
  }
  void receivedAuthenticated(Peer& p, MonoTime t) {
    p.lastReceived = t;
    p.newHandshakeAt.reset();
    if (p.keepaliveInterval > 0) p.persistentAt = t + std::chrono::seconds(p.keepaliveInterval);
  }

  bool sendTo(Peer& p, std::span<const std::uint8_t> datagram) {
    if (!p.endpoint || !up.load()) return false;
    auto r = bind->Send(datagram, *p.endpoint);
    if (!r) {
      if (log.verbose()) log.info("send: " + r.error().text);
      return false;
    }
    p.txBytes += datagram.size();
    return true;
  }

  // Sends a handshake initiation unless one went out less than the retry
  // interval ago.
  void sendInitiation(Peer& p, MonoTime t) {
    if (!up.load() || !identity.valid() || !p.endpoint) return;
    if (p.lastInitiationSent && t - *p.lastInitiationSent < kRekeyTimeout) return;
    if (!p.attemptsStarted) p.attemptsStarted = t;
    if (p.handshakeIndex) dropIndex(*p.handshakeIndex);
    const std::uint32_t idx = registerIndex(&p, nullptr);
    p.handshakeIndex = idx;
    auto ephemeral = ephemerals.take();
    auto msg = ephemeral ? p.hs.createInitiation(identity, idx, tai64n(clock->wallNow()), std::move(*ephemeral))
                         : std::unexpected(ephemeral.error());
    if (!msg) {
      log.error("handshake initiation: " + msg.error().text);
      return;
    }
    auto wire = encode(*msg);
    if (!p.cookies.addMacs(wire, t)) return;
    p.lastInitiationSent = t;
    if (log.verbose()) log.info("sending handshake initiation to " + p.endpoint->toString());
    std::uint8_t j[2];
    crypto::randomNonce(j);
    p.retransmitAt = t + kRekeyTimeout + std::chrono::milliseconds((j[0] | j[1] << 8) % kRetryJitterMs);
    if (sendTo(p, wire)) sentAuthenticated(p, t);
  }

  // Seals buf's plaintext with the current session and sends it. False
  // when there is no usable session.
  bool sealAndSend(Peer& p, Buffer& buf, MonoTime t) {
    SessionPtr s = p.current;
    if (!usable(s, t)) return false;
    const std::uint64_t counter = s->sendCounter.fetch_add(1);
    if (counter >= kRejectAfterMessages) return false;
    base::Result<std::size_t> n;
    {
      std::lock_guard sl(s->sendMu);
      n = s->kp.seal(counter, std::span<const std::uint8_t>(buf.bytes.data() + kTransportHeaderSize, buf.len), mtu,
                     buf.bytes);
    }
    if (!n) return false;
    const bool keepalive = buf.len == 0;
    if (sendTo(p, std::span<const std::uint8_t>(buf.bytes.data(), *n))) {
      sentAuthenticated(p, t);
      if (!keepalive) {
        p.sendKeepaliveAt.reset();
        if (!p.newHandshakeAt) p.newHandshakeAt = t + kKeepaliveTimeout + kRekeyTimeout;
      }
    }
    // Rekey: the initiator after REKEY_AFTER_TIME, anyone after the message limit.
    if ((s->kp.initiator() && t - s->created >= kRekeyAfterTime) || counter + 1 >= kRekeyAfterMessages) {
      sendInitiation(p, t);
    }
    return true;
  }

  void stage(Peer& p, BufferPtr b) {
    if (p.staged.size() >= kMaxStaged) {
      pool.put(std::move(p.staged.front()));
      p.staged.pop_front();
    }
    p.staged.push_back(std::move(b));
  }

  // Sends what waited for a session, in order.
  void flushStaged(Peer& p, MonoTime t) {
    while (!p.staged.empty()) {
      if (!sealAndSend(p, *p.staged.front(), t)) return;
      pool.put(std::move(p.staged.front()));
      p.staged.pop_front();
    }
  }

  // Sends one packet to the peer, or keeps it until a handshake completes.
  void sendPacket(Peer& p, BufferPtr b, MonoTime t) {
    if (!p.staged.empty()) flushStaged(p, t);
    if (p.staged.empty() && sealAndSend(p, *b, t)) {
      pool.put(std::move(b));
      return;
    }
    stage(p, std::move(b));
    sendInitiation(p, t);
  }

  void sendKeepalive(Peer& p, MonoTime t) {
    if (!p.staged.empty()) {
      flushStaged(p, t);
      if (p.staged.empty()) return;  // something went out
    }
    BufferPtr b = pool.get();
    b->len = 0;
    sendPacket(p, std::move(b), t);
  }

  // ---- receiving ----
  // Datagrams are taken in batches; the packets they carry go to the TUN
  // device together, so that it may merge them.
  static constexpr std::size_t kReceiveBatch = 16;
  // Batches of fewer packets than this are sealed or opened by the thread
  // that has them, alone: waking a helper would cost more than it saves.
  static constexpr std::size_t kParallelMin = 8;
  static constexpr std::size_t kReceiveBuffer = 65536;

  void receiveLoop(std::size_t which) {
    std::vector<std::uint8_t> storage(kReceiveBatch * kReceiveBuffer);
    std::vector<std::span<std::uint8_t>> bufs;
    for (std::size_t i = 0; i < kReceiveBatch; ++i) bufs.emplace_back(storage.data() + i * kReceiveBuffer, kReceiveBuffer);
    std::vector<Bind::Received> got(kReceiveBatch);
    std::vector<std::span<const std::uint8_t>> writes;
    writes.reserve(kReceiveBatch * 64);
    OpenBatch pending;
    pending.jobs.reserve(kReceiveBatch * 64);
    for (;;) {
      auto n = bind->ReceiveBatch(which, bufs, got);
      if (!n) {
        if (log.verbose()) log.info("udp receiver stopped: " + n.error().text);
        break;
      }
      if (!up.load()) continue;
      writes.clear();
      {
        std::shared_lock cfg(configMu);
        ReceiveGroup group;
        for (std::size_t i = 0; i < *n; ++i) {
          const Bind::Received& r = got[i];
          const std::size_t seg = r.segment ? r.segment : r.len;
          for (std::size_t off = 0; off < r.len; off += seg) {
            std::span<std::uint8_t> d(bufs[i].data() + off, std::min(seg, r.len - off));
            auto type = messageType(d);
            if (!type) continue;
            switch (*type) {
              case MessageType::initiation:
              case MessageType::response:
                openPending(pending, group, writes);
                finishGroup(group);
                if (!handleHandshakeHere(d, r.from)) enqueueHandshake(d, r.from);
                break;
              case MessageType::cookieReply:
                openPending(pending, group, writes);
                finishGroup(group);
                receiveCookieReply(d);
                break;
              case MessageType::transport:
                pending.jobs.push_back({{d}, r.from});
                break;
            }
          }
        }
        openPending(pending, group, writes);
        finishGroup(group);
      }
      if (!writes.empty()) {
        if (auto w = tun->WriteBatch(writes); !w && log.verbose()) log.info("tun write: " + w.error().text);
      }
    }
    base::secureZero(storage.data(), storage.size());
  }

  void enqueueHandshake(std::span<const std::uint8_t> d, const base::AddrPort& from) {
    std::lock_guard lk(hsMu);
    if (hsQueue.size() >= opts.handshakeQueueMax) return;
    if (hsQueue.size() >= opts.handshakeLoadThreshold) {
      lastUnderLoad.store(std::max<std::int64_t>(1, now().time_since_epoch().count()));
    }
    HandshakeJob& j = hsQueue.emplace_back();
    std::memcpy(j.msg.data(), d.data(), d.size());
    j.len = d.size();
    j.from = from;
    hsCv.notify_one();
  }

  // Handles a handshake message on the receiver's thread when nothing else
  // waits: the queue empty, the worker idle, the device not under load, and
  // none handled here in the last kHandshakeHereInterval. Handing it to the
  // worker would put a thread wake-up on the way to every completed
  // handshake; anything beyond the occasional message still goes through
  // the queue, so a flood builds the queue that puts the device under load.
  // False when the message is still to be queued. Called with configMu held.
  bool handleHandshakeHere(std::span<const std::uint8_t> d, const base::AddrPort& from) {
    if (!opts.handshakesOnReceivers) return false;
    const MonoTime t = now();
    std::unique_lock<std::mutex> work;
    {
      std::lock_guard lk(hsMu);
      // (A threshold of 0 counts even an empty queue as load.)
      if (!hsQueue.empty() || opts.handshakeLoadThreshold == 0 || underLoad(t)) return false;
      if (lastHandledHere && t - *lastHandledHere < kHandshakeHereInterval) return false;
      work = std::unique_lock<std::mutex>(hsWorkMu, std::try_to_lock);
      if (!work.owns_lock()) return false;
      lastHandledHere = t;
    }
    handleHandshake(d, from);
    return true;
  }

  bool underLoad(MonoTime t) const {
    const auto last = lastUnderLoad.load();
    if (last == 0) return false;
    return t - MonoTime(MonoTime::duration(last)) < kUnderLoadAfter;
  }

  void handshakeLoop() {
    for (;;) {
      HandshakeJob job;
      {
        std::unique_lock lk(hsMu);
        hsCv.wait(lk, [&] { return hsStop || !hsQueue.empty(); });
        if (hsStop) return;
        job = std::move(hsQueue.front());
        hsQueue.pop_front();
      }
      std::shared_lock cfg(configMu);
      if (!up.load()) continue;
      std::lock_guard work(hsWorkMu);
      handleHandshake(std::span<const std::uint8_t>(job.msg.data(), job.len), job.from);
    }
  }

  void handleHandshake(std::span<const std::uint8_t> d, const base::AddrPort& from) {
    if (!checker || !identity.valid()) return;
    if (!checker->checkMac1(d)) return;
    const MonoTime t = now();
    if (underLoad(t)) {
      if (!checker->checkMac2(d, from, t)) {
        auto reply = checker->createReply(d, from, t);
        if (reply) {
          auto wire = encode(*reply);
          (void)bind->Send(wire, from);
        }
        return;
      }
      if (!limiter.allow(from.addr, t)) return;
    }
    if (d.size() == kInitiationSize) {
      handleInitiation(d, from, t);
    } else {
      handleResponse(d, from, t);
    }
  }

  void handleInitiation(std::span<const std::uint8_t> d, const base::AddrPort& from, MonoTime t) {
    auto msg = parseInitiation(d);
    if (!msg) return;
    auto start = beginInitiation(identity, *msg);
    if (!start) return;
    auto it = peers.find(start->peer());
    if (it == peers.end()) return;
    Peer& p = *it->second;
    std::lock_guard lk(p.mu);
    if (p.lastInitiationConsumed && t - *p.lastInitiationConsumed < kInitiationInterval) return;
    if (!p.hs.consumeInitiation(identity, *start)) return;  // replayed or stale timestamp
    p.lastInitiationConsumed = t;
    // Our own initiation in progress, if any, is superseded.
    if (p.handshakeIndex) dropIndex(*p.handshakeIndex);
    p.handshakeIndex.reset();
    p.endpoint = from;
    p.rxBytes += d.size();
    const std::uint32_t idx = registerIndex(&p, nullptr);
    auto ephemeral = ephemerals.take();
    auto resp = ephemeral ? p.hs.createResponse(idx, std::move(*ephemeral)) : std::unexpected(ephemeral.error());
    if (!resp) {
      dropIndex(idx);
      return;
    }
    auto keys = p.hs.deriveSession();
    if (!keys) {
      dropIndex(idx);
      return;
    }
    auto kp = Keypair::fromSession(*keys);
    if (!kp) {
      dropIndex(idx);
      return;
    }
    auto s = std::make_shared<Session>(std::move(*kp), t);
    // Unconfirmed until the initiator's first transport message.
    dropSession(p.next);
    p.next = s;
    setIndex(idx, &p, s);
    auto wire = encode(*resp);
    if (!p.cookies.addMacs(wire, t)) return;
    if (log.verbose()) log.info("answering handshake initiation from " + from.toString());
    // Not yet a completed handshake: that takes the initiator's first
    // message under the new session, which shows our answer arrived.
    p.zeroKeysAt = t + kZeroKeysAfter;
    receivedAuthenticated(p, t);
    if (sendTo(p, wire)) sentAuthenticated(p, t);
  }

  void handleResponse(std::span<const std::uint8_t> d, const base::AddrPort& from, MonoTime t) {
    auto msg = parseResponse(d);
    if (!msg) return;
    auto entry = findIndex(msg->receiver);
    if (!entry || entry->session) return;
    Peer& p = *entry->peer;
    std::lock_guard lk(p.mu);
    if (!p.handshakeIndex || *p.handshakeIndex != msg->receiver) return;
    if (!p.hs.consumeResponse(identity, *msg)) return;
    auto keys = p.hs.deriveSession();
    if (!keys) return;
    auto kp = Keypair::fromSession(*keys);
    if (!kp) return;
    auto s = std::make_shared<Session>(std::move(*kp), t);
    p.handshakeIndex.reset();
    dropSession(p.next);
    dropSession(p.previous);
    p.previous = std::move(p.current);
    p.current = s;
    setIndex(s->kp.localIndex(), &p, s);
    p.endpoint = from;
    p.rxBytes += d.size();
    p.lastHandshake = clock->wallNow();
    p.zeroKeysAt = t + kZeroKeysAfter;
    p.retransmitAt.reset();
    p.attemptsStarted.reset();
    receivedAuthenticated(p, t);
    if (log.verbose()) log.info("session established with " + from.toString() + " (we initiated)");
    // The responder may send only once it hears from us: give it something.
    if (!p.staged.empty()) {
      flushStaged(p, t);
    } else {
      sendKeepalive(p, t);
    }
  }

  void receiveCookieReply(std::span<const std::uint8_t> d) {
    auto reply = parseCookieReply(d);
    if (!reply) return;
    auto entry = findIndex(reply->receiver);
    if (!entry) return;
    Peer& p = *entry->peer;
    std::lock_guard lk(p.mu);
    (void)p.cookies.consumeReply(*reply, now());
  }

  // Consecutive transport messages of one session in a batch: the session
  // is looked up and its receive lock taken once, and the peer's state is
  // brought up to date once for all of them.
  struct ReceiveGroup {
    std::uint32_t index = 0;
    std::optional<IndexEntry> entry;
    std::unique_lock<std::mutex> receiveLock;
    std::size_t count = 0;  // authenticated messages
    std::uint64_t bytes = 0;
    bool data = false;      // any with a payload
    base::AddrPort from;    // of the last one
    MonoTime t{};
  };

  // Brings the peer up to date for the messages of a group. Called with
  // configMu held.
  void finishGroup(ReceiveGroup& g) {
    if (g.receiveLock.owns_lock()) g.receiveLock.unlock();
    if (!g.entry || g.count == 0) {
      g.entry.reset();
      return;
    }
    Peer& p = *g.entry->peer;
    Session& s = *g.entry->session;
    const MonoTime t = g.t;
    std::lock_guard lk(p.mu);
    if (up.load()) {
      if (g.entry->session == p.next) {
        // The initiator used the session: it is confirmed.
        dropSession(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        p.next.reset();
        p.lastHandshake = clock->wallNow();
      }
      if (!p.endpoint || !(*p.endpoint == g.from)) {
        if (log.verbose()) log.info("peer endpoint now " + g.from.toString());
        p.endpoint = g.from;
      }
      p.rxBytes += g.bytes;
      receivedAuthenticated(p, t);
      if (!p.staged.empty()) flushStaged(p, t);
      if (g.data && !p.sendKeepaliveAt) p.sendKeepaliveAt = t + kKeepaliveTimeout;
      if (g.entry->session == p.current && s.kp.initiator() && !s.rekeyOnReceiveDone &&
          t - s.created >= kRekeyOnReceiveAge) {
        s.rekeyOnReceiveDone = true;
        sendInitiation(p, t);
      }
    }
    g.entry.reset();
    g.count = 0;
    g.bytes = 0;
    g.data = false;
  }

  // Transport messages wait in a batch until a message of another kind or
  // the end of what the socket gave: they are then decrypted together
  // (spread over the crypto helpers) and delivered in arrival order, the
  // counters recorded in that order.
  struct OpenJob {
    Keypair::Decrypting d;  // the message, and once decrypted its counter and plaintext
    base::AddrPort from;
    std::uint32_t index = 0;      // the receiver index
    std::size_t entry = kNoEntry;  // in OpenBatch::entries
  };
  static constexpr std::size_t kNoEntry = ~std::size_t{0};
  struct OpenBatch {
    std::vector<OpenJob> jobs;
    std::vector<IndexEntry> entries;  // the sessions the jobs name
  };

  // Called with configMu held.
  void openPending(OpenBatch& b, ReceiveGroup& g, std::vector<std::span<const std::uint8_t>>& writes) {
    if (b.jobs.empty()) return;
    const MonoTime t = now();
    // The session of each message, looked up once for a row of messages
    // to the same index; too old a session takes nothing.
    std::optional<std::uint32_t> lastIndex;
    std::size_t lastEntry = kNoEntry;
    for (OpenJob& j : b.jobs) {
      auto header = parseTransportHeader(j.d.message);
      if (!header) continue;
      if (lastIndex != header->receiver) {
        lastIndex = header->receiver;
        lastEntry = kNoEntry;
        auto entry = findIndex(header->receiver);
        if (entry && entry->session && t - entry->session->created < kRejectAfterTime) {
          lastEntry = b.entries.size();
          b.entries.push_back(std::move(*entry));
        }
      }
      j.index = header->receiver;
      j.entry = lastEntry;
    }
    // Neighbours for the same session are decrypted two at a time (the
    // AVX-512 engines run two messages side by side).
    workers.ForEach(
        (b.jobs.size() + 1) / 2,
        [&](std::size_t k) {
          OpenJob& j = b.jobs[2 * k];
          OpenJob* next = 2 * k + 1 < b.jobs.size() ? &b.jobs[2 * k + 1] : nullptr;
          if (next && j.entry != kNoEntry && next->entry == j.entry) {
            return b.entries[j.entry].session->kp.decryptTwo(j.d, next->d);
          }
          for (OpenJob* o : {&j, next}) {
            if (o && o->entry != kNoEntry) b.entries[o->entry].session->kp.decrypt(o->d);
          }
        },
        kParallelMin / 2);
    for (const OpenJob& j : b.jobs) {
      if (j.d.ok) deliver(j, b.entries[j.entry], t, g, writes);
    }
    b.jobs.clear();
    b.entries.clear();
  }

  // Records a decrypted message's counter and adds its packet, if any and
  // if its source is one the peer may use, to `writes`.
  void deliver(const OpenJob& j, const IndexEntry& entry, MonoTime t, ReceiveGroup& g,
               std::vector<std::span<const std::uint8_t>>& writes) {
    if (!g.entry || g.index != j.index) {
      finishGroup(g);
      g.entry = entry;
      g.index = j.index;
      g.t = t;
      g.receiveLock = std::unique_lock<std::mutex>(g.entry->session->receiveMu);
    }
    Session& s = *g.entry->session;
    if (!s.kp.accept(j.d.counter)) return;
    std::span<std::uint8_t> plain = j.d.plain;
    ++g.count;
    g.bytes += j.d.message.size();
    g.from = j.from;
    if (plain.empty()) return;  // a keepalive
    g.data = true;
    // The packet's own length drops the padding; its source must be one
    // the peer may use.
    std::size_t len = 0;
    std::span<const std::uint8_t> src;
    const std::uint8_t version = plain[0] >> 4;
    if (version == 4 && plain.size() >= 20) {
      len = std::size_t(plain[2]) << 8 | plain[3];
      src = plain.subspan(12, 4);
    } else if (version == 6 && plain.size() >= 40) {
      len = 40 + (std::size_t(plain[4]) << 8 | plain[5]);
      src = plain.subspan(8, 16);
    } else {
      return;
    }
    if (len > plain.size() || len < (version == 4 ? 20u : 40u)) return;
    if (allowed.lookup(src) != g.entry->peer) return;
    writes.push_back(plain.first(len));
  }

  // ---- the TUN side ----
  // Packets are read in batches (a TUN device with offload cuts large
  // segments into many); consecutive packets for one peer with a usable
  // session form a run: they get their counters in order, are sealed in
  // place together (spread over the crypto helpers) under one hold of the
  // session's send lock, and leave together in counter order.
  static constexpr std::size_t kSendBatch = 64;

  struct SendRun {
    Peer* peer = nullptr;
    SessionPtr session;
    std::unique_lock<std::mutex> sendLock;
    base::AddrPort to;
    // Each packet sits inside its `out`, after the header room.
    std::vector<Keypair::Sealing> jobs;
    std::vector<std::span<const std::uint8_t>> datagrams;
    bool data = false;
    bool rekey = false;
  };

  // Seals a run's packets, sends them and brings the peer's timers up to
  // date. Called with configMu held.
  void finishRun(SendRun& run, MonoTime t) {
    if (!run.jobs.empty()) {
      const Keypair& kp = run.session->kp;
      // Two at a time: the AVX-512 engines run two messages side by side.
      workers.ForEach(
          (run.jobs.size() + 1) / 2,
          [&](std::size_t k) {
            Keypair::Sealing& j = run.jobs[2 * k];
            if (2 * k + 1 < run.jobs.size()) return kp.sealTwo(j, run.jobs[2 * k + 1], mtu);
            kp.seal(j, mtu);
          },
          kParallelMin / 2);
      for (const Keypair::Sealing& j : run.jobs) {
        if (j.sealed) run.datagrams.push_back(j.out.first(j.sealed));
      }
      run.jobs.clear();
    }
    if (run.sendLock.owns_lock()) run.sendLock.unlock();
    if (!run.peer) return;
    Peer& p = *run.peer;
    if (!run.datagrams.empty()) {
      auto r = up.load() ? bind->SendBatch(run.datagrams, run.to) : base::fail("device is down");
      if (!r && log.verbose()) log.info("send: " + r.error().text);
      std::uint64_t bytes = 0;
      for (const auto& d : run.datagrams) bytes += d.size();
      std::lock_guard lk(p.mu);
      if (r) {
        p.txBytes += bytes;
        sentAuthenticated(p, t);
        if (run.data) {
          p.sendKeepaliveAt.reset();
          if (!p.newHandshakeAt) p.newHandshakeAt = t + kKeepaliveTimeout + kRekeyTimeout;
        }
      }
      if (run.rekey) sendInitiation(p, t);
    }
    run.peer = nullptr;
    run.session.reset();
    run.datagrams.clear();
    run.data = false;
    run.rekey = false;
  }

  // The slow way for one packet: through the peer's staging queue.
  void sendOne(Peer& p, std::span<const std::uint8_t> pkt, MonoTime t) {
    BufferPtr b = pool.get();
    std::memcpy(b->bytes.data() + kTransportHeaderSize, pkt.data(), pkt.size());
    b->len = pkt.size();
    std::lock_guard lk(p.mu);
    if (!up.load()) {
      pool.put(std::move(b));
      return;
    }
    sendPacket(p, std::move(b), t);
  }

  void tunLoop() {
    const std::size_t room = pool.bufferSize() - kTransportHeaderSize - kPaddingMultiple - kTagSize;
    std::vector<std::uint8_t> storage(kSendBatch * pool.bufferSize());
    std::vector<std::span<std::uint8_t>> whole, in;
    for (std::size_t i = 0; i < kSendBatch; ++i) {
      whole.emplace_back(storage.data() + i * pool.bufferSize(), pool.bufferSize());
      in.push_back(whole.back().subspan(kTransportHeaderSize, room));
    }
    std::vector<std::size_t> sizes(kSendBatch);
    SendRun run;
    run.jobs.reserve(kSendBatch);
    run.datagrams.reserve(kSendBatch);
    for (;;) {
      auto n = tun->ReadBatch(in, sizes);
      if (!n) {
        if (tunClosed()) break;
        continue;
      }
      if (!up.load()) continue;
      std::shared_lock cfg(configMu);
      const MonoTime t = now();
      for (std::size_t i = 0; i < *n; ++i) {
        const std::size_t len = sizes[i];
        if (len == 0) continue;
        const std::uint8_t* pkt = in[i].data();
        std::span<const std::uint8_t> dst;
        if ((pkt[0] >> 4) == 4 && len >= 20) {
          dst = std::span<const std::uint8_t>(pkt + 16, 4);
        } else if ((pkt[0] >> 4) == 6 && len >= 40) {
          dst = std::span<const std::uint8_t>(pkt + 24, 16);
        } else {
          continue;
        }
        Peer* p = allowed.lookup(dst);
        if (!p) continue;
        if (run.peer != p) {
          finishRun(run, t);
          std::lock_guard lk(p->mu);
          if (!up.load()) break;
          if (p->staged.empty() && p->endpoint && usable(p->current, t)) {
            run.peer = p;
            run.session = p->current;
            run.to = *p->endpoint;
            run.sendLock = std::unique_lock<std::mutex>(run.session->sendMu);
          }
        }
        if (!run.peer) {
          sendOne(*p, {pkt, len}, t);
          continue;
        }
        Session& s = *run.session;
        const std::uint64_t counter = s.sendCounter.fetch_add(1);
        if (counter >= kRejectAfterMessages) {
          // The session ran out: what follows goes the slow way.
          finishRun(run, t);
          sendOne(*p, {pkt, len}, t);
          continue;
        }
        run.jobs.push_back({counter, {pkt, len}, whole[i], 0});
        run.data = true;
        if ((s.kp.initiator() && t - s.created >= kRekeyAfterTime) || counter + 1 >= kRekeyAfterMessages) {
          run.rekey = true;
        }
      }
      finishRun(run, t);
    }
    base::secureZero(storage.data(), storage.size());
  }
  std::atomic<bool> tunClosedFlag{false};
  bool tunClosed() const { return tunClosedFlag.load(); }

  // ---- timers ----
  void timerLoop() {
    for (;;) {
      {
        std::unique_lock lk(timerMu);
        if (timerCv.wait_for(lk, opts.timerTick, [&] { return timerStop; })) return;
      }
      const MonoTime t = now();
      std::optional<PublicKey> onlyPeer;
      {
        std::shared_lock cfg(configMu);
        if (up.load()) {
          for (Peer* p : peerOrder) {
            std::lock_guard lk(p->mu);
            tick(*p, t);
          }
        }
        if (peerOrder.size() == 1) onlyPeer = peerOrder.front()->publicKey;
      }
      if (up.load()) ephemerals.refill(onlyPeer);
      if (opts.afterTimerPass) opts.afterTimerPass(t);
    }
  }

  static bool due(std::optional<MonoTime>& at, MonoTime t) {
    if (!at || *at > t) return false;
    at.reset();
    return true;
  }

  void tick(Peer& p, MonoTime t) {
    if (due(p.retransmitAt, t)) {
      if (p.attemptsStarted && t - *p.attemptsStarted >= kRekeyAttemptTime) {
        // Give up: what waited will not be sent.
        p.attemptsStarted.reset();
        dropHandshake(p);
        clearStaged(p);
        if (!p.zeroKeysAt) p.zeroKeysAt = t + kZeroKeysAfter;
      } else {
        sendInitiation(p, t);
      }
    }
    if (due(p.sendKeepaliveAt, t)) {
      if (usable(p.current, t)) sendKeepalive(p, t);
    }
    if (due(p.newHandshakeAt, t)) {
      // We sent data and heard nothing back: try a fresh session.
      p.attemptsStarted.reset();
      sendInitiation(p, t);
    }
    if (due(p.zeroKeysAt, t)) zeroKeys(p);
    if (p.keepaliveInterval == 0) {
      p.persistentAt.reset();
    } else if (due(p.persistentAt, t)) {
      sendKeepalive(p, t);
      if (!p.persistentAt) p.persistentAt = t + std::chrono::seconds(p.keepaliveInterval);
    }
  }

  // ---- configuration ----
  UapiResult<void> apply(ConfigChange& c);
  base::SecretString get();
  base::Result<void> startUp();
  void stopThreads();
};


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
      auto owned = std::make_unique<Peer>(pc.publicKey);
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
      if (p->keepaliveInterval == 0) p->persistentAt.reset();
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

base::Result<void> Device::Impl::startUp() {
  std::uint16_t port;
  {
    std::shared_lock cfg(configMu);
    port = listenPort;
  }
  auto opened = bind->Open(port);
  if (!opened) return std::unexpected(opened.error());
  boundPort = *opened;
  {
    std::lock_guard lk(hsMu);
    hsStop = false;
    hsQueue.clear();
    lastHandledHere.reset();
  }
  {
    std::lock_guard lk(timerMu);
    timerStop = false;
  }
  lastUnderLoad = 0;
  up = true;
  try {
    for (std::size_t i = 0; i < bind->Receivers(); ++i) receivers.emplace_back([this, i] { receiveLoop(i); });
    handshakeWorker = std::thread([this] { handshakeLoop(); });
    timerThread = std::thread([this] { timerLoop(); });
  } catch (const std::exception& e) {
    up = false;
    stopThreads();
    return base::fail(std::string("device: cannot start threads: ") + e.what());
  }
  std::shared_lock cfg(configMu);
  for (Peer* p : peerOrder) {
    std::lock_guard lk(p->mu);
    if (p->keepaliveInterval > 0) sendKeepalive(*p, now());
  }
  return {};
}

void Device::Impl::stopThreads() {
  bind->Close();
  for (auto& t : receivers) {
    if (t.joinable()) t.join();
  }
  receivers.clear();
  {
    std::lock_guard lk(hsMu);
    hsStop = true;
    hsQueue.clear();
  }
  hsCv.notify_all();
  if (handshakeWorker.joinable()) handshakeWorker.join();
  {
    std::lock_guard lk(timerMu);
    timerStop = true;
  }
  timerCv.notify_all();
  if (timerThread.joinable()) timerThread.join();
  ephemerals.clear();
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Device::~Device() { Close(); }

base::Result<std::unique_ptr<Device>> Device::Create(std::unique_ptr<tun::Device> tun, std::unique_ptr<Bind> bind,
                                                     Logger logger, DeviceOptions options) {
  if (!tun) return base::fail("device: no TUN device");
  if (!bind) {
    tun->Close();
    return base::fail("device: no UDP bind");
  }
  auto impl = std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), options);
  Impl* raw = impl.get();
  try {
    impl->tunReader = std::thread([raw] { raw->tunLoop(); });
  } catch (const std::exception& e) {
    impl->tun->Close();
    return base::fail(std::string("device: cannot start threads: ") + e.what());
  }
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

UapiResult<void> Device::IpcSet(std::string_view text) {
  auto change = parseSet(text);
  if (!change) {
    if (impl_->log.verbose()) impl_->log.info("configuration refused: " + change.error().text);
    return std::unexpected(change.error());
  }
  std::lock_guard life(impl_->lifeMu);
  auto r = impl_->apply(*change);
  if (!r) impl_->log.error("configuration refused: " + r.error().text);
  return r;
}

base::Result<void> Device::Set(std::string_view text) {
  auto r = IpcSet(text);
  if (!r) return base::fail(r.error().text);
  return {};
}

base::SecretString Device::IpcGet() { return impl_->get(); }

base::Result<void> Device::Up() {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->closed) return base::fail("device is closed");
  if (impl_->up.load()) return {};
  return impl_->startUp();
}

base::Result<void> Device::Down() {
  std::lock_guard life(impl_->lifeMu);
  if (!impl_->up.load()) return {};
  impl_->up = false;
  impl_->stopThreads();
  std::unique_lock cfg(impl_->configMu);
  for (Peer* p : impl_->peerOrder) {
    std::lock_guard lk(p->mu);
    impl_->resetPeer(*p);
  }
  return {};
}

void Device::Close() {
  if (!impl_) return;
  (void)Down();
  std::lock_guard life(impl_->lifeMu);
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->tunClosedFlag = true;
  impl_->tun->Close();
  if (impl_->tunReader.joinable()) impl_->tunReader.join();
  std::unique_lock cfg(impl_->configMu);
  for (Peer* p : impl_->peerOrder) {
    std::lock_guard lk(p->mu);
    impl_->resetPeer(*p);
  }
  impl_->allowed.clear();
  impl_->peerOrder.clear();
  impl_->peers.clear();
  impl_->identity = LocalIdentity();
  impl_->checker.reset();
}

base::Result<int> Device::ListenPort() const {
  std::lock_guard life(impl_->lifeMu);
  if (impl_->closed) return base::fail("device is closed");
  if (impl_->up.load()) return static_cast<int>(impl_->boundPort);
  std::shared_lock cfg(impl_->configMu);
  return static_cast<int>(impl_->listenPort);
}

bool Device::IsUp() const { return impl_->up.load(); }

Device::Activity Device::activity() const {
  Activity a;
  std::shared_lock cfg(impl_->configMu);
  const MonoTime mono = impl_->now();
  const WallTime wall = impl_->clock->wallNow();
  for (Peer* p : impl_->peerOrder) {
    std::lock_guard lk(p->mu);
    if (p->lastHandshake && (!a.lastHandshake || *p->lastHandshake > *a.lastHandshake)) {
      a.lastHandshake = p->lastHandshake;
    }
    if (p->lastReceived) {
      // Received times are kept on the monotonic clock; the report speaks
      // wall time, as the handshake's does.
      const WallTime at =
          wall - std::chrono::duration_cast<WallTime::duration>(mono - *p->lastReceived);
      if (!a.lastReceived || at > *a.lastReceived) a.lastReceived = at;
    }
    a.rxBytes += p->rxBytes;
    a.txBytes += p->txBytes;
    if (p->attemptsStarted || !p->staged.empty()) a.waiting = true;
  }
  return a;
}

}  // namespace wireguard
