// What the TCP files share among themselves and nobody else: the bounds of
// the retransmission timeout, the persist interval, a segment's length in
// sequence space, and the steps that input, output and timers take on one
// another's behalf.
#pragma once

#include <chrono>
#include <cstdint>

#include "netstack/tcp.h"
#include "netstack/wire.h"

namespace netstack::tcp {

inline constexpr std::int64_t kMaxRtoUs = 60000000;
inline constexpr auto kMaxPersist = std::chrono::seconds(5);
// The largest window field, which a SYN's window never exceeds (it is
// never scaled), and the largest shift of the window-scale option
// (RFC 7323).
inline constexpr std::uint32_t kMaxWindowField = 65535;
inline constexpr std::uint8_t kMaxWindowScale = 14;

// Payload bytes, plus one each for SYN and FIN.
inline std::uint32_t segLength(const wire::TCPSegment& seg) {
  return static_cast<std::uint32_t>(seg.data.size()) + ((seg.flags & wire::kSYN) ? 1 : 0) +
         ((seg.flags & wire::kFIN) ? 1 : 0);
}

// ---- state changes (tcp_state.cpp) ----
bool becomeEstablished(Host& h, Tcb& t);  // false when the connection was dropped
void enterTimeWait(Host& h, Tcb& t);

// ---- output (tcp_output.cpp) ----
// Sends what may go now.
void output(Host& h, Tcb& t);
void sendSegment(Host& h, Tcb& t, std::uint32_t seq, std::uint8_t flags, std::uint32_t len);
// A bare ACK carries the highest sequence number sent: after going back
// for a retransmission, sndNxt may lie below what the peer already has.
inline void sendAck(Host& h, Tcb& t) { sendSegment(h, t, t.sndMax, wire::kACK, 0); }
// A segment of no connection: a reset or the answer to one.
void sendRaw(Host& h, const FlowKey& k, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags);
void initSender(Tcb& t);
void retransmitFirst(Host& h, Tcb& t);
void maybeWindowUpdate(Host& h, Tcb& t);

// ---- timers (tcp_timers.cpp) ----
void startRttTiming(Host& h, Tcb& t, std::uint32_t seq);
void endRttTiming(Host& h, Tcb& t);  // takes a sample if one was timed
// The deadline of a connection its owner closed, for its state.
void armOrphanDeadline(Host& h, Tcb& t);
void armRto(Host& h, Tcb& t);
void arm(Host& h, TimePoint& field, TimePoint when);

}  // namespace netstack::tcp
