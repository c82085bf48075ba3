// The device's UDP transport: one socket per address family on one port.
// Each socket has its own receive queue so that a thread can block on
// each; Close wakes every blocked receiver. A test double carries
// datagrams in memory instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/netip.h"

namespace wireguard {

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the sockets on `port` (0: the system chooses one, the same for
  // both families) and returns the port. Fails, leaving nothing open,
  // when the port is taken. Fails when already open.
  virtual base::Result<std::uint16_t> Open(std::uint16_t port) = 0;

  // How many receive queues the open bind has (one per socket).
  virtual std::size_t Receivers() const = 0;

  // Blocks until a datagram arrives on queue `which`; returns its length
  // and sets `from`. Fails once the bind is closed. A datagram longer than
  // `buf` is cut short.
  virtual base::Result<std::size_t> Receive(std::size_t which, std::span<std::uint8_t> buf,
                                            base::AddrPort& from) = 0;

  // Sends one datagram; safe to call from several threads and while
  // another thread closes the bind (the send then fails).
  virtual base::Result<void> Send(std::span<const std::uint8_t> data, const base::AddrPort& to) = 0;

  // What ReceiveBatch put into one buffer: `len` bytes holding one
  // datagram, or, when the system merged datagrams of one sender, several
  // of `segment` bytes each (the last may be shorter).
  struct Received {
    std::size_t len = 0;
    std::size_t segment = 0;
    base::AddrPort from;
  };

  // Blocks until at least one datagram arrives on queue `which`, then
  // takes as many as are ready, up to bufs.size() buffers (out.size() >=
  // bufs.size()); returns how many buffers were filled. Buffers of 64 KiB
  // let the system merge datagrams; once a queue was read this way, read
  // it only this way. The default receives one datagram.
  virtual base::Result<std::size_t> ReceiveBatch(std::size_t which, std::span<const std::span<std::uint8_t>> bufs,
                                                 std::span<Received> out) {
    if (bufs.empty() || out.size() < bufs.size()) return base::fail("udp: no buffer to receive into");
    auto n = Receive(which, bufs[0], out[0].from);
    if (!n) return std::unexpected(n.error());
    out[0].len = *n;
    out[0].segment = *n;
    return 1;
  }

  // Sends datagrams to one address in order, with as few system calls as
  // the system allows. Every datagram is tried; the error, if any, is the
  // last one. The default sends them one by one.
  virtual base::Result<void> SendBatch(std::span<const std::span<const std::uint8_t>> datagrams,
                                       const base::AddrPort& to) {
    base::Result<void> result;
    for (const auto& d : datagrams) {
      if (auto r = Send(d, to); !r) result = r;
    }
    return result;
  }

  // Closes the sockets and wakes blocked receivers. Open may follow once
  // every receiver has returned. Safe to call twice.
  virtual void Close() = 0;
};

// Large socket buffers keep bursts from being dropped by the system.
inline constexpr int kSocketBufferSize = 7 << 20;

// Real UDP sockets, IPv4 and IPv6 (the IPv6 socket only when the system
// has IPv6).
std::unique_ptr<Bind> newUDPBind();

}  // namespace wireguard
