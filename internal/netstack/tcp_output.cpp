// TCP output: the window we offer, segments built and sent, what may go
// out now, retransmission of the first unacknowledged byte, window updates,
// and the owner's data in and out of the connection's buffers.
#include <algorithm>
#include <cstring>

#include "netstack/tcp_internal.h"

namespace netstack::tcp {

namespace {

std::uint16_t windowField(Tcb& t, bool syn) {
  std::size_t space = t.rcvBuf.space();
  std::uint32_t field;
  if (syn) {
    field = static_cast<std::uint32_t>(std::min<std::size_t>(space, kMaxWindowField));
    t.rcvAdvRight = t.rcvNxt + field;
    return static_cast<std::uint16_t>(field);
  }
  field = static_cast<std::uint32_t>(std::min<std::size_t>(space >> t.rcvScale, kMaxWindowField));
  std::uint32_t right = t.rcvNxt + (field << t.rcvScale);
  if (seqGT(right, t.rcvAdvRight)) t.rcvAdvRight = right;
  return static_cast<std::uint16_t>(field);
}

}  // namespace

void initSender(Tcb& t) {
  t.cwnd = 10u * t.mss;
  t.ssthresh = Tcb::kNoSsthresh;
  // From ISS (RFC 6582), so that three duplicate ACKs in the first flight
  // start a fast retransmit.
  t.recover = t.iss;
}

void sendSegment(Host& h, Tcb& t, std::uint32_t seq, std::uint8_t flags, std::uint32_t len) {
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
  auto buf = h.packetBuffer();
  buf.resize(ipLen + tcpLen);
  std::uint8_t* p = buf.data();
  wire::writeIP(p, v6, t.key.localIP.data(), t.key.remoteIP.data(), wire::kProtoTCP, tcpLen, h.nextIPv4Id());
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
    wire::put16(o + 2, ourMss(h.config(), v6));
    if (t.wsOffered) {
      o[4] = 1;
      o[5] = 3;
      o[6] = 3;
      o[7] = h.config().windowScale;
    }
  }
  if (len > 0) t.sndBuf.peek(seq - t.sndUna, th + wire::kTCPHeader + optLen, len);
  std::uint64_t ps = wire::pseudoSum(v6, t.key.localIP.data(), t.key.remoteIP.data(), wire::kProtoTCP,
                                     static_cast<std::uint32_t>(tcpLen));
  wire::storeChecksum(th + 16, wire::finish(wire::sum(th, tcpLen, ps)));
  h.send(std::move(buf));
  if (flags & wire::kACK) {
    t.unackedSegs = 0;
    t.delackAt = kNever;
  }
}

void sendRaw(Host& h, const FlowKey& k, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
  std::size_t ipLen = k.v6 ? wire::kIPv6Header : wire::kIPv4Header;
  auto buf = h.packetBuffer();
  buf.resize(ipLen + wire::kTCPHeader);
  std::uint8_t* p = buf.data();
  wire::writeIP(p, k.v6, k.localIP.data(), k.remoteIP.data(), wire::kProtoTCP, wire::kTCPHeader, h.nextIPv4Id());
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
  h.send(std::move(buf));
}

void refuse(Host& h, const FlowKey& k, const wire::TCPSegment& seg) {
  if (seg.flags & wire::kRST) return;
  if (seg.flags & wire::kACK) {
    sendRaw(h, k, seg.ack, 0, wire::kRST);
  } else {
    sendRaw(h, k, 0, seg.seq + segLength(seg), wire::kRST | wire::kACK);
  }
}

void output(Host& h, Tcb& t) {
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
        arm(h, t.persistAt, h.now() + wait);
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
    if (!t.rttTiming && seqGE(t.sndNxt, t.sndMax) && len > 0) startRttTiming(h, t, t.sndNxt);
    sendSegment(h, t, t.sndNxt, flags, len);
    t.sndNxt += len + ((flags & wire::kFIN) ? 1 : 0);
    if (seqGT(t.sndNxt, t.sndMax)) t.sndMax = t.sndNxt;
    if (t.rtoAt == kNever) armRto(h, t);
    if (!(flags & wire::kFIN) && len == 0) return;
  }
}

void retransmitFirst(Host& h, Tcb& t) {
  std::uint32_t left = static_cast<std::uint32_t>(t.sndBuf.size());
  std::uint32_t len = std::min<std::uint32_t>(left, t.mss);
  std::uint8_t flags = wire::kACK;
  if (t.finQueued && !t.finAcked && len == left) flags |= wire::kFIN;
  if (len == 0 && !(flags & wire::kFIN)) return;
  t.rttTiming = false;
  sendSegment(h, t, t.sndUna, flags, len);
}

void maybeWindowUpdate(Host& h, Tcb& t) {
  if (t.state != TcpState::Established && t.state != TcpState::FinWait1 && t.state != TcpState::FinWait2) return;
  std::size_t space = t.rcvBuf.space();
  std::uint32_t right = t.rcvNxt + static_cast<std::uint32_t>((space >> t.rcvScale) << t.rcvScale);
  std::int64_t grow = static_cast<std::int32_t>(right - t.rcvAdvRight);
  std::int64_t threshold = std::min<std::int64_t>(static_cast<std::int64_t>(t.rcvBuf.maxCap() / 2), 2 * t.mss);
  if (grow >= threshold) sendAck(h, t);
}

void send(Host& h, Tcb& t, const std::uint8_t* data, std::size_t n) {
  t.sndBuf.append(data, n);
  output(h, t);
}

std::size_t receive(Host& h, Tcb& t, std::uint8_t* buf, std::size_t n) {
  n = std::min(n, t.rcvBuf.size());
  t.rcvBuf.peek(0, buf, n);
  t.rcvBuf.consume(n);
  maybeWindowUpdate(h, t);
  return n;
}

void endOfBatch(Host& h, Tcb& t) {
  // In-order data not yet acknowledged: one ACK covers all of it from a
  // second segment on; a lone segment waits for the delayed ACK.
  if (t.unackedSegs >= 2) {
    sendAck(h, t);
  } else if (t.unackedSegs == 1 && t.delackAt == kNever) {
    arm(h, t.delackAt, h.now() + h.config().delayedAck);
  }
}

}  // namespace netstack::tcp
