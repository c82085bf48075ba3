// The platform's part of stream.h: one socket's raw calls, which the
// portable code in stream.cpp turns into waits with limits. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "connectproxy/stream.h"

namespace connectproxy {

// One socket of the system's (a descriptor, or a SOCKET), closed with its
// owner. On Windows each socket also holds its own use of Winsock.
struct Stream::Impl {
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};
  std::uintptr_t handle = kNone;
  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

struct Listener::Impl {
  Stream socket;
  std::uint16_t port = 0;
};

}  // namespace connectproxy

namespace connectproxy::detail {

// A new non-blocking TCP socket of the family, or the system's error.
base::Result<std::unique_ptr<Stream::Impl>> openSocket(int family);

// What one send or receive did: bytes moved (0 for a receive: the end of
// the stream), or that it would have to wait, or the system's error.
struct Io {
  std::size_t n = 0;
  bool wouldBlock = false;
  std::string error;  // empty: no error
};

enum class Wait { read, write };

// A non-blocking TCP socket connecting to ip:port (a parsed IP literal);
// done tells whether the connection is already made.
base::Result<Stream> startConnect(const std::string& ip, std::uint16_t port, bool& done);
// The connection's outcome once the socket could be written.
base::Result<void> connectResult(Stream& s);
Io receive(Stream& s, std::span<std::uint8_t> buf);
Io send(Stream& s, std::span<const std::uint8_t> data);
// Waits at most timeout; false when the time ran out.
base::Result<bool> wait(Stream& s, Wait what, Millis timeout);
void setNoDelay(Stream& s);
// Waits at most timeout until a (when wantA) or b (when wantB) has bytes or
// an end to read; tells which.
base::Result<void> waitReadable(Stream& a, bool wantA, Stream& b, bool wantB, Millis timeout, bool& aReady,
                                bool& bReady);

}  // namespace connectproxy::detail
