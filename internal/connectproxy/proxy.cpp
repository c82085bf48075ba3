#include "connectproxy/proxy.h"

#include <array>
#include <list>
#include <mutex>
#include <thread>

#include "base/netip.h"
#include "base/strings.h"
#include "connectproxy/request.h"

namespace connectproxy {

namespace {

constexpr Millis kSlice{200};

// Reads exactly buf.size() bytes within timeout, in slices so that stop is
// seen.
base::Result<void> readExact(Stream& s, std::span<std::uint8_t> buf, Millis timeout, const std::atomic<bool>& stop) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!buf.empty()) {
    if (stop.load()) return base::fail("stopped");
    if (std::chrono::steady_clock::now() >= deadline) return base::fail("i/o timeout");
    auto n = s.readSome(buf, kSlice);
    if (!n) {
      if (n.error().text == "i/o timeout") continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return base::fail("EOF");
    buf = buf.subspan(*n);
  }
  return {};
}

std::string socksReplyText(std::uint8_t code) {
  // RFC 1928, section 6.
  static constexpr const char* kTexts[] = {"succeeded",
                                           "general SOCKS server failure",
                                           "connection not allowed by ruleset",
                                           "network unreachable",
                                           "host unreachable",
                                           "connection refused",
                                           "TTL expired",
                                           "command not supported",
                                           "address type not supported"};
  return code < std::size(kTexts) ? kTexts[code] : "reply " + std::to_string(code);
}

const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kTunnelOpen[] = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr Millis kAnswerTimeout{5'000};

}  // namespace

Dialer socksDialer(std::string socksIP, std::uint16_t socksPort, Millis answer) {
  return [socksIP, socksPort, answer](const std::string& host, std::uint16_t port,
                                      const std::atomic<bool>& stop) -> base::Result<Stream> {
    auto s = Stream::connect(socksIP, socksPort, answer);
    if (!s) return base::failWrap("SOCKS server", s.error());
    // No authentication offered, none accepted (RFC 1928, section 3).
    const std::uint8_t greeting[] = {5, 1, 0};
    if (auto w = s->writeAll(greeting, answer); !w) return base::failWrap("SOCKS server", w.error());
    std::array<std::uint8_t, 2> method{};
    if (auto r = readExact(*s, method, answer, stop); !r) return base::failWrap("SOCKS server", r.error());
    if (method[0] != 5 || method[1] != 0) return base::fail("SOCKS server refused a session without authentication");
    // VER CMD RSV ATYP ADDR PORT (RFC 1928, section 4); a name as ATYP 3.
    std::string req("\x05\x01\x00", 3);
    if (auto ip = base::IPAddr::parse(host)) {
      const std::size_t n = ip->is4() ? 4 : 16;
      req += static_cast<char>(ip->is4() ? 1 : 4);
      req.append(reinterpret_cast<const char*>(ip->bytes().data()), n);
    } else {
      if (host.empty() || host.size() > 255) return base::fail("host name too long for SOCKS");
      req += '\x03';
      req += static_cast<char>(host.size());
      req += host;
    }
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    if (auto w = s->writeAll(req, answer); !w) return base::failWrap("SOCKS server", w.error());
    std::array<std::uint8_t, 4> reply{};
    if (auto r = readExact(*s, reply, answer, stop); !r) return base::failWrap("SOCKS server", r.error());
    if (reply[0] != 5) return base::fail("SOCKS server answered another protocol");
    if (reply[1] != 0) return base::fail("SOCKS server: " + socksReplyText(reply[1]));
    // The bound address follows; it is read and left unused.
    std::size_t rest = 0;
    if (reply[3] == 1) {
      rest = 4 + 2;
    } else if (reply[3] == 4) {
      rest = 16 + 2;
    } else if (reply[3] == 3) {
      std::array<std::uint8_t, 1> len{};
      if (auto r = readExact(*s, len, answer, stop); !r) return base::failWrap("SOCKS server", r.error());
      rest = len[0] + 2u;
    } else {
      return base::fail("SOCKS server answered an unknown address type");
    }
    std::array<std::uint8_t, 257> bound{};
    if (auto r = readExact(*s, std::span(bound.data(), rest), answer, stop); !r) {
      return base::failWrap("SOCKS server", r.error());
    }
    return std::move(*s);
  };
}

Dialer pinnedDialer(std::string host, std::uint16_t port, std::vector<std::string> addresses, Millis perAddress) {
  return [host, port, addresses, perAddress](const std::string& wanted, std::uint16_t wantedPort,
                                             const std::atomic<bool>& stop) -> base::Result<Stream> {
    if (!base::equalFoldASCII(wanted, host) || wantedPort != port) {
      return base::fail("only " + base::joinHostPort(host, std::to_string(port)) + " is reached here");
    }
    base::Error last{"no address"};
    for (const auto& a : addresses) {
      if (stop.load()) return base::fail("stopped");
      auto s = Stream::connect(a, port, perAddress);
      if (s) return s;
      last = base::wrap(a, s.error());
    }
    return std::unexpected(last);
  };
}

struct Server::Impl {
  Dialer dial;
  Limits limits;
  Listener listener;
  std::atomic<bool> stop{false};
  std::thread accepting;

  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  std::list<Conn> conns;  // guarded by mu

  void acceptLoop() {
    while (!stop.load()) {
      reap(false);
      auto s = listener.accept(kSlice);
      if (!s) continue;  // nothing came, or the connection went before it was taken
      std::lock_guard lock(mu);
      if (conns.size() >= limits.maxConnections) {
        (void)s->writeAll(std::string(kBusy), kSlice);
        continue;
      }
      auto& c = conns.emplace_back();
      c.thread = std::thread([this, &c, st = std::move(*s)]() mutable {
        serve(st);
        c.done = true;
      });
    }
    reap(true);
  }

  // Joins the connections that ended (all of them when every is true).
  void reap(bool every) {
    std::list<Conn> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (every || it->done.load()) ended.splice(ended.end(), conns, it);
        it = next;
      }
    }
    for (auto& c : ended) c.thread.join();
  }

  void serve(Stream& client) {
    // The head, and whatever came after it in the same reads.
    std::string bytes;
    std::size_t end = std::string::npos;
    auto deadline = std::chrono::steady_clock::now() + limits.headTimeout;
    std::array<std::uint8_t, 4096> buf;
    while (end == std::string::npos) {
      if (stop.load() || std::chrono::steady_clock::now() >= deadline) return;
      auto n = client.readSome(buf, kSlice);
      if (!n) {
        if (n.error().text == "i/o timeout") continue;
        return;
      }
      if (*n == 0) return;
      bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
      end = headEnd(bytes);
      if (end == std::string::npos && bytes.size() > limits.maxHead) {
        (void)client.writeAll(std::string(kBadRequest), kAnswerTimeout);
        return;
      }
    }
    auto req = parseProxyRequest(std::string_view(bytes).substr(0, end));
    if (!req) {
      (void)client.writeAll(std::string(kBadRequest), kAnswerTimeout);
      return;
    }
    auto server = dial(req->host, req->port, stop);
    if (!server) {
      (void)client.writeAll(std::string(kBadGateway), kAnswerTimeout);
      return;
    }
    std::string first = req->tunnel ? std::string() : req->forward;
    first.append(bytes, end, std::string::npos);
    if (req->tunnel) {
      if (!client.writeAll(std::string(kTunnelOpen), kAnswerTimeout)) return;
    }
    if (!first.empty() && !server->writeAll(first, limits.idle)) return;
    (void)relay(client, *server, limits.idle, stop);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Start(Dialer dial, Limits limits) {
  auto l = Listener::listenLoopback();
  if (!l) return base::failWrap("local proxy", l.error());
  auto impl = std::make_unique<Impl>();
  impl->dial = std::move(dial);
  impl->limits = limits;
  impl->listener = std::move(*l);
  Impl* raw = impl.get();
  impl->accepting = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

std::uint16_t Server::port() const { return impl_->listener.port(); }

void Server::Stop() {
  if (!impl_ || !impl_->accepting.joinable()) return;
  impl_->stop = true;
  impl_->accepting.join();
}

}  // namespace connectproxy
