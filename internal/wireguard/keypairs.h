// A peer's sessions and how a new one takes over. Private to the device.
//
// A session is one Keypair with what the device keeps beside it: when it
// was made, its send counter and its locks. A peer has up to three: the
// one packets are sealed with (current), the one before it (previous, kept
// so that packets still on their way under it open), and, on the
// responder, a new one that waits until the initiator's first message
// under it shows that our response arrived (next).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "wireguard/clock.h"
#include "wireguard/keypair.h"
#include "wireguard/protocol.h"
#include "wireguard/timers.h"

namespace wireguard {

class IndexTable;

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

// Whether packets may still be sealed with a session at `now`.
inline bool usable(const SessionPtr& s, MonoTime now) {
  return s && now - s->created < kRejectAfterTime && s->sendCounter.load() < kRejectAfterMessages;
}

// Under the peer's lock. A session leaves the index table when it is
// dropped from here.
class Keypairs {
 public:
  explicit Keypairs(IndexTable& indices) : indices_(indices) {}

  const SessionPtr& current() const { return current_; }
  const SessionPtr& next() const { return next_; }

  // The initiator's new session, in use at once (its handshake ends with
  // the response it received): the current one becomes the previous.
  void useNew(SessionPtr s);
  // The responder's new session, which waits for confirmation.
  void waitForConfirmation(SessionPtr s);
  // A message arrived under `s`: if it is the waiting session, it is in
  // use from now on. True when it was.
  bool confirm(const SessionPtr& s);
  // Drops every session (their keys are wiped with them).
  void clear();

 private:
  void drop(SessionPtr& s);
  // `s` becomes current, the current one previous.
  void rotateIn(SessionPtr s);

  IndexTable& indices_;
  SessionPtr previous_, current_, next_;
};

}  // namespace wireguard
