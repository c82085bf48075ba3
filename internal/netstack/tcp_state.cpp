// A TCP connection's changes of state that input, output, timers and the
// owner share: the active open, becoming established, TIME-WAIT, closing
// by the owner, and the end (quietly or with a reset).
#include "netstack/tcp_internal.h"

namespace netstack::tcp {

std::uint8_t windowScaleFor(std::size_t receiveBuffer) {
  std::uint8_t scale = 0;
  while (scale < kMaxWindowScale && (receiveBuffer >> scale) > kMaxWindowField) ++scale;
  return scale;
}

void connect(Host& h, Tcb& t, std::uint32_t iss) {
  t.iss = iss;
  t.sndUna = t.iss;
  t.sndNxt = t.sndMax = t.iss + 1;
  t.state = TcpState::SynSent;
  t.wsOffered = true;
  t.mss = ourMss(h.config(), t.key.v6);
  t.rtoUs = kInitialRtoUs;
  startRttTiming(h, t, t.iss);
  sendSegment(h, t, t.iss, wire::kSYN, 0);
  armRto(h, t);
}

void drop(Host& h, Tcb& t, const char* err) {
  if (err && !t.err) t.err = err;
  const bool halfOpen = t.state == TcpState::SynRcvd;
  t.state = TcpState::Closed;
  t.rtoAt = t.persistAt = t.delackAt = t.closeAt = kNever;
  if (t.userClosed) t.releaseBuffers();
  h.ended(t, halfOpen);
  t.cv.notify_all();
}

void reset(Host& h, Tcb& t, const char* err) {
  if (t.state != TcpState::Closed && t.state != TcpState::SynSent)
    sendRaw(h, t.key, t.sndMax, t.rcvNxt, wire::kRST | wire::kACK);
  drop(h, t, err);
}

void enterTimeWait(Host& h, Tcb& t) {
  t.state = TcpState::TimeWait;
  t.rtoAt = t.persistAt = t.delackAt = kNever;
  // Nothing is sent or read any more once the owner has closed.
  if (t.userClosed) t.releaseBuffers();
  if (h.config().timeWait.count() <= 0) {
    drop(h, t, nullptr);
    return;
  }
  arm(h, t.closeAt, h.now() + h.config().timeWait);
}

bool becomeEstablished(Host& h, Tcb& t) {
  t.state = TcpState::Established;
  t.retries = 0;
  t.rtoAt = kNever;
  initSender(t);
  // Only a listener's connection waits to be accepted: after a
  // simultaneous open the dialler has it.
  if (t.passive && !h.established(t)) {
    reset(h, t, "connection reset by peer");
    return false;
  }
  t.cv.notify_all();
  return true;
}

bool finishSending(Host& h, Tcb& t) {
  if (t.state == TcpState::Established) {
    t.state = TcpState::FinWait1;
  } else if (t.state == TcpState::CloseWait) {
    t.state = TcpState::LastAck;
  } else {
    return false;
  }
  t.finQueued = true;
  output(h, t);
  return true;
}

void ownerClosed(Host& h, Tcb& t) {
  const bool unread = t.rcvBuf.size() > 0;
  switch (t.state) {
    case TcpState::SynSent:
    case TcpState::SynRcvd:
      drop(h, t, nullptr);
      return;
    case TcpState::Established:
    case TcpState::CloseWait:
      if (unread) break;
      t.state = t.state == TcpState::Established ? TcpState::FinWait1 : TcpState::LastAck;
      t.finQueued = true;
      armOrphanDeadline(h, t);
      output(h, t);
      return;
    case TcpState::FinWait1:
    case TcpState::FinWait2:
      if (unread) break;
      armOrphanDeadline(h, t);
      return;
    default:
      armOrphanDeadline(h, t);  // CLOSING and LAST-ACK; no deadline in the others
      return;
  }
  // Received data that nobody will read: the peer learns of it by a reset.
  reset(h, t, nullptr);
}

}  // namespace netstack::tcp
