// The TCP connections the proxy needs, behind one small seam: a loopback
// listener, connected streams, and a relay between two of them. Every wait
// has a limit, so a stuck peer never holds a thread for ever.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace connectproxy {

using Millis = std::chrono::milliseconds;

// One connected TCP stream. Moving it hands the connection over; the last
// owner closes it.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // A connection to an IP literal and port within timeout. Errors are the
  // bare reason ("i/o timeout", or the system's text).
  static base::Result<Stream> connect(const std::string& ip, std::uint16_t port, Millis timeout);

  // At most buf.size() bytes; 0 means the peer ended its side. "i/o timeout"
  // when nothing came within timeout.
  base::Result<std::size_t> readSome(std::span<std::uint8_t> buf, Millis timeout);
  base::Result<void> writeAll(std::span<const std::uint8_t> data, Millis timeout);
  base::Result<void> writeAll(const std::string& text, Millis timeout);
  // Ends this side's sending; the peer reads the end of the stream.
  void shutdownWrite();
  bool open() const;

  // The platform's part; only the seam's own files look inside.
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 at a port the system chooses.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  static base::Result<Listener> listenLoopback();
  std::uint16_t port() const;
  // The next connection, or "i/o timeout" when none came within timeout.
  base::Result<Stream> accept(Millis timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Copies bytes both ways until both sides have ended their sending, either
// fails, nothing moved for idle, or stop turns true (looked at a few times a
// second). An end on one side is passed on as the end of sending to the
// other, so half-closed exchanges finish.
base::Result<void> relay(Stream& a, Stream& b, Millis idle, const std::atomic<bool>& stop);

namespace detail {
// Waits at most timeout until a (when wantA) or b (when wantB) has bytes or
// an end to read; tells which. The platform's part of relay.
base::Result<void> waitReadable(Stream& a, bool wantA, Stream& b, bool wantB, Millis timeout, bool& aReady,
                                bool& bReady);
}  // namespace detail

}  // namespace connectproxy
