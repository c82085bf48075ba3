// A user-space TCP/IP stack presented as a TUN device. Each Create makes an
// independent stack (no state is shared between stacks), so two tunnels can
// run against each other inside one process.
//
// The TUN side carries whole IPv4/IPv6 packets: the stack's outgoing
// packets come out of Device::Read, received packets go into
// Device::Write. Closing the device shuts the stack down: blocked calls on
// the network handle, its listeners and connections wake with an error.
//
// The network handle dials and listens for TCP; listeners and connections
// may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "tun/tun.h"

namespace netstack {

class Stack;
struct Tcb;
struct ListenerState;

// The time the stack's timers run on: retransmissions, window probes,
// delayed acknowledgements, TIME-WAIT and the deadlines of closing
// connections. Tests move it by hand to reach long time-outs without
// waiting.
class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual base::Context::Clock::time_point now() const = 0;
};

// Tunables; the defaults suit both the self-test and bulk transfers.
struct Options {
  // How long a connection stays in TIME-WAIT after an active close.
  std::chrono::milliseconds timeWait{1000};
  // Lower bound of the retransmission time-out.
  std::chrono::milliseconds minRTO{200};
  // Per-connection buffers; the receive buffer is also the largest window
  // the stack advertises (window scaling is negotiated to reach it).
  std::size_t receiveBuffer = std::size_t{4} << 20;
  std::size_t sendBuffer = std::size_t{4} << 20;
  // Established connections waiting for Accept, per listener; also the
  // number of half-open ones a listener keeps (a new SYN beyond it evicts
  // the oldest half-open connection).
  std::size_t backlog = 128;
  // Packets waiting to be read from the device before new ones are dropped.
  std::size_t outputQueue = 8192;
  // Delay of an acknowledgement that waits for a second segment.
  std::chrono::milliseconds delayedAck{10};
  // The clock of the timers; null means the steady clock. A clock given
  // here is looked at every timerTick of real time, and must outlive the
  // stack. Deadlines of reads, writes and dials stay in real time.
  const TimerClock* clock = nullptr;
  std::chrono::milliseconds timerTick{2};
};

// One TCP connection. Read and Write may run on different threads; a
// deadline set with SetDeadline applies to both and wakes blocked calls.
class Conn {
 public:
  Conn(std::shared_ptr<Stack> stack, std::shared_ptr<Tcb> tcb);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection if the owner did not.
  ~Conn();

  // Blocks until at least one byte is available and returns how many were
  // copied; 0 means the peer has finished sending (end of stream). Fails
  // on reset, deadline ("i/o timeout"), close or stack shutdown.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf);

  // Blocks until all of data has been queued for sending and returns its
  // length. On failure part of the data may already have been sent.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> data);

  // One deadline for reading and writing; time_point{} removes it. A
  // deadline in the past makes blocked and future calls fail at once.
  void SetDeadline(base::Context::Clock::time_point t);

  // Finishes sending (a FIN after the queued data); reading goes on.
  base::Result<void> CloseWrite();

  // Ends the connection: queued data is still delivered followed by a FIN,
  // unless received data was left unread, which resets the connection.
  // Safe to call twice.
  base::Result<void> Close();

  base::AddrPort LocalAddr() const;
  base::AddrPort RemoteAddr() const;

 private:
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<Tcb> tcb_;
};

class Listener {
 public:
  Listener(std::shared_ptr<Stack> stack, std::shared_ptr<ListenerState> state);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Blocks until a connection is established, the context ends, or the
  // listener or its stack is closed.
  base::Result<std::shared_ptr<Conn>> Accept(const base::Context& ctx);
  base::Result<std::shared_ptr<Conn>> Accept();

  // Stops listening, resets connections not yet accepted and wakes Accept.
  // Safe to call twice.
  void Close();

  base::AddrPort Addr() const;

 private:
  std::shared_ptr<Stack> stack_;
  std::shared_ptr<ListenerState> state_;
};

// The network handle of one stack.
class Net {
 public:
  explicit Net(std::shared_ptr<Stack> stack);

  // Opens a connection to addr from the stack's address of the same family.
  // Fails with "dial tcp ADDR: " and the reason: "connection refused",
  // "connection timed out", the context's error, ...
  base::Result<std::shared_ptr<Conn>> DialTCP(const base::Context& ctx, const base::AddrPort& addr);

  // Listens on addr. An unspecified address (0.0.0.0, ::) accepts on every
  // local address of the family (:: on both families).
  base::Result<std::shared_ptr<Listener>> ListenTCP(const base::AddrPort& addr);

  const std::vector<base::IPAddr>& LocalAddrs() const;
  const std::vector<base::IPAddr>& DNSServers() const;

 private:
  std::shared_ptr<Stack> stack_;
};

struct Created {
  std::unique_ptr<tun::Device> dev;
  std::shared_ptr<Net> net;
};

// A stack with the given local addresses (at least one), DNS servers (only
// kept, for the caller) and MTU (576 to 65535).
base::Result<Created> Create(const std::vector<base::IPAddr>& localAddrs, const std::vector<base::IPAddr>& dnsServers,
                             int mtu, const Options& options = {});

}  // namespace netstack
