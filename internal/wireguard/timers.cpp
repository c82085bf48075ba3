// The timer pass, and the hooks by which the packet paths arm and disarm
// a peer's deadlines.
#include "wireguard/timers.h"

#include "crypto/random.h"
#include "wireguard/device_impl.h"

namespace wireguard {

namespace {

// Random delay added to each handshake retry so peers do not fall in step.
constexpr int kRetryJitterMs = 334;

std::chrono::seconds keepaliveInterval(const Peer& p) { return std::chrono::seconds(p.keepaliveInterval); }

// Takes a deadline that has come (disarming it).
bool due(std::optional<MonoTime>& at, MonoTime t) {
  if (!at || *at > t) return false;
  at.reset();
  return true;
}

}  // namespace

bool initiationSentRecently(const Peer& p, MonoTime t) {
  return p.timers.lastInitiationSent && t - *p.timers.lastInitiationSent < kRekeyTimeout;
}

void timersHandshakeAttempted(Peer& p, MonoTime t) {
  if (!p.timers.attemptsStarted) p.timers.attemptsStarted = t;
}

void timersInitiationSent(Peer& p, MonoTime t) {
  p.timers.lastInitiationSent = t;
  std::uint8_t j[2];
  crypto::randomNonce(j);
  p.timers.retransmitAt = t + kRekeyTimeout + std::chrono::milliseconds((j[0] | j[1] << 8) % kRetryJitterMs);
}

void timersSessionDerived(Peer& p, MonoTime t) { p.timers.zeroKeysAt = t + kZeroKeysAfter; }

void timersHandshakeComplete(Peer& p) {
  p.timers.retransmitAt.reset();
  p.timers.attemptsStarted.reset();
}

void timersHandshakeAbandoned(Peer& p, MonoTime t) {
  p.timers.attemptsStarted.reset();
  if (!p.timers.zeroKeysAt) p.timers.zeroKeysAt = t + kZeroKeysAfter;
}

void timersAuthenticatedSent(Peer& p, MonoTime t) {
  if (p.keepaliveInterval > 0) p.timers.persistentAt = t + keepaliveInterval(p);
}

void timersDataSent(Peer& p, MonoTime t) {
  p.timers.sendKeepaliveAt.reset();
  if (!p.timers.newHandshakeAt) p.timers.newHandshakeAt = t + kKeepaliveTimeout + kRekeyTimeout;
}

void timersAuthenticatedReceived(Peer& p, MonoTime t) {
  p.lastReceived = t;
  p.timers.newHandshakeAt.reset();
  if (p.keepaliveInterval > 0) p.timers.persistentAt = t + keepaliveInterval(p);
}

void timersDataReceived(Peer& p, MonoTime t) {
  if (!p.timers.sendKeepaliveAt) p.timers.sendKeepaliveAt = t + kKeepaliveTimeout;
}

void timersKeepaliveIntervalSet(Peer& p) {
  if (p.keepaliveInterval == 0) p.timers.persistentAt.reset();
}

void timersStop(Peer& p) { p.timers = PeerTimers{}; }

void Device::Impl::timerLoop() {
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

void Device::Impl::tick(Peer& p, MonoTime t) {
  PeerTimers& at = p.timers;
  if (due(at.retransmitAt, t)) {
    if (at.attemptsStarted && t - *at.attemptsStarted >= kRekeyAttemptTime) {
      // Give up: what waited will not be sent.
      dropHandshake(p);
      clearStaged(p);
      timersHandshakeAbandoned(p, t);
    } else {
      sendInitiation(p, t);
    }
  }
  if (due(at.sendKeepaliveAt, t)) {
    if (usable(p.sessions.current(), t)) sendKeepalive(p, t);
  }
  if (due(at.newHandshakeAt, t)) {
    // We sent data and heard nothing back: try a fresh session.
    at.attemptsStarted.reset();
    sendInitiation(p, t);
  }
  if (due(at.zeroKeysAt, t)) zeroKeys(p);
  if (p.keepaliveInterval == 0) {
    at.persistentAt.reset();
  } else if (due(at.persistentAt, t)) {
    sendKeepalive(p, t);
    if (!at.persistentAt) at.persistentAt = t + keepaliveInterval(p);
  }
}

}  // namespace wireguard
