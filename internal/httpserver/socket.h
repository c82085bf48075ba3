// Waiting on a socket with a time limit, the one thing the server needs
// from the platform beyond what the socket library offers. Internal.
#pragma once

#include <cstdint>

namespace httpserver::detail {

// A native socket handle (a file descriptor, or a SOCKET on Windows).
using NativeSocket = std::uintptr_t;

enum class Readiness { ready, timeout, error };

// Waits at most timeoutMs for s to become readable (data, end of stream or
// an error pending, or a connection to accept).
Readiness waitReadable(NativeSocket s, int timeoutMs);

// Waits at most timeoutMs for s to accept more bytes to send.
Readiness waitWritable(NativeSocket s, int timeoutMs);

enum class Peer { quiet, data, gone };

// Waits at most timeoutMs and tells, without consuming anything, whether
// the peer sent more bytes, closed its side or failed.
Peer watchPeer(NativeSocket s, int timeoutMs);

}  // namespace httpserver::detail
