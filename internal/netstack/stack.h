// The inside of one stack: the connection table, TCP state machines, the
// queue of outgoing packets and the timer thread. One mutex guards the
// state of a stack and of all its connections; waiting callers sleep on the
// condition variable of their connection or listener.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "netstack/netstack.h"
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

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const;
};

enum class TcpState { Closed, SynSent, SynRcvd, Established, FinWait1, FinWait2, CloseWait, Closing, LastAck, TimeWait };

// Out-of-order data held until the gap before it fills: exactly the bytes
// accepted, so a segment far ahead costs its own size and no more.
struct OooPiece {
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> data;
  std::uint32_t end() const { return seq + static_cast<std::uint32_t>(data.size()); }
};

struct Tcb {
  Tcb(std::size_t sndCap, std::size_t rcvCap) : sndBuf(sndCap), rcvBuf(rcvCap) {}

  FlowKey key;
  TcpState state = TcpState::Closed;
  bool passive = false;                   // opened by a listener
  std::weak_ptr<ListenerState> listener;  // a passive connection until accepted
  bool inTable = false;
  bool userClosed = false;   // Close called: no more reads or writes
  std::condition_variable cv;  // data, space, state changes, errors
  TimePoint deadline = kNever;
  std::optional<std::string> err;  // why the connection died

  // Sending. sndBuf holds the bytes from sndUna on (after the SYN).
  std::uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0;
  std::uint32_t sndWnd = 0, sndWl1 = 0, sndWl2 = 0, maxSndWnd = 0;
  std::uint8_t sndScale = 0;  // applied to windows the peer advertises
  std::uint16_t mss = 536;    // largest segment payload we send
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
  // recovery).
  std::uint32_t cwnd = 0, ssthresh = 0x7fffffff, bytesAcked = 0, recover = 0;
  int dupAcks = 0;
  bool inRecovery = false;

  // Round-trip time (one timed segment at a time, none retransmitted).
  bool rttTiming = false;
  std::uint32_t rttSeq = 0;
  TimePoint rttStart{};
  bool haveRtt = false;
  std::int64_t srttUs = 0, rttvarUs = 0, rtoUs = 1000000;
  int retries = 0;

  // Timers; kNever when off.
  TimePoint rtoAt = kNever, persistAt = kNever, delackAt = kNever, closeAt = kNever;
  int persistBackoff = 0;
  int probesUnanswered = 0;  // window probes sent since the peer last answered
  int unackedSegs = 0;  // in-order segments received since our last ACK
  bool touched = false;  // listed for the end of the current packet batch

  std::uint32_t dataEnd() const { return sndUna + static_cast<std::uint32_t>(sndBuf.size()); }
  // The receive window as last advertised (RCV.WND).
  std::uint32_t rcvWnd() const { return seqGT(rcvAdvRight, rcvNxt) ? rcvAdvRight - rcvNxt : 0; }
  bool synced() const { return state != TcpState::Closed && state != TcpState::SynSent && state != TcpState::SynRcvd; }
};

struct ListenerState {
  base::AddrPort addr;
  bool anyV4 = false, anyV6 = false;
  bool closed = false;
  std::deque<std::shared_ptr<Tcb>> ready;
  std::size_t pending = 0;  // SYN-RECEIVED connections
  // The same, oldest first; entries that completed or died are skipped
  // when met and swept out when they pile up.
  std::deque<std::weak_ptr<Tcb>> halfOpen;
  std::condition_variable cv;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  Stack(std::vector<base::IPAddr> local, std::vector<base::IPAddr> dns, int mtu, const Options& opt);
  ~Stack();

  void start();
  // Stops the stack: wakes every waiter with an error and ends the timer.
  void shutdown();

  // The device side. A batch of received packets is processed under one
  // acquisition of the lock: waiters wake once per batch, and in-order
  // data is acknowledged once at its end (packets written one at a time
  // still get an ACK for every second segment).
  base::Result<std::size_t> readPacket(std::span<std::uint8_t> buf);
  base::Result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes);
  base::Result<void> writePacket(std::span<const std::uint8_t> pkt);
  base::Result<void> writePackets(std::span<const std::span<const std::uint8_t>> pkts);
  int mtu() const { return mtu_; }

  // The handle side.
  base::Result<std::shared_ptr<Tcb>> dial(const base::Context& ctx, const base::AddrPort& to);
  base::Result<std::shared_ptr<ListenerState>> listen(const base::AddrPort& at);
  base::Result<std::shared_ptr<Tcb>> accept(ListenerState& l, const base::Context& ctx);
  void closeListener(ListenerState& l);
  base::Result<std::size_t> read(Tcb& t, std::span<std::uint8_t> buf);
  base::Result<std::size_t> write(Tcb& t, std::span<const std::uint8_t> data);
  void setDeadline(Tcb& t, TimePoint d);
  base::Result<void> closeWrite(Tcb& t);
  base::Result<void> close(Tcb& t);
  base::AddrPort localAddr(const Tcb& t) const;
  base::AddrPort remoteAddr(const Tcb& t) const;

  const std::vector<base::IPAddr>& localAddrs() const { return local_; }
  const std::vector<base::IPAddr>& dnsServers() const { return dns_; }

 private:
  // Everything below runs with mu_ held.
  // ---- IP and the connection table (stack.cpp) ----
  void dispatch(const wire::IPPacket& ip, const wire::TCPSegment* seg);
  void handleTCP(const wire::IPPacket& ip, const wire::TCPSegment& seg);
  // Defers the wake-up of a connection's waiters to the end of the batch.
  void touch(const std::shared_ptr<Tcb>& tp);
  void finishBatch();
  void handleICMP(const wire::IPPacket& ip);
  void handleICMPv6(const wire::IPPacket& ip);
  bool isLocal(bool v6, const std::uint8_t* addr) const;
  std::shared_ptr<ListenerState> findListener(const FlowKey& k) const;
  // ---- TCP input (tcp_input.cpp) ----
  void passiveOpen(const std::shared_ptr<ListenerState>& l, const FlowKey& k, const wire::TCPSegment& seg);
  // Drops the oldest half-open connection of a listener; false if it has
  // none.
  bool evictHalfOpen(ListenerState& l);
  void segmentArrives(const std::shared_ptr<Tcb>& tp, const wire::TCPSegment& seg);
  void synSentArrives(Tcb& t, const wire::TCPSegment& seg);
  bool processAck(Tcb& t, const wire::TCPSegment& seg);
  void processData(Tcb& t, const wire::TCPSegment& seg);
  void storeOutOfOrder(Tcb& t, std::uint32_t seq, const std::uint8_t* d, std::uint32_t len);
  // After the in-order data grew: moves what now follows it out of ooo.
  void drainOutOfOrder(Tcb& t);
  // Whether an answer to our simultaneous open completes it.
  bool simultaneousSynAck(Tcb& t, const wire::TCPSegment& seg);
  void finArrives(Tcb& t);
  void applySynOptions(Tcb& t, const wire::TCPSegment& seg);

  // ---- TCP state changes (tcp_state.cpp) ----
  bool becomeEstablished(Tcb& t);  // false when the connection was dropped
  void enterTimeWait(Tcb& t);
  void releaseBuffers(Tcb& t);
  void remove(Tcb& t, const char* err);
  void abort(Tcb& t, const char* err);  // sends RST, then removes

  // ---- TCP output (tcp_output.cpp) ----
  void output(Tcb& t);
  void sendSegment(Tcb& t, std::uint32_t seq, std::uint8_t flags, std::uint32_t len);
  // A bare ACK carries the highest sequence number sent: after going back
  // for a retransmission, sndNxt may lie below what the peer already has.
  void sendAck(Tcb& t) { sendSegment(t, t.sndMax, wire::kACK, 0); }
  void sendRstFor(const FlowKey& k, const wire::TCPSegment& seg);
  void sendRaw(const FlowKey& k, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags);
  std::uint16_t windowField(Tcb& t, bool syn);
  void initSender(Tcb& t);
  void retransmitFirst(Tcb& t);
  void maybeWindowUpdate(Tcb& t);

  // ---- TCP timers (tcp_timers.cpp) ----
  void rttSample(Tcb& t, std::int64_t us);
  void startRttTiming(Tcb& t, std::uint32_t seq);
  void endRttTiming(Tcb& t);  // takes a sample if one was timed
  // The deadline of a connection its owner closed, for its state.
  void armOrphanDeadline(Tcb& t);
  void armRto(Tcb& t);
  void arm(TimePoint& field, TimePoint when);
  void onTimers(Tcb& t, TimePoint now);

  // ---- back in stack.cpp ----
  std::uint32_t newIss(const FlowKey& k);

  // Packets to the device: enqueue collects them under mu_, flushOut hands
  // them to the device queue under one acquisition of qmu_ with a single
  // wake-up. Every path that enqueues flushes before it unlocks or waits.
  std::vector<std::uint8_t> takeBuffer();
  void enqueue(std::vector<std::uint8_t> pkt);
  void flushOut();
  struct FlushOnExit {
    Stack& s;
    ~FlushOnExit() { s.flushOut(); }
  };

  // The time of the timers (the options' clock, else the steady clock).
  TimePoint now() const { return opt_.clock ? opt_.clock->now() : Clock::now(); }
  void timerLoop();
  base::Result<void> waitable(Tcb& t, bool forWrite) const;

  const std::vector<base::IPAddr> local_;
  const std::vector<base::IPAddr> dns_;
  const int mtu_;
  const Options opt_;
  std::uint8_t ourScale_ = 0;

  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<FlowKey, std::shared_ptr<Tcb>, FlowKeyHash> conns_;
  std::vector<std::shared_ptr<ListenerState>> listeners_;
  std::mt19937_64 rng_;
  std::array<std::uint64_t, 2> isnKey_{};
  std::uint16_t ipId_ = 0;
  std::vector<std::shared_ptr<Tcb>> touched_;
  std::vector<std::vector<std::uint8_t>> out_;   // built, not yet queued
  std::vector<std::vector<std::uint8_t>> free_;  // buffers to build packets in

  std::condition_variable timerCv_;
  TimePoint timerNext_ = kNever;
  std::thread timer_;

  // The outgoing queue has its own lock (taken after mu_ when both are
  // needed), so the device reader does not contend with TCP processing.
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> pool_;
  bool qclosed_ = false;
};

}  // namespace netstack
