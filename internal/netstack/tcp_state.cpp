// A TCP connection's changes of state that input, output and timers
// share: becoming established, TIME-WAIT, and leaving the table (quietly
// or with a reset). Every function here runs with the stack's mutex held.
#include <algorithm>

#include "netstack/stack.h"
#include "netstack/tcp_common.h"

namespace netstack {

void Stack::remove(Tcb& t, const char* err) {
  if (err && !t.err) t.err = err;
  if (t.state == TcpState::SynRcvd && t.passive) {
    if (auto l = t.listener.lock()) --l->pending;
  }
  t.state = TcpState::Closed;
  t.rtoAt = t.persistAt = t.delackAt = t.closeAt = kNever;
  if (t.userClosed) releaseBuffers(t);
  if (t.inTable) {
    t.inTable = false;
    conns_.erase(t.key);
  }
  t.cv.notify_all();
}

void Stack::abort(Tcb& t, const char* err) {
  if (t.state != TcpState::Closed && t.state != TcpState::SynSent)
    sendRaw(t.key, t.sndMax, t.rcvNxt, wire::kRST | wire::kACK);
  remove(t, err);
}

void Stack::releaseBuffers(Tcb& t) {
  t.sndBuf.release();
  t.rcvBuf.release();
  std::vector<OooPiece>().swap(t.ooo);
}

void Stack::enterTimeWait(Tcb& t) {
  t.state = TcpState::TimeWait;
  t.rtoAt = t.persistAt = t.delackAt = kNever;
  // Nothing is sent or read any more once the owner has closed.
  if (t.userClosed) releaseBuffers(t);
  if (opt_.timeWait.count() <= 0) {
    remove(t, nullptr);
    return;
  }
  arm(t.closeAt, now() + opt_.timeWait);
}

bool Stack::becomeEstablished(Tcb& t) {
  // Only a listener's connection waits to be accepted: after a
  // simultaneous open the dialler has it.
  if (t.state == TcpState::SynRcvd && t.passive) {
    if (auto l = t.listener.lock()) --l->pending;
  }
  t.state = TcpState::Established;
  t.retries = 0;
  t.rtoAt = kNever;
  initSender(t);
  if (t.passive) {
    auto l = t.listener.lock();
    auto self = conns_.find(t.key);
    if (!l || l->closed || l->ready.size() >= opt_.backlog || self == conns_.end()) {
      abort(t, "connection reset by peer");
      return false;
    }
    l->ready.push_back(self->second);
    l->cv.notify_all();
  }
  t.cv.notify_all();
  return true;
}

}  // namespace netstack
