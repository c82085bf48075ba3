// Doubles for running devices in one process: a TUN device whose packets
// the test injects and collects, an in-memory "network" of binds that the
// test can watch, filter and feed, and a clock that moves only when told.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

#include "tun/tun.h"
#include "wireguard/bind.h"
#include "wireguard/clock.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "wireguard/keys.h"
#include "wireguard/noise.h"

namespace wgtest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Generous real-time bound for anything a test waits for.
inline constexpr auto kWait = 5s;
// How long a test waits to be fairly sure that something does not happen.
inline constexpr auto kQuiet = 300ms;

class ManualClock final : public wireguard::Clock {
 public:
  wireguard::MonoTime now() const override { return wireguard::MonoTime(std::chrono::nanoseconds(mono_.load())); }
  wireguard::WallTime wallNow() const override {
    return wireguard::WallTime(std::chrono::duration_cast<wireguard::WallTime::duration>(
        std::chrono::nanoseconds(wall_.load())));
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }

 private:
  std::atomic<std::int64_t> mono_{std::int64_t(1000) * 1000000000};
  std::atomic<std::int64_t> wall_{std::int64_t(1700000000) * 1000000000};
};

// A FIFO of packets with a blocking, closable pop.
class PacketQueue {
 public:
  void push(Bytes p) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits up to `timeout` for a packet; none when closed or timed out.
  std::optional<Bytes> pop(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    if (q_.empty()) return std::nullopt;
    Bytes p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  // A packet if one is there, without waiting.
  std::optional<Bytes> tryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    Bytes p = std::move(q_.front());
    q_.pop_front();
    return p;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  bool closed_ = false;
};

// What the test holds of a TUN device the device owns.
struct TunSide {
  PacketQueue toDevice;    // packets the device reads
  PacketQueue fromDevice;  // packets the device wrote
  std::atomic<bool> closed{false};
};

class MemTun final : public tun::Device {
 public:
  explicit MemTun(std::shared_ptr<TunSide> side, int mtu = 1420) : side_(std::move(side)), mtu_(mtu) {}
  ~MemTun() override { Close(); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto p = side_->toDevice.pop(100ms);
      if (side_->closed.load()) return base::fail("tun device is closed");
      if (!p) continue;
      return copyOut(*p, buf);
    }
  }
  // Like a system device: waits for one packet, then takes what else is
  // there, so that a burst pushed at once is read as one batch.
  base::Result<std::size_t> ReadBatch(std::span<const std::span<std::uint8_t>> bufs,
                                      std::span<std::size_t> sizes) override {
    auto first = Read(bufs[0]);
    if (!first) return std::unexpected(first.error());
    sizes[0] = *first;
    std::size_t n = 1;
    for (; n < bufs.size(); ++n) {
      auto p = side_->toDevice.tryPop();
      if (!p) break;
      auto len = copyOut(*p, bufs[n]);
      if (!len) return std::unexpected(len.error());
      sizes[n] = *len;
    }
    return n;
  }
  base::Result<void> Write(std::span<const std::uint8_t> packet) override {
    if (side_->closed.load()) return base::fail("tun device is closed");
    side_->fromDevice.push(Bytes(packet.begin(), packet.end()));
    return {};
  }
  int MTU() const override { return mtu_; }
  base::Result<std::string> Name() const override { return std::string("mem"); }
  void Close() override {
    side_->closed = true;
    side_->toDevice.close();
  }

 private:
  static base::Result<std::size_t> copyOut(const Bytes& p, std::span<std::uint8_t> buf) {
    if (p.size() > buf.size()) return base::fail("tun: packet too big");
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }

  std::shared_ptr<TunSide> side_;
  int mtu_;
};

struct Datagram {
  Bytes data;
  base::AddrPort from;
  base::AddrPort to;
  std::uint32_t type() const { return data.empty() ? 0 : data[0]; }
};

// Binds find each other by port; a datagram reaches a bind only when it
// is addressed to the bind's current address. Every datagram sent is
// recorded, then the filter decides whether it is delivered.
class MemNet {
 public:
  struct Port {
    base::IPAddr addr;
    PacketQueue* inbox = nullptr;
    std::deque<Datagram>* meta = nullptr;
  };

  void setFilter(std::function<bool(const Datagram&)> f) {
    std::lock_guard lk(mu_);
    filter_ = std::move(f);
  }

  void deliver(const Datagram& d) {
    std::function<bool(const Datagram&)> f;
    {
      std::lock_guard lk(mu_);
      log_.push_back(d);
      cv_.notify_all();
      f = filter_;
    }
    if (f && !f(d)) return;
    inject(d);
  }

  // Delivers a datagram as if sent by `d.from`, bypassing log and filter.
  void inject(const Datagram& d) {
    std::lock_guard lk(mu_);
    auto it = ports_.find(d.to.port);
    if (it == ports_.end() || !(it->second.addr == d.to.addr)) return;
    it->second.meta->push_back(d);
    it->second.inbox->push({});
  }

  // Every datagram sent so far.
  std::vector<Datagram> sent() {
    std::lock_guard lk(mu_);
    return {log_.begin(), log_.end()};
  }
  // Waits until some datagram sent since index `from` matches.
  std::optional<Datagram> waitSent(std::size_t from, const std::function<bool(const Datagram&)>& match,
                                   std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lk(mu_);
    std::optional<Datagram> found;
    cv_.wait_for(lk, timeout, [&] {
      for (std::size_t i = from; i < log_.size(); ++i) {
        if (match(log_[i])) {
          found = log_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lk(mu_);
    return log_.size();
  }

  bool claim(std::uint16_t port, const base::IPAddr& addr, PacketQueue* inbox, std::deque<Datagram>* meta) {
    std::lock_guard lk(mu_);
    if (ports_.contains(port)) return false;
    ports_[port] = Port{addr, inbox, meta};
    return true;
  }
  void release(std::uint16_t port) {
    std::lock_guard lk(mu_);
    ports_.erase(port);
  }
  void move(std::uint16_t port, const base::IPAddr& addr) {
    std::lock_guard lk(mu_);
    if (auto it = ports_.find(port); it != ports_.end()) it->second.addr = addr;
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint16_t, Port> ports_;
  std::deque<Datagram> log_;
  std::function<bool(const Datagram&)> filter_;
};

// What the test holds of a bind the device owns.
struct BindSide {
  std::shared_ptr<MemNet> net;
  base::IPAddr addr;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> open{false};
  // While set, every Open fails as if the port were taken.
  std::atomic<bool> refuseOpens{false};
  // Moves the bind to another address (a roaming peer).
  void moveTo(const base::IPAddr& a) {
    {
      std::lock_guard lk(net->mutex());
      addr = a;
    }
    if (open.load()) net->move(port.load(), a);
  }
  base::AddrPort endpoint() {
    std::lock_guard lk(net->mutex());
    return {addr, port.load()};
  }
};

class MemBind final : public wireguard::Bind {
 public:
  explicit MemBind(std::shared_ptr<BindSide> side) : side_(std::move(side)) {}
  ~MemBind() override { Close(); }

  base::Result<std::uint16_t> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (side_->open.load()) return base::fail("already open");
    if (side_->refuseOpens.load()) return base::fail("address already in use");
    inbox_ = std::make_unique<PacketQueue>();
    meta_.clear();
    base::IPAddr addr = side_->endpoint().addr;
    if (port == 0) {
      for (std::uint16_t p = 40000; p < 50000; ++p) {
        if (side_->net->claim(p, addr, inbox_.get(), &meta_)) {
          port = p;
          break;
        }
      }
    } else if (!side_->net->claim(port, addr, inbox_.get(), &meta_)) {
      return base::fail("address already in use");
    }
    if (port == 0) return base::fail("no free port");
    side_->port = port;
    side_->open = true;
    return port;
  }
  std::size_t Receivers() const override { return 1; }
  base::Result<std::size_t> Receive(std::size_t, std::span<std::uint8_t> buf, base::AddrPort& from) override {
    PacketQueue* inbox;
    {
      std::lock_guard lk(mu_);
      if (!side_->open.load()) return base::fail("closed");
      inbox = inbox_.get();
    }
    for (;;) {
      auto p = inbox->pop(100ms);
      if (!side_->open.load() || inbox->closed()) return base::fail("closed");
      if (!p) continue;
      if (auto n = takeDatagram(buf, from)) return *n;
    }
  }
  // Waits for one datagram, then takes what else is there.
  base::Result<std::size_t> ReceiveBatch(std::size_t which, std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<Received> out) override {
    auto first = Receive(which, bufs[0], out[0].from);
    if (!first) return std::unexpected(first.error());
    out[0].len = out[0].segment = *first;
    PacketQueue* inbox;
    {
      std::lock_guard lk(mu_);
      if (!side_->open.load()) return std::size_t{1};
      inbox = inbox_.get();
    }
    std::size_t n = 1;
    while (n < bufs.size() && inbox->tryPop()) {
      auto len = takeDatagram(bufs[n], out[n].from);
      if (!len) break;
      out[n].len = out[n].segment = *len;
      ++n;
    }
    return n;
  }
  base::Result<void> Send(std::span<const std::uint8_t> data, const base::AddrPort& to) override {
    if (!side_->open.load()) return base::fail("closed");
    side_->net->deliver(Datagram{Bytes(data.begin(), data.end()), side_->endpoint(), to});
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (!side_->open.exchange(false)) return;
    side_->net->release(side_->port.load());
    if (inbox_) inbox_->close();
  }

 private:
  // Copies the next delivered datagram (its inbox signal already taken)
  // into buf; none when there is none.
  std::optional<std::size_t> takeDatagram(std::span<std::uint8_t> buf, base::AddrPort& from) {
    Datagram d;
    {
      std::lock_guard lk(side_->net->mutex());
      if (meta_.empty()) return std::nullopt;
      d = std::move(meta_.front());
      meta_.pop_front();
    }
    const std::size_t n = std::min(buf.size(), d.data.size());
    std::copy_n(d.data.begin(), n, buf.begin());
    from = d.from;
    return n;
  }

  std::mutex mu_;
  std::shared_ptr<BindSide> side_;
  std::unique_ptr<PacketQueue> inbox_;
  std::deque<Datagram> meta_;
};

inline std::string hexOf(std::span<const std::uint8_t> b) {
  return base::hexLower(b.data(), b.size());
}

struct KeyPair {
  wireguard::Key priv;
  wireguard::PublicKey pub{};
  std::string privHex() const { return hexOf(priv.span()); }
  std::string pubHex() const { return hexOf(pub); }
};

inline KeyPair newKeyPair() {
  KeyPair k;
  k.priv = crypto::x25519::newPrivateKey();
  (void)crypto::x25519::publicKey(k.pub, k.priv);
  return k;
}

// A minimal IPv4 packet (UDP protocol number, no checksum) with payload.
inline Bytes ipv4(const std::string& src, const std::string& dst, const std::string& payload) {
  Bytes p(20 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  auto s = base::IPAddr::parse(src).value().bytes();
  auto d = base::IPAddr::parse(dst).value().bytes();
  std::copy_n(s.begin(), 4, p.begin() + 12);
  std::copy_n(d.begin(), 4, p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline Bytes ipv6(const std::string& src, const std::string& dst, const std::string& payload) {
  Bytes p(40 + payload.size(), 0);
  p[0] = 0x60;
  p[4] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[5] = static_cast<std::uint8_t>(payload.size());
  p[6] = 17;
  p[7] = 64;
  auto s = base::IPAddr::parse(src).value().bytes();
  auto d = base::IPAddr::parse(dst).value().bytes();
  std::copy_n(s.begin(), 16, p.begin() + 8);
  std::copy_n(d.begin(), 16, p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

}  // namespace wgtest
