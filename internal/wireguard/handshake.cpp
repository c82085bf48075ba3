// Handshake messages: the queue the receivers fill and the worker drains
// (a receiver handles the occasional one itself), cookies and the rate
// limit under load, and the two paths that make a session: answering an
// initiation and consuming the response to ours.
#include <cstring>

#include "wireguard/device_impl.h"
#include "wireguard/timers.h"

namespace wireguard {

namespace {

using namespace std::chrono_literals;

// How long the device stays under load after the queue was last long.
constexpr auto kUnderLoadAfter = 1s;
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

}  // namespace

void Device::Impl::enqueueHandshake(std::span<const std::uint8_t> d, const base::AddrPort& from) {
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
bool Device::Impl::handleHandshakeHere(std::span<const std::uint8_t> d, const base::AddrPort& from) {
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

bool Device::Impl::underLoad(MonoTime t) const {
  const auto last = lastUnderLoad.load();
  if (last == 0) return false;
  return t - MonoTime(MonoTime::duration(last)) < kUnderLoadAfter;
}

void Device::Impl::handshakeLoop() {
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

void Device::Impl::handleHandshake(std::span<const std::uint8_t> d, const base::AddrPort& from) {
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

void Device::Impl::handleInitiation(std::span<const std::uint8_t> d, const base::AddrPort& from, MonoTime t) {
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
  if (p.handshakeIndex) indices.drop(*p.handshakeIndex);
  p.handshakeIndex.reset();
  p.endpoint = from;
  p.rxBytes += d.size();
  const std::uint32_t idx = indices.add(&p, nullptr);
  auto ephemeral = ephemerals.take();
  auto resp = ephemeral ? p.hs.createResponse(idx, std::move(*ephemeral)) : std::unexpected(ephemeral.error());
  if (!resp) {
    indices.drop(idx);
    return;
  }
  auto keys = p.hs.deriveSession();
  if (!keys) {
    indices.drop(idx);
    return;
  }
  auto kp = Keypair::fromSession(*keys);
  if (!kp) {
    indices.drop(idx);
    return;
  }
  auto s = std::make_shared<Session>(std::move(*kp), t);
  // Unconfirmed until the initiator's first transport message.
  p.sessions.waitForConfirmation(s);
  indices.set(idx, &p, s);
  auto wire = encode(*resp);
  if (!p.cookies.addMacs(wire, t)) return;
  if (log.verbose()) log.info("answering handshake initiation from " + from.toString());
  // Not yet a completed handshake: that takes the initiator's first
  // message under the new session, which shows our answer arrived.
  timersSessionDerived(p, t);
  timersAuthenticatedReceived(p, t);
  if (sendTo(p, wire)) timersAuthenticatedSent(p, t);
}

void Device::Impl::handleResponse(std::span<const std::uint8_t> d, const base::AddrPort& from, MonoTime t) {
  auto msg = parseResponse(d);
  if (!msg) return;
  auto entry = indices.find(msg->receiver);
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
  p.sessions.useNew(s);
  indices.set(s->kp.localIndex(), &p, s);
  p.endpoint = from;
  p.rxBytes += d.size();
  p.lastHandshake = clock->wallNow();
  timersSessionDerived(p, t);
  timersHandshakeComplete(p);
  timersAuthenticatedReceived(p, t);
  if (log.verbose()) log.info("session established with " + from.toString() + " (we initiated)");
  // The responder may send only once it hears from us: give it something.
  if (!p.staged.empty()) {
    flushStaged(p, t);
  } else {
    sendKeepalive(p, t);
  }
}

void Device::Impl::receiveCookieReply(std::span<const std::uint8_t> d) {
  auto reply = parseCookieReply(d);
  if (!reply) return;
  auto entry = indices.find(reply->receiver);
  if (!entry) return;
  Peer& p = *entry->peer;
  std::lock_guard lk(p.mu);
  (void)p.cookies.consumeReply(*reply, now());
}

}  // namespace wireguard
