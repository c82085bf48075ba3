// The configuration protocol on a stream socket (the Unix socket that
// wg(8) talks to): requests end with an empty line, and one connection may
// carry several. Clients are served concurrently, each request within a
// deadline, so that a slow or silent client holds up no one else and
// cannot keep the server from stopping. Every byte received is wiped once
// served or dropped, as a set request may carry private_key=.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"

namespace wireguard {

class Device;

struct UapiSocketOptions {
  // From the start of a request (or of the connection) until its answer
  // has gone out; a client that takes longer is disconnected.
  std::chrono::milliseconds requestDeadline{5000};
  // Connections served at once; more wait in the listen backlog.
  std::size_t maxConnections = 16;
  // The longest request taken; a longer one ends its connection.
  std::size_t maxRequest = 1 << 20;
};

// Answers the requests on one connected stream socket until the client
// closes it, a request misses its deadline or is too long, or `stopFd`
// becomes readable (-1: never). Does not close `fd`.
void serveUapiConnection(int fd, Device& dev, const UapiSocketOptions& opts, int stopFd = -1);

// Accepts connections on a listening stream socket and serves each on a
// thread of its own.
class UapiServer {
 public:
  // Takes a listening socket (not its ownership) and starts at once.
  static base::Result<std::unique_ptr<UapiServer>> Start(Device& dev, int listenFd, UapiSocketOptions opts = {});
  // Stops accepting, disconnects every client and waits for their threads.
  ~UapiServer();
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  struct Impl;

 private:
  explicit UapiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wireguard
