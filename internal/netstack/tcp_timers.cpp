// The TCP timers: arming the retransmission, persist and orphan
// deadlines, round-trip sampling, and what each deadline does when it
// comes.
#include <algorithm>

#include "netstack/tcp_internal.h"

namespace netstack::tcp {

namespace {

constexpr int kSynRetries = 6;
constexpr int kDataRetries = 15;
// How long a connection closed by its owner may stay in FIN-WAIT-2, and
// in the states before it (FIN-WAIT-1, CLOSING, LAST-ACK): a peer that
// acknowledges nothing, or keeps its window shut, cannot keep it forever.
constexpr auto kOrphanFinWait2 = std::chrono::seconds(30);
constexpr auto kOrphanLinger = std::chrono::seconds(60);

void rttSample(const Config& cfg, Tcb& t, std::int64_t r) {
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
  std::int64_t minRto = std::chrono::duration_cast<std::chrono::microseconds>(cfg.minRTO).count();
  t.rtoUs = std::clamp(rto, minRto, kMaxRtoUs);
}

}  // namespace

void arm(Host& h, TimePoint& field, TimePoint when) {
  field = when;
  h.timerSet(when);
}

void armRto(Host& h, Tcb& t) { arm(h, t.rtoAt, h.now() + std::chrono::microseconds(t.rtoUs)); }

void startRttTiming(Host& h, Tcb& t, std::uint32_t seq) {
  t.rttTiming = true;
  t.rttSeq = seq;
  t.rttStart = h.now();
}

void endRttTiming(Host& h, Tcb& t) {
  if (!t.rttTiming) return;
  t.rttTiming = false;
  rttSample(h.config(), t, std::chrono::duration_cast<std::chrono::microseconds>(h.now() - t.rttStart).count());
}

void armOrphanDeadline(Host& h, Tcb& t) {
  switch (t.state) {
    case TcpState::FinWait2:
      arm(h, t.closeAt, h.now() + kOrphanFinWait2);
      break;
    case TcpState::FinWait1:
    case TcpState::Closing:
    case TcpState::LastAck:
      arm(h, t.closeAt, h.now() + kOrphanLinger);
      break;
    default:
      break;
  }
}

void onTimers(Host& h, Tcb& t, TimePoint now) {
  if (t.closeAt <= now) {
    if (t.state == TcpState::TimeWait) {
      drop(h, t, nullptr);
    } else if (t.state == TcpState::FinWait2) {
      drop(h, t, "connection timed out");
    } else {
      reset(h, t, "connection timed out");  // data or our FIN still unacknowledged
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
          drop(h, t, "connection timed out");
          return;
        }
        t.rtoUs = std::min(t.rtoUs * 2, kMaxRtoUs);
        sendSegment(h, t, t.iss, t.state == TcpState::SynSent ? wire::kSYN : wire::kSYN | wire::kACK, 0);
        armRto(h, t);
        break;
      case TcpState::Established:
      case TcpState::CloseWait:
      case TcpState::FinWait1:
      case TcpState::Closing:
      case TcpState::LastAck: {
        if (t.sndUna == t.sndMax) break;
        if (++t.retries > kDataRetries) {
          reset(h, t, "connection timed out");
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
        output(h, t);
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
        reset(h, t, "connection timed out");
        return;
      }
      // An old sequence number makes the peer answer with its window.
      sendSegment(h, t, t.sndUna - 1, wire::kACK, 0);
      ++t.probesUnanswered;
      ++t.persistBackoff;
      std::int64_t us = t.rtoUs << std::min(t.persistBackoff, 10);
      auto wait = std::min<std::chrono::microseconds>(std::chrono::microseconds(us), kMaxPersist);
      arm(h, t.persistAt, now + wait);
    }
  }
  if (t.delackAt <= now) {
    t.delackAt = kNever;
    if (t.unackedSegs > 0) sendAck(h, t);
  }
}

}  // namespace netstack::tcp
