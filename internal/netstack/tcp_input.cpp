// TCP input: a segment's arrival in each state, a listener's answer to a
// SYN, acknowledgements, data in and out of order, and FIN.
#include <algorithm>

#include "netstack/tcp_internal.h"

namespace netstack::tcp {

namespace {

// Separate pieces of out-of-order data held at once; a piece grows while
// its data arrives in order behind a hole.
constexpr std::size_t kMaxOooPieces = 256;

void storeOutOfOrder(Tcb& t, std::uint32_t seq, const std::uint8_t* d, std::uint32_t len);
// After the in-order data grew: moves what now follows it out of ooo.
void drainOutOfOrder(Tcb& t);

void applySynOptions(const Config& cfg, Tcb& t, const wire::TCPSegment& seg) {
  std::uint16_t ours = ourMss(cfg, t.key.v6);
  std::uint16_t theirs = seg.mss ? seg.mss : (t.key.v6 ? kDefaultMssV6 : kDefaultMssV4);
  t.mss = std::max<std::uint16_t>(std::min(ours, theirs), 64);
  if (t.wsOffered && seg.windowScale >= 0) {
    t.sndScale = static_cast<std::uint8_t>(seg.windowScale);
    t.rcvScale = cfg.windowScale;
  } else {
    t.sndScale = 0;
    t.rcvScale = 0;
  }
}

void synSentArrives(Host& h, Tcb& t, const wire::TCPSegment& seg) {
  bool hasAck = (seg.flags & wire::kACK) != 0;
  if (hasAck && (seqLE(seg.ack, t.iss) || seqGT(seg.ack, t.sndMax))) {
    if (!(seg.flags & wire::kRST)) sendRaw(h, t.key, seg.ack, 0, wire::kRST);
    return;
  }
  if (seg.flags & wire::kRST) {
    if (hasAck) drop(h, t, "connection refused");
    return;
  }
  if (!(seg.flags & wire::kSYN)) return;
  t.irs = seg.seq;
  t.rcvNxt = seg.seq + 1;
  // Our SYN's window counts from the sequence number only now known.
  t.rcvAdvRight = t.rcvNxt + static_cast<std::uint32_t>(std::min<std::size_t>(t.rcvBuf.space(), kMaxWindowField));
  applySynOptions(h.config(), t, seg);
  if (hasAck) {
    t.sndUna = seg.ack;
    endRttTiming(h, t);
    // The window of a SYN is never scaled (RFC 7323).
    t.sndWnd = seg.window;
    t.maxSndWnd = t.sndWnd;
    t.sndWl1 = seg.seq;
    t.sndWl2 = seg.ack;
    becomeEstablished(h, t);
    sendAck(h, t);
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
  sendSegment(h, t, t.iss, wire::kSYN | wire::kACK, 0);
}

bool simultaneousSynAck(Host& h, Tcb& t, const wire::TCPSegment& seg) {
  // The peer's SYN-ACK repeats the SYN we already took, so it lies before
  // the window; its ACK still completes the handshake (RFC 9293).
  if ((seg.flags & (wire::kSYN | wire::kACK | wire::kRST)) != (wire::kSYN | wire::kACK) || seg.seq != t.irs)
    return false;
  if (!(seqLT(t.sndUna, seg.ack) && seqLE(seg.ack, t.sndMax))) {
    sendRaw(h, t.key, seg.ack, 0, wire::kRST);
    return true;
  }
  t.sndUna = seg.ack;
  endRttTiming(h, t);
  t.sndWnd = seg.window;  // a SYN's window, never scaled
  t.maxSndWnd = std::max(t.maxSndWnd, t.sndWnd);
  t.sndWl1 = seg.seq;
  t.sndWl2 = seg.ack;
  if (!becomeEstablished(h, t)) return true;
  sendAck(h, t);
  output(h, t);
  return true;
}

bool processAck(Host& h, Tcb& t, const wire::TCPSegment& seg) {
  std::uint32_t ack = seg.ack;
  // An ACK beyond what was sent, or from before anything the peer can
  // still have in flight (RFC 5961), drops the segment with an ACK: data
  // behind a guessed sequence number and an arbitrary ACK is not taken.
  if (seqGT(ack, t.sndMax) || seqLT(ack, t.sndUna - t.maxSndWnd)) {
    sendAck(h, t);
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
        retransmitFirst(h, t);
        t.cwnd = t.ssthresh + 3u * t.mss;
        t.inRecovery = true;
        armRto(h, t);
      }
    }
  } else {
    std::uint32_t acked = ack - t.sndUna;
    std::uint32_t dataAcked = std::min<std::uint32_t>(acked, static_cast<std::uint32_t>(t.sndBuf.size()));
    t.sndBuf.consume(dataAcked);
    if (t.finQueued && acked > dataAcked) t.finAcked = true;
    t.sndUna = ack;
    if (seqLT(t.sndNxt, t.sndUna)) t.sndNxt = t.sndUna;
    if (seqGT(ack, t.rttSeq)) endRttTiming(h, t);
    t.retries = 0;
    if (t.inRecovery) {
      if (seqGE(ack, t.recover)) {
        std::uint32_t flight = t.sndMax - t.sndUna;
        t.cwnd = std::min(t.ssthresh, std::max<std::uint32_t>(flight, t.mss) + t.mss);
        t.inRecovery = false;
        t.dupAcks = 0;
      } else {
        // A partial acknowledgement: the next hole is lost too.
        retransmitFirst(h, t);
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
      armRto(h, t);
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

void finArrives(Host& h, Tcb& t) {
  t.rcvNxt += 1;
  t.finRcvd = true;
  t.oooFin = false;
  switch (t.state) {
    case TcpState::Established:
      t.state = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      if (t.finAcked) {
        enterTimeWait(h, t);
      } else {
        t.state = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2:
      enterTimeWait(h, t);
      break;
    default:
      break;
  }
  t.cv.notify_all();
}

void processData(Host& h, Tcb& t, const wire::TCPSegment& seg) {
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
    if (!seg.data.empty()) sendAck(h, t);  // all of it was old or outside the window
    return;
  }
  if (t.userClosed && len > 0) {
    // Nobody will read this any more.
    reset(h, t, "connection reset by peer");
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
      finArrives(h, t);
      ackNow = true;
    } else {
      t.oooFin = true;
      t.oooFinSeq = seq + len;
    }
  }
  if (t.oooFin && t.oooFinSeq == t.rcvNxt) {
    finArrives(h, t);
    ackNow = true;
  }
  if (len > 0) ++t.unackedSegs;
  // Otherwise the end of the packet batch decides (finishBatch).
  if (ackNow) sendAck(h, t);
}

void storeOutOfOrder(Tcb& t, std::uint32_t seq, const std::uint8_t* d, std::uint32_t len) {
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

void drainOutOfOrder(Tcb& t) {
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

void segmentArrives(Host& h, Tcb& t, const wire::TCPSegment& seg) {
  if (t.state == TcpState::SynRcvd && !t.passive && simultaneousSynAck(h, t, seg)) return;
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
    if (t.state == TcpState::TimeWait && (seg.flags & wire::kFIN)) arm(h, t.closeAt, h.now() + h.config().timeWait);
    if (!(seg.flags & wire::kRST)) sendAck(h, t);
    return;
  }
  if (seg.flags & wire::kRST) {
    if (seg.seq != t.rcvNxt) {
      sendAck(h, t);  // in the window but not exact: ask the sender to prove itself
      return;
    }
    drop(h, t, t.state == TcpState::SynRcvd || t.state == TcpState::TimeWait ? nullptr : "connection reset by peer");
    return;
  }
  if (seg.flags & wire::kSYN) {
    sendAck(h, t);
    return;
  }
  if (!(seg.flags & wire::kACK)) return;
  if (t.state == TcpState::SynRcvd) {
    if (!(seqLT(t.sndUna, seg.ack) && seqLE(seg.ack, t.sndMax))) {
      sendRaw(h, t.key, seg.ack, 0, wire::kRST);
      return;
    }
    t.sndUna = seg.ack;
    endRttTiming(h, t);
    t.sndWl1 = seg.seq - 1;  // the window of this segment counts
    if (!becomeEstablished(h, t)) return;
  }
  if (!processAck(h, t, seg)) return;
  switch (t.state) {
    case TcpState::FinWait1:
      if (t.finAcked) {
        t.state = TcpState::FinWait2;
        if (t.userClosed) armOrphanDeadline(h, t);
      }
      break;
    case TcpState::Closing:
      if (t.finAcked) enterTimeWait(h, t);
      break;
    case TcpState::LastAck:
      if (t.finAcked) {
        drop(h, t, nullptr);
        return;
      }
      break;
    case TcpState::TimeWait:
      if (seg.flags & wire::kFIN) {
        sendAck(h, t);
        arm(h, t.closeAt, h.now() + h.config().timeWait);
      }
      return;
    default:
      break;
  }
  if (!ackOnly && (t.state == TcpState::Established || t.state == TcpState::FinWait1 ||
                   t.state == TcpState::FinWait2)) {
    processData(h, t, seg);
    if (t.state == TcpState::Closed) return;
  } else if (ackOnly && !seg.data.empty()) {
    sendAck(h, t);
  }
  output(h, t);
}

}  // namespace

void acceptSyn(Host& h, Tcb& t, const wire::TCPSegment& seg, std::uint32_t iss) {
  t.passive = true;
  t.irs = seg.seq;
  t.rcvNxt = seg.seq + 1;
  t.iss = iss;
  t.sndUna = t.iss;
  t.sndNxt = t.sndMax = t.iss + 1;
  t.wsOffered = seg.windowScale >= 0;
  applySynOptions(h.config(), t, seg);
  t.sndWnd = seg.window;
  t.maxSndWnd = t.sndWnd;
  t.sndWl1 = seg.seq;
  t.sndWl2 = t.iss;
  t.state = TcpState::SynRcvd;
  t.rtoUs = kInitialRtoUs;
  startRttTiming(h, t, t.iss);
  sendSegment(h, t, t.iss, wire::kSYN | wire::kACK, 0);
  armRto(h, t);
}

bool reopensTimeWait(const Tcb& t, const wire::TCPSegment& seg) {
  return t.state == TcpState::TimeWait && (seg.flags & (wire::kSYN | wire::kACK | wire::kRST)) == wire::kSYN &&
         seqGT(seg.seq, t.rcvNxt);
}

void arrive(Host& h, Tcb& t, const wire::TCPSegment& seg) {
  if (t.state == TcpState::SynSent) {
    synSentArrives(h, t, seg);
  } else {
    segmentArrives(h, t, seg);
  }
}

}  // namespace netstack::tcp
