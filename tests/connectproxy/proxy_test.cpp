#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connectproxy/proxy.h"
#include "connectproxy/request.h"
#include "connectproxy/stream.h"

namespace {

using connectproxy::Listener;
using connectproxy::Millis;
using connectproxy::Stream;
using namespace std::chrono_literals;

constexpr Millis kWait{5000};

TEST(ProxyRequestTest, WhatAProgramMayAsk) {
  struct Case {
    std::string head;
    bool ok;
    bool tunnel;
    std::string host;
    int port;
    std::string forward;
  };
  const std::vector<Case> cases = {
      {"CONNECT check.example:443 HTTP/1.1\r\nHost: check.example:443\r\n\r\n", true, true, "check.example", 443, ""},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", true, true, "2001:db8::1", 8443, ""},
      {"CONNECT 192.0.2.7:80 HTTP/1.0\r\n\r\n", true, true, "192.0.2.7", 80, ""},
      {"GET http://site.example:8080/a?b=c HTTP/1.1\r\nHost: site.example:8080\r\nProxy-Connection: keep-alive\r\n"
       "Connection: keep-alive\r\nAccept: */*\r\n\r\n",
       true, false, "site.example", 8080, "GET /a?b=c HTTP/1.1\r\nHost: site.example:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
      {"POST http://SITE.example HTTP/1.1\r\nHost: SITE.example\r\nContent-Length: 2\r\n\r\n", true, false,
       "SITE.example", 80, "POST / HTTP/1.1\r\nHost: SITE.example\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
      // What must not reach the next hop, or cannot be served.
      {"CONNECT check.example HTTP/1.1\r\n\r\n", false},                        // no port
      {"CONNECT check.example:0 HTTP/1.1\r\n\r\n", false},
      {"CONNECT check.example:65536 HTTP/1.1\r\n\r\n", false},
      {"CONNECT check.example:44x HTTP/1.1\r\n\r\n", false},
      {"CONNECT che\x01ck.example:443 HTTP/1.1\r\n\r\n", false},                // control byte in the name
      {"CONNECT a b:443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT [not-v6]:443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT .example:443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT " + std::string(254, 'a') + ":443 HTTP/1.1\r\n\r\n", false},   // longer than a DNS name
      {"GET https://site.example/ HTTP/1.1\r\n\r\n", false},                   // TLS goes through CONNECT
      {"GET /relative HTTP/1.1\r\nHost: site.example\r\n\r\n", false},
      {"GET http://user@site.example/ HTTP/1.1\r\n\r\n", false},
      {"GET http://site.example/ HTTP/2.0\r\n\r\n", false},
      {"get http://site.example/ HTTP/1.1\r\n\r\n", false},
      {"GET http://site.example/ HTTP/1.1\r\nBroken header\r\n\r\n", false},
      {"GET http://site.example/ HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", false},
      {"\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = connectproxy::parseProxyRequest(c.head);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (!c.ok) continue;
    EXPECT_EQ(r->tunnel, c.tunnel);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->forward, c.forward);
  }
}

std::string readUntil(Stream& s, std::string_view end, std::size_t most = 1 << 16) {
  std::string got;
  std::array<std::uint8_t, 1024> buf;
  while (got.find(end) == std::string::npos && got.size() < most) {
    auto n = s.readSome(buf, kWait);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

std::string readToEnd(Stream& s) { return readUntil(s, std::string_view("\0\0never", 7)); }

// A server on loopback that takes one connection and runs a script on it.
class OneShot {
 public:
  explicit OneShot(std::function<void(Stream&)> script) {
    auto l = Listener::listenLoopback();
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::thread([this, script = std::move(script)] {
      auto s = listener_.accept(kWait);
      if (s) script(*s);
    });
  }
  ~OneShot() { thread_.join(); }
  std::uint16_t port() const { return listener_.port(); }

 private:
  Listener listener_;
  std::thread thread_;
};

// A scripted SOCKS5 server: takes the no-auth greeting and one CONNECT,
// keeps what was asked, answers with reply and, on success, echoes every
// byte back upper-cased until the end, which it passes on.
struct ScriptedSocks {
  std::promise<std::string> asked;  // ATYP and address bytes, then the port
  std::uint8_t reply = 0;
  std::unique_ptr<OneShot> server;

  explicit ScriptedSocks(std::uint8_t replyCode) : reply(replyCode) {
    server = std::make_unique<OneShot>([this](Stream& s) {
      std::array<std::uint8_t, 512> buf;
      auto n = s.readSome(buf, kWait);  // 05 01 00
      if (!n || *n != 3) return asked.set_value("bad greeting");
      const std::uint8_t method[] = {5, 0};
      (void)s.writeAll(method, kWait);
      n = s.readSome(buf, kWait);
      if (!n || *n < 7) return asked.set_value("bad request");
      asked.set_value(std::string(reinterpret_cast<const char*>(buf.data()) + 3, *n - 3));
      const std::uint8_t answer[] = {5, reply, 0, 1, 127, 0, 0, 1, 0, 80};
      (void)s.writeAll(answer, kWait);
      if (reply != 0) return;
      for (;;) {
        auto m = s.readSome(buf, kWait);
        if (!m || *m == 0) break;
        for (std::size_t i = 0; i < *m; ++i) buf[i] = static_cast<std::uint8_t>(std::toupper(buf[i]));
        (void)s.writeAll(std::span<const std::uint8_t>(buf.data(), *m), kWait);
      }
      s.shutdownWrite();
    });
  }
};

std::string socksName(const std::string& name, std::uint16_t port) {
  std::string s = "\x03";
  s += static_cast<char>(name.size());
  s += name;
  s += static_cast<char>(port >> 8);
  s += static_cast<char>(port & 0xff);
  return s;
}

Stream connectTo(std::uint16_t port) {
  auto s = Stream::connect("127.0.0.1", port, kWait);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return s ? std::move(*s) : Stream();
}

TEST(ProxyTest, ATunnelGoesToSocksByNameBothWaysAndEnds) {
  ScriptedSocks socks(0);
  auto proxy = connectproxy::Server::Start(connectproxy::socksDialer("127.0.0.1", socks.server->port()));
  ASSERT_TRUE(proxy.has_value()) << proxy.error().text;
  Stream c = connectTo((*proxy)->port());
  ASSERT_TRUE(c.writeAll(std::string("CONNECT check.example:443 HTTP/1.1\r\nHost: check.example:443\r\n\r\n"), kWait));
  EXPECT_EQ(readUntil(c, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  // The name, never an address: the SOCKS side resolves it.
  EXPECT_EQ(socks.asked.get_future().get(), socksName("check.example", 443));
  ASSERT_TRUE(c.writeAll(std::string("hello"), kWait));
  EXPECT_EQ(readUntil(c, "HELLO"), "HELLO");
  // Our end of sending reaches the far side, and its end comes back.
  c.shutdownWrite();
  EXPECT_EQ(readToEnd(c), "");
}

TEST(ProxyTest, APlainRequestGoesOnInOriginFormAndCloses) {
  ScriptedSocks socks(0);
  auto proxy = connectproxy::Server::Start(connectproxy::socksDialer("127.0.0.1", socks.server->port()));
  ASSERT_TRUE(proxy.has_value());
  Stream c = connectTo((*proxy)->port());
  ASSERT_TRUE(c.writeAll(std::string("GET http://site.example:8080/p HTTP/1.1\r\nHost: site.example:8080\r\n"
                                     "Proxy-Connection: keep-alive\r\n\r\n"),
                         kWait));
  c.shutdownWrite();
  EXPECT_EQ(socks.asked.get_future().get(), socksName("site.example", 8080));
  // The scripted server echoes upper-cased what reached it.
  EXPECT_EQ(readToEnd(c), "GET /P HTTP/1.1\r\nHOST: SITE.EXAMPLE:8080\r\nCONNECTION: CLOSE\r\n\r\n");
}

TEST(ProxyTest, RefusalsAnswerWithoutConnecting) {
  struct Case {
    std::string head;
    std::string answer;
  };
  ScriptedSocks refusing(4);  // host unreachable
  auto proxy = connectproxy::Server::Start(connectproxy::socksDialer("127.0.0.1", refusing.server->port()));
  ASSERT_TRUE(proxy.has_value());
  const std::vector<Case> cases = {
      {"CONNECT gone.example:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},  // the SOCKS side refused
      {"BREW coffee HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET http://x" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},  // head too long
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.head.substr(0, 40));
    Stream c = connectTo((*proxy)->port());
    (void)c.writeAll(k.head, kWait);
    EXPECT_EQ(readToEnd(c).substr(0, k.answer.size()), k.answer);
  }
  EXPECT_EQ(refusing.asked.get_future().get(), socksName("gone.example", 443));
}

TEST(ProxyTest, APinnedHostIsReachedAtItsAddressesAndNothingElse) {
  OneShot origin([](Stream& s) {
    EXPECT_EQ(readUntil(s, "ping"), "ping");
    (void)s.writeAll(std::string("pong"), kWait);
  });
  // 127.0.0.2 has no listener on that port: the next address is tried.
  auto proxy = connectproxy::Server::Start(
      connectproxy::pinnedDialer("Plane.example", origin.port(), {"127.0.0.2", "127.0.0.1"}, Millis{2000}));
  ASSERT_TRUE(proxy.has_value());
  const std::string p = std::to_string(origin.port());
  for (const std::string& other : {"CONNECT other.example:" + p, "CONNECT plane.example:1" + p.substr(1),
                                  "CONNECT 127.0.0.1:" + p}) {
    SCOPED_TRACE(other);
    Stream c = connectTo((*proxy)->port());
    (void)c.writeAll(other + " HTTP/1.1\r\n\r\n", kWait);
    EXPECT_EQ(readToEnd(c).substr(0, 12), "HTTP/1.1 502");
  }
  Stream c = connectTo((*proxy)->port());
  ASSERT_TRUE(c.writeAll("CONNECT plane.EXAMPLE:" + p + " HTTP/1.1\r\n\r\nping", kWait));
  EXPECT_EQ(readUntil(c, "pong"), "HTTP/1.1 200 Connection established\r\n\r\npong");
}

TEST(ProxyTest, MoreConnectionsThanAllowedAreTurnedAwayAndStopEndsOpenOnes) {
  ScriptedSocks socks(0);
  connectproxy::Limits limits;
  limits.maxConnections = 1;
  auto proxy = connectproxy::Server::Start(connectproxy::socksDialer("127.0.0.1", socks.server->port()), limits);
  ASSERT_TRUE(proxy.has_value());
  Stream first = connectTo((*proxy)->port());
  ASSERT_TRUE(first.writeAll(std::string("CONNECT held.example:443 HTTP/1.1\r\n\r\n"), kWait));
  EXPECT_EQ(readUntil(first, "\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
  Stream second = connectTo((*proxy)->port());
  EXPECT_EQ(readToEnd(second).substr(0, 12), "HTTP/1.1 503");
  // The held tunnel ends with the proxy: its client reads the end.
  (*proxy)->Stop();
  EXPECT_EQ(readToEnd(first), "");
}

}  // namespace
