// A small HTTP proxy on 127.0.0.1 for the service's own uses: programs ask
// it for a tunnel (CONNECT) or one plain HTTP request, and a Dialer decides
// where it really connects. Two dialers come with it:
//  - through a SOCKS5 server, handing it the host *name*, so that a Tor
//    client resolves names and the PC's own resolvers never see them
//    (browsers read a "socks=" system proxy as SOCKS4 and look names up
//    themselves; over an HTTP proxy they pass the name on);
//  - to fixed addresses of one host and port only, so that a name can be
//    reached while lookups are blocked, with the name kept for TLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "connectproxy/stream.h"

namespace connectproxy {

// Opens the connection for host (a DNS name or an IP literal) and port.
// stop turns true when the proxy stops: a long wait should give up then.
using Dialer = std::function<base::Result<Stream>(const std::string& host, std::uint16_t port,
                                                  const std::atomic<bool>& stop)>;

// Through the SOCKS5 server at an IP literal and port, without
// authentication; a name goes to the server as a name. answer bounds the
// wait for the server's reply (a Tor client builds a circuit first).
Dialer socksDialer(std::string socksIP, std::uint16_t socksPort, Millis answer = Millis{60'000});

// Only host (any letter case) at port, connected to each of addresses in
// turn (each within perAddress) until one answers; anything else is refused.
Dialer pinnedDialer(std::string host, std::uint16_t port, std::vector<std::string> addresses,
                    Millis perAddress = Millis{10'000});

struct Limits {
  std::size_t maxHead = 16 * 1024;    // request line and headers
  std::size_t maxConnections = 256;   // open at once; more are answered 503
  Millis headTimeout{10'000};         // for the whole head to arrive
  Millis idle{30 * 60 * 1000};        // a tunnel with no byte either way ends
};

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system chooses.
  static base::Result<std::unique_ptr<Server>> Start(Dialer dial, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Takes no new connection and ends the open ones (within a fraction of a
  // second, or when a dial in progress gives up); returns when all ended.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace connectproxy
