// The TCP timers of a stack: arming the retransmission, persist and
// orphan deadlines, round-trip sampling, and what each deadline does when
// it comes. Every function here runs with the stack's mutex held.
#include <algorithm>

#include "netstack/stack.h"
#include "netstack/tcp_common.h"

namespace netstack {

namespace {

constexpr int kSynRetries = 6;
constexpr int kDataRetries = 15;
// How long a connection closed by its owner may stay in FIN-WAIT-2, and
// in the states before it (FIN-WAIT-1, CLOSING, LAST-ACK): a peer that
// acknowledges nothing, or keeps its window shut, cannot keep it forever.
constexpr auto kOrphanFinWait2 = std::chrono::seconds(30);
constexpr auto kOrphanLinger = std::chrono::seconds(60);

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

}  // namespace netstack
