// The TCP state machine of a stack: segment arrival, output, timers.
// Every function here runs with the stack's mutex held.
#include <algorithm>

#include "netstack/stack.h"

namespace netstack {

namespace {

constexpr std::int64_t kInitialRtoUs = 1000000;
constexpr std::int64_t kMaxRtoUs = 60000000;
constexpr int kSynRetries = 6;
constexpr int kDataRetries = 15;
// Separate pieces of out-of-order data held at once; a piece grows while
// its data arrives in order behind a hole.
constexpr std::size_t kMaxOooPieces = 256;
// How long a connection closed by its owner may stay in FIN-WAIT-2, and
// in the states before it (FIN-WAIT-1, CLOSING, LAST-ACK): a peer that
// acknowledges nothing, or keeps its window shut, cannot keep it forever.
constexpr auto kOrphanFinWait2 = std::chrono::seconds(30);
constexpr auto kOrphanLinger = std::chrono::seconds(60);
constexpr auto kMaxPersist = std::chrono::seconds(5);

bool halfOpenOf(const std::shared_ptr<Tcb>& t, const ListenerState& l) {
  return t && t->inTable && t->state == TcpState::SynRcvd && t->passive && t->listener.lock().get() == &l;
}

std::uint32_t segLength(const wire::TCPSegment& seg) {
  return static_cast<std::uint32_t>(seg.data.size()) + ((seg.flags & wire::kSYN) ? 1 : 0) +
         ((seg.flags & wire::kFIN) ? 1 : 0);
}

}  // namespace

void Stack::arm(TimePoint& field, TimePoint when) {
  field = when;
  if (when < timerNext_) {
    timerNext_ = when;
    timerCv_.notify_one();
  }
}

void Stack::armRto(Tcb& t) { arm(t.rtoAt, now() + std::chrono::microseconds(t.rtoUs)); }

void Stack::startRttTiming(Tcb& t, std::uint32_t seq) {
  t.rttTiming = true;
  t.rttSeq = seq;
  t.rttStart = now();
}

void Stack::endRttTiming(Tcb& t) {
  if (!t.rttTiming) return;
  t.rttTiming = false;
  rttSample(t, std::chrono::duration_cast<std::chrono::microseconds>(now() - t.rttStart).count());
}

void Stack::armOrphanDeadline(Tcb& t) {
  switch (t.state) {
    case TcpState::FinWait2:
      arm(t.closeAt, now() + kOrphanFinWait2);
      break;
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck:
      arm(t.closeAt, now() + kOrphanLinger);
      break;
    default:
      break;
  }
}

void Stack::rttSample(Tcb& t, std::int64_t r) {
  if (r < 0) r = 0;
  if (!t.haveRtt) {
    t.srttUs = r;
    t.rttvarUs = r / 2;
    t.haveRtt = true;
  } else {
    std::int64_t diff = t.srttUs > r ? t.srttUs - r : r - t.srttUs;
    t.rttvarUs = (3 * t.rttvarUs + diff) / 4;
    t.srttUs = (7 * t.srttUs + r) / 8;
  }
  std::int64_t rto = t.srttUs + std::max<std::int64_t>(1000, 4 * t.rttvarUs);
  std::int64_t minRto = std::chrono::duration_cast<std::chrono::microseconds>(opt_.minRTO).count();
  t.rtoUs = std::clamp(rto, minRto, kMaxRtoUs);
}

std::uint16_t Stack::windowField(Tcb& t, bool syn) {
  std::size_t space = t.rcvBuf.space();
  std::uint32_t field;
  if (syn) {
    field = static_cast<std::uint32_t>(std::min<std::size_t>(space, 65535));
    t.rcvAdvRight = t.rcvNxt + field;
    return static_cast<std::uint16_t>(field);
  }
  field = static_cast<std::uint32_t>(std::min<std::size_t>(space >> t.rcvScale, 65535));
  std::uint32_t right = t.rcvNxt + (field << t.rcvScale);
  if (seqGT(right, t.rcvAdvRight)) t.rcvAdvRight = right;
  return static_cast<std::uint16_t>(field);
}

void Stack::initSender(Tcb& t) {
  t.cwnd = 10u * t.mss;
  t.ssthresh = 0x7fffffff;
  // From ISS (RFC 6582), so that three duplicate ACKs in the first flight
  // start a fast retransmit.
  t.recover = t.iss;
}

void Stack::applySynOptions(Tcb& t, const wire::TCPSegment& seg) {
  std::uint16_t ours = static_cast<std::uint16_t>(mtu_ - (t.key.v6 ? 60 : 40));
  std::uint16_t theirs = seg.mss ? seg.mss : static_cast<std::uint16_t>(t.key.v6 ? 1220 : 536);
  t.mss = std::max<std::uint16_t>(std::min(ours, theirs), 64);
  if (t.wsOffered && seg.windowScale >= 0) {
    t.sndScale = static_cast<std::uint8_t>(seg.windowScale);
    t.rcvScale = ourScale_;
  } else {
    t.sndScale = 0;
    t.rcvScale = 0;
  }
}

void Stack::sendSegment(Tcb& t, std::uint32_t seq, std::uint8_t flags, std::uint32_t len) {
  if (t.state == TcpState::SynRcvd && !(flags & (wire::kSYN | wire::kRST))) {
    // Until the handshake completes every acknowledgement repeats the SYN.
    seq = t.iss;
    flags = wire::kSYN | wire::kACK;
    len = 0;
  }
  bool v6 = t.key.v6;
  bool syn = (flags & wire::kSYN) != 0;
  std::size_t ipLen = v6 ? wire::kIPv6Header : wire::kIPv4Header;
  std::size_t optLen = syn ? (t.wsOffered ? 8 : 4) : 0;
  std::size_t tcpLen = wire::kTCPHeader + optLen + len;
  auto buf = takeBuffer();
  buf.resize(ipLen + tcpLen);
  std::uint8_t* p = buf.data();
  wire::writeIP(p, v6, t.key.localIP.data(), t.key.remoteIP.data(), wire::kProtoTCP, tcpLen, ipId_++);
  std::uint8_t* th = p + ipLen;
  wire::put16(th, t.key.localPort);
  wire::put16(th + 2, t.key.remotePort);
  wire::put32(th + 4, seq);
  wire::put32(th + 8, (flags & wire::kACK) ? t.rcvNxt : 0);
  th[12] = static_cast<std::uint8_t>(((wire::kTCPHeader + optLen) / 4) << 4);
  th[13] = flags;
  wire::put16(th + 14, (flags & wire::kRST) ? 0 : windowField(t, syn));
  th[16] = th[17] = th[18] = th[19] = 0;
  if (syn) {
    std::uint8_t* o = th + wire::kTCPHeader;
    o[0] = 2;
    o[1] = 4;
    wire::put16(o + 2, static_cast<std::uint16_t>(mtu_ - (v6 ? 60 : 40)));
    if (t.wsOffered) {
      o[4] = 1;
      o[5] = 3;
      o[6] = 3;
      o[7] = ourScale_;
    }
  }
  if (len > 0) t.sndBuf.peek(seq - t.sndUna, th + wire::kTCPHeader + optLen, len);
  std::uint64_t ps = wire::pseudoSum(v6, t.key.localIP.data(), t.key.remoteIP.data(), wire::kProtoTCP,
                                     static_cast<std::uint32_t>(tcpLen));
  wire::storeChecksum(th + 16, wire::finish(wire::sum(th, tcpLen, ps)));
  enqueue(std::move(buf));
  if (flags & wire::kACK) {
    t.unackedSegs = 0;
    t.delackAt = kNever;
  }
}

void Stack::sendRaw(const FlowKey& k, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  std::size_t ipLen = k.v6 ? wire::kIPv6Header : wire::kIPv4Header;
  auto buf = takeBuffer();
  buf.resize(ipLen + wire::kTCPHeader);
  std::uint8_t* p = buf.data();
  wire::writeIP(p, k.v6, k.localIP.data(), k.remoteIP.data(), wire::kProtoTCP, wire::kTCPHeader, ipId_++);
  std::uint8_t* th = p + ipLen;
  std::memset(th, 0, wire::kTCPHeader);
  wire::put16(th, k.localPort);
  wire::put16(th + 2, k.remotePort);
  wire::put32(th + 4, seq);
  wire::put32(th + 8, ack);
  th[12] = 5 << 4;
  th[13] = flags;
  std::uint64_t ps = wire::pseudoSum(k.v6, k.localIP.data(), k.remoteIP.data(), wire::kProtoTCP, wire::kTCPHeader);
  wire::storeChecksum(th + 16, wire::finish(wire::sum(th, wire::kTCPHeader, ps)));
  enqueue(std::move(buf));
}

void Stack::sendRstFor(const FlowKey& k, const wire::TCPSegment& seg) {
  if (seg.flags & wire::kRST) return;
  if (seg.flags & wire::kACK) {
    sendRaw(k, seg.ack, 0, wire::kRST);
  } else {
    sendRaw(k, 0, seg.seq + segLength(seg), wire::kRST | wire::kACK);
  }
}

void Stack::output(Tcb& t) {
  if (t.state != TcpState::Established && t.state != TcpState::CloseWait && t.state != TcpState::FinWait1 &&
      t.state != TcpState::Closing && t.state != TcpState::LastAck)
    return;
  for (;;) {
    std::uint32_t end = t.dataEnd();
    std::uint32_t inflight = t.sndNxt - t.sndUna;
    std::uint32_t unsent = seqLT(t.sndNxt, end) ? end - t.sndNxt : 0;
    bool finPending = t.finQueued && !t.finAcked && seqLE(t.sndNxt, end);
    if (unsent == 0 && !finPending) return;
    std::uint32_t wnd = std::min(t.cwnd, t.sndWnd);
    std::uint32_t avail = wnd > inflight ? wnd - inflight : 0;
    std::uint32_t len = std::min<std::uint32_t>({unsent, t.mss, avail});
    if (unsent > 0 && len == 0) {
      if (t.sndWnd == 0 && inflight == 0 && t.persistAt == kNever && t.rtoAt == kNever) {
        auto wait = std::min<std::chrono::microseconds>(std::chrono::microseconds(t.rtoUs), kMaxPersist);
        arm(t.persistAt, now() + wait);
      }
      return;
    }
    // Avoid silly small segments while more data waits and some is in flight.
    if (len < unsent && len < t.mss && inflight > 0) return;
    std::uint8_t flags = wire::kACK;
    if (len == unsent) {
      if (finPending) flags |= wire::kFIN;
      if (len > 0) flags |= wire::kPSH;
    }
    if (!t.rttTiming && seqGE(t.sndNxt, t.sndMax) && len > 0) startRttTiming(t, t.sndNxt);
    sendSegment(t, t.sndNxt, flags, len);
    t.sndNxt += len + ((flags & wire::kFIN) ? 1 : 0);
    if (seqGT(t.sndNxt, t.sndMax)) t.sndMax = t.sndNxt;
    if (t.rtoAt == kNever) armRto(t);
    if (!(flags & wire::kFIN) && len == 0) return;
  }
}

void Stack::retransmitFirst(Tcb& t) {
  std::uint32_t left = static_cast<std::uint32_t>(t.sndBuf.size());
  std::uint32_t len = std::min<std::uint32_t>(left, t.mss);
  std::uint8_t flags = wire::kACK;
  if (t.finQueued && !t.finAcked && len == left) flags |= wire::kFIN;
  if (len == 0 && !(flags & wire::kFIN)) return;
  t.rttTiming = false;
  sendSegment(t, t.sndUna, flags, len);
}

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

void Stack::passiveOpen(const std::shared_ptr<ListenerState>& l, const FlowKey& k, const wire::TCPSegment& seg) {
  auto tp = std::make_shared<Tcb>(opt_.sendBuffer, opt_.receiveBuffer);
  Tcb& t = *tp;
  t.key = k;
  t.passive = true;
  t.listener = l;
  ++l->pending;
  l->halfOpen.push_back(tp);
  if (l->halfOpen.size() > 2 * l->pending + 64)
    std::erase_if(l->halfOpen, [&](const std::weak_ptr<Tcb>& w) { return !halfOpenOf(w.lock(), *l); });
  t.irs = seg.seq;
  t.rcvNxt = seg.seq + 1;
  t.iss = newIss(k);
  t.sndUna = t.iss;
  t.sndNxt = t.sndMax = t.iss + 1;
  t.wsOffered = seg.windowScale >= 0;
  applySynOptions(t, seg);
  t.sndWnd = seg.window;
  t.maxSndWnd = t.sndWnd;
  t.sndWl1 = seg.seq;
  t.sndWl2 = t.iss;
  t.state = TcpState::SynRcvd;
  t.rtoUs = kInitialRtoUs;
  t.inTable = true;
  conns_[k] = tp;
  startRttTiming(t, t.iss);
  sendSegment(t, t.iss, wire::kSYN | wire::kACK, 0);
  armRto(t);
}

bool Stack::evictHalfOpen(ListenerState& l) {
  while (!l.halfOpen.empty()) {
    auto tp = l.halfOpen.front().lock();
    l.halfOpen.pop_front();
    if (halfOpenOf(tp, l)) {
      remove(*tp, nullptr);
      return true;
    }
  }
  return false;
}

void Stack::synSentArrives(Tcb& t, const wire::TCPSegment& seg) {
  bool hasAck = (seg.flags & wire::kACK) != 0;
  if (hasAck && (seqLE(seg.ack, t.iss) || seqGT(seg.ack, t.sndMax))) {
    if (!(seg.flags & wire::kRST)) sendRaw(t.key, seg.ack, 0, wire::kRST);
    return;
  }
  if (seg.flags & wire::kRST) {
    if (hasAck) remove(t, "connection refused");
    return;
  }
  if (!(seg.flags & wire::kSYN)) return;
  t.irs = seg.seq;
  t.rcvNxt = seg.seq + 1;
  // Our SYN's window counts from the sequence number only now known.
  t.rcvAdvRight = t.rcvNxt + static_cast<std::uint32_t>(std::min<std::size_t>(t.rcvBuf.space(), 65535));
  applySynOptions(t, seg);
  if (hasAck) {
    t.sndUna = seg.ack;
    endRttTiming(t);
    // The window of a SYN is never scaled (RFC 7323).
    t.sndWnd = seg.window;
    t.maxSndWnd = t.sndWnd;
    t.sndWl1 = seg.seq;
    t.sndWl2 = seg.ack;
    becomeEstablished(t);
    sendAck(t);
    return;
  }
  // Both ends opened at once: our SYN-ACK repeats the options of our SYN
  // that the peer's SYN answered.
  t.state = TcpState::SynRcvd;
  t.wsOffered = seg.windowScale >= 0;
  t.sndWnd = seg.window;
  t.maxSndWnd = t.sndWnd;
  t.sndWl1 = seg.seq;
  t.sndWl2 = t.iss;
  sendSegment(t, t.iss, wire::kSYN | wire::kACK, 0);
}

bool Stack::simultaneousSynAck(Tcb& t, const wire::TCPSegment& seg) {
  // The peer's SYN-ACK repeats the SYN we already took, so it lies before
  // the window; its ACK still completes the handshake (RFC 9293).
  if ((seg.flags & (wire::kSYN | wire::kACK | wire::kRST)) != (wire::kSYN | wire::kACK) || seg.seq != t.irs)
    return false;
  if (!(seqLT(t.sndUna, seg.ack) && seqLE(seg.ack, t.sndMax))) {
    sendRaw(t.key, seg.ack, 0, wire::kRST);
    return true;
  }
  t.sndUna = seg.ack;
  endRttTiming(t);
  t.sndWnd = seg.window;  // a SYN's window, never scaled
  t.maxSndWnd = std::max(t.maxSndWnd, t.sndWnd);
  t.sndWl1 = seg.seq;
  t.sndWl2 = seg.ack;
  if (!becomeEstablished(t)) return true;
  sendAck(t);
  output(t);
  return true;
}

bool Stack::processAck(Tcb& t, const wire::TCPSegment& seg) {
  std::uint32_t ack = seg.ack;
  // An ACK beyond what was sent, or from before anything the peer can
  // still have in flight (RFC 5961), drops the segment with an ACK: data
  // behind a guessed sequence number and an arbitrary ACK is not taken.
  if (seqGT(ack, t.sndMax) || seqLT(ack, t.sndUna - t.maxSndWnd)) {
    sendAck(t);
    return false;
  }
  std::uint32_t wnd = static_cast<std::uint32_t>(seg.window) << t.sndScale;
  const bool advances = seqGT(ack, t.sndUna);
  if (seqLE(ack, t.sndUna)) {
    bool dup = ack == t.sndUna && seg.data.empty() && !(seg.flags & (wire::kSYN | wire::kFIN)) && wnd == t.sndWnd &&
               t.sndMax != t.sndUna;
    if (dup) {
      ++t.dupAcks;
      if (t.inRecovery) {
        t.cwnd += t.mss;
      } else if (t.dupAcks == 3 && seqGT(ack, t.recover)) {
        // Fast retransmit, then fast recovery.
        std::uint32_t flight = t.sndMax - t.sndUna;
        t.ssthresh = std::max(flight / 2, 2u * t.mss);
        t.recover = t.sndMax;
        retransmitFirst(t);
        t.cwnd = t.ssthresh + 3u * t.mss;
        t.inRecovery = true;
        armRto(t);
      }
    }
  } else {
    std::uint32_t acked = ack - t.sndUna;
    std::uint32_t dataAcked = std::min<std::uint32_t>(acked, static_cast<std::uint32_t>(t.sndBuf.size()));
    t.sndBuf.consume(dataAcked);
    if (t.finQueued && acked > dataAcked) t.finAcked = true;
    t.sndUna = ack;
    if (seqLT(t.sndNxt, t.sndUna)) t.sndNxt = t.sndUna;
    if (seqGT(ack, t.rttSeq)) endRttTiming(t);
    t.retries = 0;
    if (t.inRecovery) {
      if (seqGE(ack, t.recover)) {
        std::uint32_t flight = t.sndMax - t.sndUna;
        t.cwnd = std::min(t.ssthresh, std::max<std::uint32_t>(flight, t.mss) + t.mss);
        t.inRecovery = false;
        t.dupAcks = 0;
      } else {
        // A partial acknowledgement: the next hole is lost too.
        retransmitFirst(t);
        t.cwnd = t.cwnd > acked ? t.cwnd - acked : 0;
        if (acked >= t.mss) t.cwnd += t.mss;
        t.cwnd = std::max<std::uint32_t>(t.cwnd, t.mss);
      }
    } else {
      t.dupAcks = 0;
      if (t.cwnd < t.ssthresh) {
        t.cwnd += std::min<std::uint32_t>(acked, 2u * t.mss);
      } else {
        t.bytesAcked += acked;
        if (t.bytesAcked >= t.cwnd) {
          t.bytesAcked -= t.cwnd;
          t.cwnd += t.mss;
        }
      }
      t.cwnd = std::min<std::uint32_t>(t.cwnd, 1u << 30);
    }
    if (t.sndUna == t.sndMax) {
      t.rtoAt = kNever;
    } else {
      armRto(t);
    }
  }
  // The window is applied from sndUna on, so it must never come from a
  // segment that acknowledges less than the one it was last taken from.
  // Any segment that acknowledges new data carries the current window,
  // even a retransmission whose sequence number lies below the peer's last
  // bare ACK; keeping the old window there would overrun the peer.
  if (advances || (seqLE(t.sndWl1, seg.seq) && seqLE(t.sndWl2, ack))) {
    t.sndWnd = wnd;
    t.sndWl1 = seg.seq;
    t.sndWl2 = ack;
    t.maxSndWnd = std::max(t.maxSndWnd, wnd);
    t.probesUnanswered = 0;
    if (wnd > 0) {
      t.persistAt = kNever;
      t.persistBackoff = 0;
    }
  }
  return true;
}

void Stack::finArrives(Tcb& t) {
  t.rcvNxt += 1;
  t.finRcvd = true;
  t.oooFin = false;
  switch (t.state) {
    case TcpState::Established:
      t.state = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      if (t.finAcked) {
        enterTimeWait(t);
      } else {
        t.state = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2:
      enterTimeWait(t);
      break;
    default:
      break;
  }
  t.cv.notify_all();
}

void Stack::processData(Tcb& t, const wire::TCPSegment& seg) {
  std::uint32_t seq = seg.seq;
  const std::uint8_t* d = seg.data.data();
  std::uint32_t len = static_cast<std::uint32_t>(seg.data.size());
  bool fin = (seg.flags & wire::kFIN) != 0;
  if (seg.flags & wire::kSYN) seq += 1;
  if (seqLT(seq, t.rcvNxt)) {
    if (seqLT(seq + len, t.rcvNxt)) fin = false;
    std::uint32_t skip = std::min(t.rcvNxt - seq, len);
    d += skip;
    len -= skip;
    seq += skip;
    if (seqLT(seq, t.rcvNxt)) {
      if (!fin) return;
      seq = t.rcvNxt;
    }
  }
  // Only what lies inside the window we advertised is taken; that window
  // always fits the receive buffer.
  std::uint32_t wndEnd = t.rcvNxt + std::min(t.rcvWnd(), static_cast<std::uint32_t>(t.rcvBuf.space()));
  if (seqGT(seq + len, wndEnd)) {
    len = seqGT(wndEnd, seq) ? wndEnd - seq : 0;
    fin = false;
  }
  if (len == 0 && !fin) {
    if (!seg.data.empty()) sendAck(t);  // all of it was old or outside the window
    return;
  }
  if (t.userClosed && len > 0) {
    // Nobody will read this any more.
    abort(t, "connection reset by peer");
    return;
  }
  bool ackNow = false;
  if (len > 0) {
    if (seq == t.rcvNxt) {
      t.rcvBuf.append(d, len);
      t.rcvNxt += len;
      if (!t.ooo.empty()) {
        drainOutOfOrder(t);
        ackNow = true;
      }
    } else {
      storeOutOfOrder(t, seq, d, len);
      ackNow = true;  // a duplicate ACK tells the sender about the hole
    }
  }
  if (fin) {
    if (seq + len == t.rcvNxt) {
      finArrives(t);
      ackNow = true;
    } else {
      t.oooFin = true;
      t.oooFinSeq = seq + len;
    }
  }
  if (t.oooFin && t.oooFinSeq == t.rcvNxt) {
    finArrives(t);
    ackNow = true;
  }
  if (len > 0) ++t.unackedSegs;
  // Otherwise the end of the packet batch decides (finishBatch).
  if (ackNow) sendAck(t);
}

void Stack::storeOutOfOrder(Tcb& t, std::uint32_t seq, const std::uint8_t* d, std::uint32_t len) {
  const std::uint32_t end = seq + len;
  std::size_t i = 0;
  while (i < t.ooo.size() && seqLE(t.ooo[i].end(), seq)) ++i;
  // Only the parts not held yet are stored.
  std::uint32_t cur = seq;
  while (seqLT(cur, end)) {
    if (i < t.ooo.size() && seqLE(t.ooo[i].seq, cur)) {
      cur = t.ooo[i].end();
      ++i;
      continue;
    }
    std::uint32_t gapEnd = i < t.ooo.size() && seqLT(t.ooo[i].seq, end) ? t.ooo[i].seq : end;
    const std::uint8_t* src = d + (cur - seq);
    const std::uint8_t* srcEnd = src + (gapEnd - cur);
    if (i > 0 && t.ooo[i - 1].end() == cur) {
      t.ooo[i - 1].data.insert(t.ooo[i - 1].data.end(), src, srcEnd);
    } else {
      if (t.ooo.size() >= kMaxOooPieces) return;  // the sender sends it again
      t.ooo.insert(t.ooo.begin() + static_cast<std::ptrdiff_t>(i), OooPiece{cur, {src, srcEnd}});
      ++i;
    }
    cur = gapEnd;
  }
}

void Stack::drainOutOfOrder(Tcb& t) {
  std::size_t i = 0;
  for (; i < t.ooo.size() && seqLE(t.ooo[i].seq, t.rcvNxt); ++i) {
    const OooPiece& p = t.ooo[i];
    if (!seqGT(p.end(), t.rcvNxt)) continue;
    std::uint32_t skip = t.rcvNxt - p.seq;
    std::uint32_t n = std::min(p.end() - t.rcvNxt, static_cast<std::uint32_t>(t.rcvBuf.space()));
    t.rcvBuf.append(p.data.data() + skip, n);
    t.rcvNxt += n;
  }
  t.ooo.erase(t.ooo.begin(), t.ooo.begin() + static_cast<std::ptrdiff_t>(i));
}

void Stack::segmentArrives(const std::shared_ptr<Tcb>& tp, const wire::TCPSegment& seg) {
  Tcb& t = *tp;
  if (t.state == TcpState::SynRcvd && !t.passive && simultaneousSynAck(t, seg)) return;
  std::uint32_t len = segLength(seg);
  std::uint32_t wnd = t.rcvWnd();
  auto inWindow = [&](std::uint32_t s) { return seqLE(t.rcvNxt, s) && seqLT(s, t.rcvNxt + wnd); };
  bool ok;
  if (len == 0) {
    ok = wnd == 0 ? seg.seq == t.rcvNxt : inWindow(seg.seq);
  } else {
    ok = wnd > 0 && (inWindow(seg.seq) || inWindow(seg.seq + len - 1));
  }
  // A zero window still takes acknowledgements (a bare ACK carries the
  // highest sequence number sent, which may lie anywhere up to the edge we
  // last advertised) and resets at its edge.
  bool ackOnly = !ok && wnd == 0 && seqGE(seg.seq, t.rcvNxt) && seqLE(seg.seq, t.rcvAdvRight);
  if (!ok && !ackOnly) {
    if (t.state == TcpState::TimeWait && (seg.flags & wire::kFIN)) arm(t.closeAt, now() + opt_.timeWait);
    if (!(seg.flags & wire::kRST)) sendAck(t);
    return;
  }
  if (seg.flags & wire::kRST) {
    if (seg.seq != t.rcvNxt) {
      sendAck(t);  // in the window but not exact: ask the sender to prove itself
      return;
    }
    remove(t, t.state == TcpState::SynRcvd || t.state == TcpState::TimeWait ? nullptr : "connection reset by peer");
    return;
  }
  if (seg.flags & wire::kSYN) {
    sendAck(t);
    return;
  }
  if (!(seg.flags & wire::kACK)) return;
  if (t.state == TcpState::SynRcvd) {
    if (!(seqLT(t.sndUna, seg.ack) && seqLE(seg.ack, t.sndMax))) {
      sendRaw(t.key, seg.ack, 0, wire::kRST);
      return;
    }
    t.sndUna = seg.ack;
    endRttTiming(t);
    t.sndWl1 = seg.seq - 1;  // the window of this segment counts
    if (!becomeEstablished(t)) return;
  }
  if (!processAck(t, seg)) return;
  switch (t.state) {
    case TcpState::FinWait1:
      if (t.finAcked) {
        t.state = TcpState::FinWait2;
        if (t.userClosed) armOrphanDeadline(t);
      }
      break;
    case TcpState::Closing:
      if (t.finAcked) enterTimeWait(t);
      break;
    case TcpState::LastAck:
      if (t.finAcked) {
        remove(t, nullptr);
        return;
      }
      break;
    case TcpState::TimeWait:
      if (seg.flags & wire::kFIN) {
        sendAck(t);
        arm(t.closeAt, now() + opt_.timeWait);
      }
      return;
    default:
      break;
  }
  if (!ackOnly && (t.state == TcpState::Established || t.state == TcpState::FinWait1 ||
                   t.state == TcpState::FinWait2)) {
    processData(t, seg);
    if (t.state == TcpState::Closed) return;
  } else if (ackOnly && !seg.data.empty()) {
    sendAck(t);
  }
  output(t);
}

void Stack::onTimers(Tcb& t, TimePoint now) {
  if (t.closeAt <= now) {
    if (t.state == TcpState::TimeWait) {
      remove(t, nullptr);
    } else if (t.state == TcpState::FinWait2) {
      remove(t, "connection timed out");
    } else {
      abort(t, "connection timed out");  // data or our FIN still unacknowledged
    }
    return;
  }
  if (t.rtoAt <= now) {
    t.rtoAt = kNever;
    t.rttTiming = false;
    switch (t.state) {
      case TcpState::SynSent:
      case TcpState::SynRcvd:
        if (++t.retries > kSynRetries) {
          remove(t, "connection timed out");
          return;
        }
        t.rtoUs = std::min(t.rtoUs * 2, kMaxRtoUs);
        sendSegment(t, t.iss, t.state == TcpState::SynSent ? wire::kSYN : wire::kSYN | wire::kACK, 0);
        armRto(t);
        break;
      case TcpState::Established:
      case TcpState::CloseWait:
      case TcpState::FinWait1:
      case TcpState::Closing:
      case TcpState::LastAck: {
        if (t.sndUna == t.sndMax) break;
        if (++t.retries > kDataRetries) {
          abort(t, "connection timed out");
          return;
        }
        std::uint32_t flight = t.sndMax - t.sndUna;
        t.ssthresh = std::max(flight / 2, 2u * t.mss);
        t.cwnd = t.mss;
        t.bytesAcked = 0;
        t.inRecovery = false;
        t.dupAcks = 0;
        t.recover = t.sndMax;
        t.rtoUs = std::min(t.rtoUs * 2, kMaxRtoUs);
        // Go back to the first unacknowledged byte and resend from there
        // (a closed window makes output start the persist timer instead).
        t.sndNxt = t.sndUna;
        output(t);
        break;
      }
      default:
        break;
    }
  }
  if (t.persistAt <= now) {
    t.persistAt = kNever;
    std::uint32_t unsent = seqLT(t.sndNxt, t.dataEnd()) ? t.dataEnd() - t.sndNxt : 0;
    if (t.sndWnd == 0 && unsent > 0) {
      // A peer that stops answering probes is gone, like one that stops
      // acknowledging retransmissions; one that answers, even with a
      // closed window, keeps the connection (RFC 1122).
      if (t.probesUnanswered >= kDataRetries) {
        abort(t, "connection timed out");
        return;
      }
      // An old sequence number makes the peer answer with its window.
      sendSegment(t, t.sndUna - 1, wire::kACK, 0);
      ++t.probesUnanswered;
      ++t.persistBackoff;
      std::int64_t us = t.rtoUs << std::min(t.persistBackoff, 10);
      auto wait = std::min<std::chrono::microseconds>(std::chrono::microseconds(us), kMaxPersist);
      arm(t.persistAt, now + wait);
    }
  }
  if (t.delackAt <= now) {
    t.delackAt = kNever;
    if (t.unackedSegs > 0) sendAck(t);
  }
}

void Stack::maybeWindowUpdate(Tcb& t) {
  if (t.state != TcpState::Established && t.state != TcpState::FinWait1 && t.state != TcpState::FinWait2) return;
  std::size_t space = t.rcvBuf.space();
  std::uint32_t right = t.rcvNxt + static_cast<std::uint32_t>((space >> t.rcvScale) << t.rcvScale);
  std::int64_t grow = static_cast<std::int32_t>(right - t.rcvAdvRight);
  std::int64_t threshold = std::min<std::int64_t>(static_cast<std::int64_t>(t.rcvBuf.maxCap() / 2), 2 * t.mss);
  if (grow >= threshold) sendAck(t);
}

}  // namespace netstack
