// The TCP layer of a stack: a connection's control block and the state
// machine that runs on it (input, output, timers). TCP knows nothing of the
// stack around it; what it needs from there (the clock, the way out for
// packets, word of a connection that completes or ends) comes through Host.
//
// TCP has no lock of its own: every function here runs under the lock of
// the stack that calls it (see stack.h).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "netstack/ring.h"
#include "netstack/wire.h"

namespace netstack {

using Clock = base::Context::Clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

// Sequence-number comparisons modulo 2^32.
inline bool seqLT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool seqLE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }
inline bool seqGT(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }
inline bool seqGE(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// A connection's identity: both ends, one address family.
struct FlowKey {
  bool v6 = false;
  std::array<std::uint8_t, 16> localIP{};
  std::array<std::uint8_t, 16> remoteIP{};
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

enum class TcpState { Closed, SynSent, SynRcvd, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait };

// Out-of-order data held until the gap before it fills: exactly the bytes
// accepted, so a segment far ahead costs its own size and no more.
struct OooPiece {
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t end() const { return seq + static_cast<std::uint32_t>(data.size()); }
};

struct ListenerState;

namespace tcp {

// The retransmission time-out before the first round-trip sample.
inline constexpr std::int64_t kInitialRtoUs = 1000000;
// The segment size assumed of a peer that names none (RFC 9293).
inline constexpr std::uint16_t kDefaultMssV4 = 536;
inline constexpr std::uint16_t kDefaultMssV6 = 1220;

}  // namespace tcp

struct Tcb {
  Tcb(std::size_t sndCap, std::size_t rcvCap) : sndBuf(sndCap), rcvBuf(rcvCap) {}

  FlowKey key;
  TcpState state = TcpState::Closed;
  bool passive = false;      // opened by a listener
  bool userClosed = false;   // Close called: no more reads or writes
  std::condition_variable cv;  // data, space, state changes, errors
  std::optional<std::string> err;  // why the connection died

  // Sending. sndBuf holds the bytes from sndUna on (after the SYN).
  std::uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0;
  std::uint32_t sndWnd = 0, sndWl1 = 0, sndWl2 = 0, maxSndWnd = 0;
  std::uint8_t sndScale = 0;  // applied to windows the peer advertises
  std::uint16_t mss = tcp::kDefaultMssV4;  // largest segment payload we send
  ByteRing sndBuf;
  bool finQueued = false;     // a FIN follows the data in sndBuf
  bool finAcked = false;

  // Receiving. rcvBuf holds data in order not yet read; out-of-order data
  // waits in ooo, which lies inside the window last advertised
  // (rcvAdvRight), and that window always fits the space of rcvBuf.
  std::uint32_t irs = 0, rcvNxt = 0, rcvAdvRight = 0;
  std::uint8_t rcvScale = 0;  // applied to windows we advertise
  ByteRing rcvBuf;
  std::vector<OooPiece> ooo;  // sorted, disjoint
  bool finRcvd = false;
  bool oooFin = false;
  std::uint32_t oooFinSeq = 0;
  bool wsOffered = false;  // we put the window-scale option on our SYN

  // Congestion control (slow start, congestion avoidance, NewReno fast
  // recovery). Until the first loss there is no slow-start threshold to
  // speak of.
  static constexpr std::uint32_t kNoSsthresh = 0x7fffffff;
  std::uint32_t cwnd = 0, ssthresh = kNoSsthresh, bytesAcked = 0, recover = 0;
  int dupAcks = 0;
  bool inRecovery = false;

  // Round-trip time (one timed segment at a time, none retransmitted).
  bool rttTiming = false;
  std::uint32_t rttSeq = 0;
  TimePoint rttStart{};
  bool haveRtt = false;
  std::int64_t srttUs = 0, rttvarUs = 0, rtoUs = tcp::kInitialRtoUs;
  int retries = 0;

  // Timers; kNever when off.
  TimePoint rtoAt = kNever, persistAt = kNever, delackAt = kNever, closeAt = kNever;
  int persistBackoff = 0;
  int probesUnanswered = 0;  // window probes sent since the peer last answered
  int unackedSegs = 0;  // in-order segments received since our last ACK

  // The stack's own bookkeeping, which TCP leaves alone.
  std::weak_ptr<ListenerState> listener;  // a passive connection until accepted
  bool inTable = false;
  bool touched = false;  // listed for the end of the current packet batch
  TimePoint deadline = kNever;  // of the owner's reads and writes

  std::uint32_t dataEnd() const { return sndUna + static_cast<std::uint32_t>(sndBuf.size()); }
  // The receive window as last advertised (RCV.WND).
  std::uint32_t rcvWnd() const { return seqGT(rcvAdvRight, rcvNxt) ? rcvAdvRight - rcvNxt : 0; }
  bool synced() const { return state != TcpState::Closed && state != TcpState::SynSent && state != TcpState::SynRcvd; }
  // The earliest of the timers.
  TimePoint nextTimer() const { return std::min({rtoAt, persistAt, delackAt, closeAt}); }
  // Drops the buffers once nothing is sent or read any more.
  void releaseBuffers() {
    sndBuf.release();
    rcvBuf.release();
    std::vector<OooPiece>().swap(ooo);
  }
};

namespace tcp {

// What every connection of one stack shares.
struct Config {
  int mtu = 0;
  std::uint8_t windowScale = 0;  // the shift we offer on our SYNs
  std::chrono::milliseconds timeWait{0};
  std::chrono::milliseconds minRTO{0};
  std::chrono::milliseconds delayedAck{0};
};

// The smallest window-scale shift under which a receive buffer of this
// size can be advertised whole.
std::uint8_t windowScaleFor(std::size_t receiveBuffer);

// The segment size our SYNs offer: the MTU less the IP and TCP headers.
inline std::uint16_t ourMss(const Config& cfg, bool v6) {
  return static_cast<std::uint16_t>(cfg.mtu - static_cast<int>((v6 ? wire::kIPv6Header : wire::kIPv4Header) +
                                                               wire::kTCPHeader));
}

// The stack a connection lives in, as TCP sees it.
class Host {
 public:
  explicit Host(const Config& cfg) : cfg_(cfg) {}
  const Config& config() const { return cfg_; }

  // The time of the timers.
  virtual TimePoint now() const = 0;
  // A timer of some connection was set to `when`: onTimers must run on the
  // stack's connections by then.
  virtual void timerSet(TimePoint when) = 0;
  // A buffer to build an outgoing packet in, and the packet once built.
  virtual std::vector<std::uint8_t> packetBuffer() = 0;
  virtual void send(std::vector<std::uint8_t> pkt) = 0;
  virtual std::uint16_t nextIPv4Id() = 0;
  // A passive connection completed its handshake; false when nobody can
  // take it, and TCP then resets it.
  virtual bool established(Tcb& t) = 0;
  // The connection has ended (from SYN-RECEIVED when halfOpen): it leaves
  // the stack's table.
  virtual void ended(Tcb& t, bool halfOpen) = 0;

 protected:
  ~Host() = default;

 private:
  const Config cfg_;
};

// Opening. The stack has set the key; iss is the initial sequence number.
// An active open sends the SYN.
void connect(Host& h, Tcb& t, std::uint32_t iss);
// A listener's connection answers the peer's SYN with a SYN-ACK.
void acceptSyn(Host& h, Tcb& t, const wire::TCPSegment& syn, std::uint32_t iss);

// Input. A SYN that may take over a connection waiting in TIME-WAIT (the
// stack then drops it and treats the SYN as new).
bool reopensTimeWait(const Tcb& t, const wire::TCPSegment& seg);
// A segment for this connection.
void arrive(Host& h, Tcb& t, const wire::TCPSegment& seg);
// The answer to a segment that no connection takes: a reset, unless it
// is one.
void refuse(Host& h, const FlowKey& k, const wire::TCPSegment& seg);
// At the end of a batch of received packets: the ACK owed for in-order
// data, now or delayed.
void endOfBatch(Host& h, Tcb& t);

// The owner's side. send queues data (at most sndBuf's space) and sends
// what may go now; receive takes read data out and updates the window.
void send(Host& h, Tcb& t, const std::uint8_t* data, std::size_t n);
std::size_t receive(Host& h, Tcb& t, std::uint8_t* buf, std::size_t n);
// A FIN after the queued data; false when the connection can no longer
// send.
bool finishSending(Host& h, Tcb& t);
// The owner is gone (userClosed is set): the connection closes on its own
// or resets when received data was left unread.
void ownerClosed(Host& h, Tcb& t);

// Ending: quietly, or with a reset to the peer.
void drop(Host& h, Tcb& t, const char* err);
void reset(Host& h, Tcb& t, const char* err);

// The connection's timers that are due at now.
void onTimers(Host& h, Tcb& t, TimePoint now);

}  // namespace tcp

}  // namespace netstack
