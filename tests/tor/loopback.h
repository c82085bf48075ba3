// Loopback TCP servers scripted by the tests: each accepts connections on
// 127.0.0.1 and plays a fixed script, recording what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tortest {

// The few socket calls the servers need, per platform. Handles are -1 when invalid.
namespace net {
using Handle = long long;
// Starts using sockets; false when the platform refuses.
bool start();
void finish();
// A listener on 127.0.0.1:port; port 0 lets the system choose, and port
// is set to the one bound.
Handle listenLoopback(int backlog, std::uint16_t& port);
// A connection waiting on the listener, or -1 after waitMs.
Handle acceptWithin(Handle listener, int waitMs);
// >0 bytes read, 0 the peer closed, -1 an error, -2 nothing within waitMs.
int recvWithin(Handle conn, char* buf, int len, int waitMs);
bool sendAll(Handle conn, const std::string& data);
// A blocking connection to 127.0.0.1:port, or -1.
Handle connectLoopback(std::uint16_t port);
void closeHandle(Handle h);
}  // namespace net

// Keeps sockets usable for the length of a scope (Winsock needs it).
struct NetScope {
  NetScope() : ok(net::start()) {}
  ~NetScope() {
    if (ok) net::finish();
  }
  bool ok;
};

struct Script {
  bool readGreeting = true;  // read three bytes before replying
  std::string reply;         // sent after the greeting
  bool closeAfterReply = false;  // otherwise held open until the client closes
};

// Serves connections one at a time on its own thread until stopped.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script, std::uint16_t port = 0) : script_(std::move(script)), port_(port) {
    listener_ = net::listenLoopback(16, port_);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() { stop(); }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends serving; connections that completed before are still counted.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    net::closeHandle(listener_);
  }

  // Stops the server, then reports how many connections reached it.
  int acceptedAfterStop() {
    stop();
    return accepted_.load();
  }

  // Every byte received on the first connection (complete once the client has closed it).
  std::string firstReceived() {
    std::lock_guard lock(mu_);
    return received_.empty() ? std::string() : received_.front();
  }

 private:
  void serve() {
    for (;;) {
      bool last = stopping_.load();
      // After stop(), take what is already queued, then end.
      net::Handle c = net::acceptWithin(listener_, last ? 0 : 20);
      if (c >= 0) {
        accepted_++;
        handle(c);
        net::closeHandle(c);
        continue;
      }
      if (last) return;
    }
  }

  void handle(net::Handle c) {
    std::string got;
    auto record = [&] {
      std::lock_guard lock(mu_);
      received_.push_back(got);
    };
    // Bounded so that a client that never closes cannot hold the test forever.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto readSome = [&]() -> int {
      char buf[64];
      for (;;) {
        int n = net::recvWithin(c, buf, sizeof buf, 20);
        if (n == -2) {
          // Once stopping, what has already arrived is still taken.
          if (stopping_.load() || std::chrono::steady_clock::now() > until) return -1;
          continue;
        }
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        return n;
      }
    };
    if (script_.readGreeting) {
      while (got.size() < 3) {
        if (readSome() <= 0) return record();
      }
    }
    if (!script_.reply.empty() && !net::sendAll(c, script_.reply)) return record();
    if (script_.closeAfterReply) return record();
    while (readSome() > 0) {
    }
    record();
  }

  NetScope net_;  // first: sockets need it before anything else
  Script script_;
  net::Handle listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::string> received_;
};

// A listener whose accept queue is already full: the system leaves further
// connection attempts unanswered, so they stay pending until the client
// gives up.
class FullListener {
 public:
  FullListener() {
    listener_ = net::listenLoopback(0, port_);
    if (listener_ >= 0) filler_ = net::connectLoopback(port_);
  }
  ~FullListener() {
    net::closeHandle(filler_);
    net::closeHandle(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool ok() const { return listener_ >= 0 && filler_ >= 0; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  NetScope net_;
  net::Handle listener_ = -1;
  net::Handle filler_ = -1;
  std::uint16_t port_ = 0;
};

// "127.0.0.1:port" where nothing listens (a port that was free a moment ago).
inline std::string closedAddr() {
  NetScope scope;
  std::uint16_t port = 0;
  net::Handle l = net::listenLoopback(1, port);
  net::closeHandle(l);
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace tortest
