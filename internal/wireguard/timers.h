// The protocol's timers: the times they run on, each peer's deadlines, and
// the named events that arm and disarm them. The packet paths call these
// hooks; only the timer pass (Device::Impl::tick, in timers.cpp) acts on
// a deadline. Private to the device; all under the peer's lock.
#pragma once

#include <chrono>
#include <optional>

#include "wireguard/clock.h"

namespace wireguard {

inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// A peer's rekey on receive: once a session it initiated is this old.
inline constexpr auto kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr auto kZeroKeysAfter = 3 * kRejectAfterTime;

// A peer's deadlines (empty: not armed) and the times they follow from.
struct PeerTimers {
  std::optional<MonoTime> lastInitiationSent;
  // When the current run of handshake attempts began.
  std::optional<MonoTime> attemptsStarted;
  std::optional<MonoTime> retransmitAt;
  std::optional<MonoTime> sendKeepaliveAt;
  std::optional<MonoTime> newHandshakeAt;
  std::optional<MonoTime> zeroKeysAt;
  std::optional<MonoTime> persistentAt;
};

struct Peer;

// Whether an initiation went out less than the retry interval ago.
bool initiationSentRecently(const Peer& p, MonoTime t);
// A handshake attempt begins (the first of a run starts the run's clock).
void timersHandshakeAttempted(Peer& p, MonoTime t);
// An initiation is on its way: retry it after the timeout (with jitter).
void timersInitiationSent(Peer& p, MonoTime t);
// A handshake gave session keys: they are wiped if nothing renews them.
void timersSessionDerived(Peer& p, MonoTime t);
// Our initiation was answered: the attempts are over.
void timersHandshakeComplete(Peer& p);
// The attempts gave up.
void timersHandshakeAbandoned(Peer& p, MonoTime t);
// Any authenticated message (keepalives and handshakes included) went out.
void timersAuthenticatedSent(Peer& p, MonoTime t);
// A message with data went out: expect an answer.
void timersDataSent(Peer& p, MonoTime t);
// Any authenticated message arrived.
void timersAuthenticatedReceived(Peer& p, MonoTime t);
// A message with data arrived: answer with a keepalive unless data goes
// back first.
void timersDataReceived(Peer& p, MonoTime t);
// The persistent keepalive interval was set.
void timersKeepaliveIntervalSet(Peer& p);
// Every deadline disarmed (the device goes down, or the peer goes).
void timersStop(Peer& p);

}  // namespace wireguard
