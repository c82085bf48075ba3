// The inside of one stack: the device side, IP and ICMP, the connection
// table and listeners, the queue of outgoing packets, the timer thread and
// the handle side behind netstack.h. Each connection's TCP runs in the TCP
// layer (tcp.h), which reaches back only through the stack's tcp::Host.
// One mutex guards the state of a stack and of all its connections, TCP's
// included; waiting callers sleep on the condition variable of their
// connection or listener.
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
#include "netstack/tcp.h"
#include "netstack/wire.h"

namespace netstack {

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const;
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

class Stack final : public std::enable_shared_from_this<Stack>, private tcp::Host {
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
  int mtu() const { return config().mtu; }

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
  // A SYN for a listener: a new half-open connection.
  void passiveOpen(const std::shared_ptr<ListenerState>& l, const FlowKey& k, const wire::TCPSegment& seg);
  // Drops the oldest half-open connection of a listener; false if it has
  // none.
  bool evictHalfOpen(ListenerState& l);

  // ---- what TCP asks of the stack (tcp::Host) ----
  // The time of the timers (the options' clock, else the steady clock).
  TimePoint now() const override { return opt_.clock ? opt_.clock->now() : Clock::now(); }
  void timerSet(TimePoint when) override;
  std::vector<std::uint8_t> packetBuffer() override;
  void send(std::vector<std::uint8_t> pkt) override;
  std::uint16_t nextIPv4Id() override { return ipId_++; }
  bool established(Tcb& t) override;
  void ended(Tcb& t, bool halfOpen) override;

  std::uint32_t newIss(const FlowKey& k);

  // Packets to the device: send collects them under mu_ (in buffers from
  // packetBuffer), flushOut hands them to the device queue under one
  // acquisition of qmu_ with a single wake-up. Every path that sends
  // flushes before it unlocks or waits.
  void flushOut();
  struct FlushOnExit {
    Stack& s;
    ~FlushOnExit() { s.flushOut(); }
  };

  void timerLoop();
  base::Result<void> waitable(Tcb& t, bool forWrite) const;

  const std::vector<base::IPAddr> local_;
  const std::vector<base::IPAddr> dns_;
  const Options opt_;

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
