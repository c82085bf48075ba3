// Drives a real device (in memory: a fake TUN, a fake UDP bind, a clock
// that moves only when told) through a script of datagrams from the
// outside. Two peers that the device knows are played here with the same
// handshake code, so valid handshakes and sessions happen and the script
// can send sealed packets, replays, stale or mangled handshakes, cookie
// replies and raw bytes in any order.
//
// The input: one byte of flags (1: the first peer has a preshared key; 2:
// the device counts as under load all the time; 4: a peer may answer the
// device's initiation with a cookie reply), then operations, each an operation byte
// and its arguments, read from the front (see fuzzutil::Input), so every
// input is a valid script and seeds can be written by hand.
//
// Determinism: the device handles transport messages and cookie replies on
// its receive thread and handshake messages on a worker thread. A datagram
// is handed to the receive thread only once it is back waiting for the
// next, and after each handshake message that passes the mac1 check the
// script sends a marker (a response with a valid mac1 and no session
// behind it) and waits until the worker asks the clock for the time for
// it: the worker takes messages in order, so everything before the marker
// is done by then. The timer thread never runs within an input.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzzutil.h"
#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "crypto/init.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/protocol.h"
#include "wireguard/keypair.h"

namespace {

using namespace wireguard;
using namespace std::chrono_literals;
using fuzzutil::check;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxOps = 48;
constexpr int kMTU = 1420;
// How long the script waits for the device before calling it stuck.
constexpr auto kStuck = 10s;

const base::AddrPort kOurAddr{base::IPAddr::v4(10, 200, 0, 1), 51820};
const base::AddrPort kMarkerAddr{base::IPAddr::v4(10, 200, 0, 99), 9};
const base::AddrPort kStrangerAddr{base::IPAddr::v4(10, 200, 0, 77), 4000};

// Who the calling thread is, as far as the clock cares.
struct Threads {
  std::atomic<std::thread::id> script{};
  std::atomic<std::thread::id> receiver{};
  std::atomic<std::thread::id> tun{};
};

// A clock that moves when told and counts the calls from the handshake
// worker (any thread but the script, the receiver and the TUN reader; the
// timer thread never wakes within an input).
class ScriptClock final : public Clock {
 public:
  explicit ScriptClock(Threads& t) : threads_(t) {}
  MonoTime now() const override {
    fuzzutil::keepThreadStackAsRoot();  // the handshake worker and the timer thread
    const auto me = std::this_thread::get_id();
    if (me != threads_.script.load() && me != threads_.receiver.load() && me != threads_.tun.load()) {
      std::lock_guard lk(mu_);
      ++workerCalls_;
      cv_.notify_all();
    }
    return MonoTime(std::chrono::nanoseconds(mono_.load()));
  }
  WallTime wallNow() const override {
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(wall_.load())));
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  std::uint64_t workerCalls() const {
    std::lock_guard lk(mu_);
    return workerCalls_;
  }
  void waitWorkerCalls(std::uint64_t n) const {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kStuck, [&] { return workerCalls_ >= n; })) {
      std::fprintf(stderr, "handshake worker stuck: %llu of %llu\n", static_cast<unsigned long long>(workerCalls_),
                   static_cast<unsigned long long>(n));
      std::abort();
    }
  }

 private:
  Threads& threads_;
  std::atomic<std::int64_t> mono_{std::int64_t(1000) * 1000000000};
  std::atomic<std::int64_t> wall_{std::int64_t(1700000000) * 1000000000};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::uint64_t workerCalls_ = 0;
};

class ScriptTun final : public tun::Device {
 public:
  explicit ScriptTun(Threads& t) : threads_(t) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t>) override {
    threads_.tun = std::this_thread::get_id();
    fuzzutil::keepThreadStackAsRoot();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return base::fail("tun device is closed");
  }
  base::Result<void> Write(std::span<const std::uint8_t> packet) override {
    check(!packet.empty() && packet.size() <= static_cast<std::size_t>(kMTU) + 16, "tun write of a sane size");
    written.fetch_add(1);
    return {};
  }
  int MTU() const override { return kMTU; }
  base::Result<std::string> Name() const override { return std::string("script"); }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::atomic<int> written{0};

 private:
  Threads& threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Sent {
  Bytes data;
  base::AddrPort to;
};

// The bind hands out one datagram at a time and knows when the receive
// thread is back for the next.
class ScriptBind final : public Bind {
 public:
  explicit ScriptBind(Threads& t) : threads_(t) {}
  base::Result<std::uint16_t> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return base::fail("already open");
    open_ = true;
    inbox_.clear();
    return port == 0 ? std::uint16_t{51820} : port;
  }
  std::size_t Receivers() const override { return 1; }
  base::Result<std::size_t> Receive(std::size_t, std::span<std::uint8_t> buf, base::AddrPort& from) override {
    threads_.receiver = std::this_thread::get_id();
    fuzzutil::keepThreadStackAsRoot();
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !open_ || !inbox_.empty(); });
    waiting_ = false;
    if (!open_) return base::fail("closed");
    Sent d = std::move(inbox_.front());
    inbox_.pop_front();
    const std::size_t n = std::min(buf.size(), d.data.size());
    std::copy_n(d.data.begin(), n, buf.begin());
    from = d.to;
    return n;
  }
  base::Result<void> Send(std::span<const std::uint8_t> data, const base::AddrPort& to) override {
    std::lock_guard lk(mu_);
    if (!open_) return base::fail("closed");
    sent_.push_back(Sent{Bytes(data.begin(), data.end()), to});
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    open_ = false;
    waiting_ = false;
    cv_.notify_all();
  }

  // Hands a datagram to the receive thread and waits until it is done
  // with it (handshake messages are then only queued).
  void deliver(Bytes data, const base::AddrPort& from) {
    std::unique_lock lk(mu_);
    check(open_, "deliver to an open bind");
    inbox_.push_back(Sent{std::move(data), from});
    waiting_ = false;
    cv_.notify_all();
    if (!cv_.wait_for(lk, kStuck, [&] { return inbox_.empty() && waiting_; })) {
      std::fprintf(stderr, "receive thread stuck\n");
      std::abort();
    }
  }
  // Waits until a (new) receive thread is waiting for a datagram, so that
  // its stack is a leak-check root before the input ends.
  void awaitReceiver() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kStuck, [&] { return waiting_; })) {
      std::fprintf(stderr, "receive thread did not start\n");
      std::abort();
    }
  }
  std::vector<Sent> takeSent() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }

 private:
  Threads& threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool waiting_ = false;
  std::deque<Sent> inbox_;
  std::vector<Sent> sent_;
};

Key keyFrom(std::uint8_t label) {
  auto b = fuzzutil::fixedBytes(label);
  return Key(std::span<const std::uint8_t, kKeySize>(b));
}

// A peer of the device, played by the script.
struct Peer {
  Peer(std::uint8_t label, base::AddrPort a, const PublicKey& devicePub)
      : id(LocalIdentity::fromPrivateKey(keyFrom(label)).value()),
        addr(a),
        hs(devicePub),
        macs(devicePub),
        checker(id.publicKey()) {}
  LocalIdentity id;
  base::AddrPort addr;
  Handshake hs;
  CookieGenerator macs;     // for messages to the device
  CookieChecker checker;    // for messages from the device
  std::optional<Keypair> session;
  std::uint64_t sendCounter = 0;
  std::uint32_t nextIndex = 1;
  std::optional<Bytes> lastFromDevice;       // the last handshake message it got
  std::optional<Initiation> pendingFromDevice;  // an initiation to answer
  std::chrono::seconds clockSkew{0};
  // The source prefix the device allows for this peer.
  std::array<std::uint8_t, 2> v4Prefix;
};

struct Fixed {
  LocalIdentity device;
  Key psk = keyFrom(9);
};

Fixed& fixed() {
  static Fixed* f = [] {
    check(crypto::init(), "libgcrypt initialisation");
    auto* x = new Fixed;
    x->device = LocalIdentity::fromPrivateKey(keyFrom(1)).value();
    return x;
  }();
  return *f;
}

// A device for the whole run (one that counts as under load only with a
// long handshake queue, one that always does). Each input starts with an
// hour on the clock and the peers replaced, which leaves nothing of the
// previous input that could matter: sessions, handshakes and indices go
// with the peers, and the cookie secret and the per-address handshake
// allowance depend only on the time since they were last used. Making a
// device per input would spend most of the time starting threads.
struct Rig {
  explicit Rig(bool alwaysUnderLoad) : clock(threads) {
    threads.script = std::this_thread::get_id();
    auto t = std::make_unique<ScriptTun>(threads);
    tun = t.get();
    auto b = std::make_unique<ScriptBind>(threads);
    bind = b.get();
    DeviceOptions opts;
    opts.clock = &clock;
    opts.timerTick = std::chrono::hours(1);
    if (alwaysUnderLoad) opts.handshakeLoadThreshold = 0;
    // Every handshake message through the worker, whose clock calls the
    // script counts to know a message was dealt with.
    opts.handshakesOnReceivers = false;
    auto d = Device::Create(std::move(t), std::move(b), Logger(), opts);
    check(d.has_value(), "device");
    dev = std::move(*d);
    check(dev->Set("private_key=" + fuzzutil::hex(fixed().device.privateKey().span()) + "\nlisten_port=51820\n")
              .has_value(),
          "device key");
    check(dev->Up().has_value(), "up");
  }
  Threads threads;
  ScriptClock clock;
  ScriptTun* tun = nullptr;
  ScriptBind* bind = nullptr;
  std::unique_ptr<Device> dev;
};

Rig& rig(bool alwaysUnderLoad) {
  static Rig* normal = nullptr;
  static Rig* loaded = nullptr;
  Rig*& r = alwaysUnderLoad ? loaded : normal;
  if (!r) r = new Rig(alwaysUnderLoad);
  return *r;
}

class Script {
 public:
  Script(fuzzutil::Input& in, std::uint8_t flags)
      : in_(in),
        rig_(rig(flags & 2)),
        clock_(rig_.clock),
        bind_(rig_.bind),
        dev_(*rig_.dev),
        peerAnswersWithCookie_(flags & 4),
        psk_(flags & 1) {}

  void run() {
    clock_.advance(1h);
    (void)bind_->takeSent();
    expectedWorkerCalls_ = clock_.workerCalls();
    const bool psk = psk_;
    const PublicKey& ours = fixed().device.publicKey();
    peers_.emplace_back(2, base::AddrPort{base::IPAddr::v4(10, 200, 0, 2), 51820}, ours);
    peers_.back().v4Prefix = {10, 9};
    peers_.emplace_back(3, base::AddrPort{base::IPAddr::v4(10, 200, 0, 3), 1234}, ours);
    peers_.back().v4Prefix = {192, 168};
    if (psk) peers_[0].hs.setPresharedKey(fixed().psk);

    std::string set = "replace_peers=true\npublic_key=" + fuzzutil::hex(peers_[0].id.publicKey()) + "\n";
    if (psk) set += "preshared_key=" + fuzzutil::hex(fixed().psk.span()) + "\n";
    set += "endpoint=" + peers_[0].addr.toString() + "\nallowed_ip=10.9.0.0/16\nallowed_ip=fd00:9::/32\n";
    // The second peer has no endpoint until it is heard from.
    set += "public_key=" + fuzzutil::hex(peers_[1].id.publicKey()) + "\nallowed_ip=192.168.0.0/16\n";
    check(dev_.Set(set).has_value(), "configuration");

    for (std::size_t i = 0; i < kMaxOps && in_.left() > 0; ++i) {
      clock_.advance(1ms);
      step();
      collect();
    }
  }

 private:
  enum Op : std::uint8_t {
    kRaw,
    kRawWithMac,
    kPeerInitiates,
    kDeviceInitiates,
    kPeerSends,
    kAdvance,
    kReplay,
    kCookieToDevice,
    kGet,
    kRestart,
    kOpCount
  };

  Peer& pickPeer() { return peers_[in_.flag() ? 1 : 0]; }

  void step() {
    switch (in_.num<std::uint8_t>() % kOpCount) {
      case kRaw: {
        Bytes d = in_.bytes(in_.range<std::size_t>(0, 2048));
        send(std::move(d), pickSource());
        break;
      }
      case kRawWithMac: {
        // Right size and type, a valid mac1, anything else from the input:
        // the bytes reach the handshake code behind the MAC check.
        const bool init = in_.flag();
        Bytes d(init ? kInitiationSize : kResponseSize);
        Bytes body = in_.bytes(d.size());
        std::copy(body.begin(), body.end(), d.begin());
        d[0] = init ? 1 : 2;
        d[1] = d[2] = d[3] = 0;
        CookieGenerator g(fixed().device.publicKey());
        check(g.addMacs(d, clock_.now()).has_value(), "macs");
        send(std::move(d), pickSource());
        break;
      }
      case kPeerInitiates:
        peerInitiates(pickPeer());
        break;
      case kDeviceInitiates:
        deviceInitiates(pickPeer());
        break;
      case kPeerSends:
        peerSends(pickPeer());
        break;
      case kAdvance:
        clock_.advance(std::chrono::milliseconds(in_.range<std::int64_t>(0, 200000)));
        break;
      case kReplay: {
        if (history_.empty()) break;
        auto [d, from] = history_[in_.range<std::size_t>(0, history_.size() - 1)];
        maybeMangle(d);
        send(std::move(d), from);
        break;
      }
      case kCookieToDevice: {
        Peer& p = pickPeer();
        if (!p.lastFromDevice) break;
        auto reply = p.checker.createReply(*p.lastFromDevice, kOurAddr, clock_.now());
        check(reply.has_value(), "cookie reply to the device");
        auto wire = encode(*reply);
        send(Bytes(wire.begin(), wire.end()), p.addr);
        break;
      }
      case kGet: {
        auto text = dev_.IpcGet();
        check(text.view().starts_with("private_key="), "get names the key");
        break;
      }
      case kRestart:
        // Once per input: a restart costs far more than any other step.
        if (restarted_) break;
        restarted_ = true;
        check(dev_.Down().has_value(), "down");
        check(dev_.Up().has_value(), "up again");
        bind_->awaitReceiver();
        break;
      default:
        break;
    }
  }

  const base::AddrPort& pickSource() {
    switch (in_.range<int>(0, 2)) {
      case 0:
        return peers_[0].addr;
      case 1:
        return peers_[1].addr;
      default:
        return kStrangerAddr;
    }
  }

  // Flips one byte of a message, sometimes mending the MACs after.
  void maybeMangle(Bytes& d) {
    if (d.empty() || !in_.flag()) return;
    d[in_.range<std::size_t>(0, d.size() - 1)] ^= in_.range<std::uint8_t>(1, 255);
    if (in_.flag() && (d.size() == kInitiationSize || d.size() == kResponseSize)) {
      CookieGenerator g(fixed().device.publicKey());
      (void)g.addMacs(d, clock_.now());
    }
  }

  void peerInitiates(Peer& p) {
    // Timestamps may go back (replays, skewed clocks) as well as forward.
    p.clockSkew += std::chrono::seconds(in_.range<int>(-3, 3));
    const std::uint32_t index = in_.flag() ? in_.num<std::uint32_t>() : p.nextIndex++;
    auto msg = p.hs.createInitiation(p.id, index, tai64n(clock_.wallNow() + p.clockSkew));
    check(msg.has_value(), "peer initiation");
    auto wire = encode(*msg);
    check(p.macs.addMacs(wire, clock_.now()).has_value(), "peer macs");
    Bytes d(wire.begin(), wire.end());
    maybeMangle(d);
    send(std::move(d), p.addr);
  }

  void deviceInitiates(Peer& p) {
    // Turning persistent keepalive on while up sends a keepalive at once,
    // which needs a session, so the device initiates if it has none.
    const std::string key = "public_key=" + fuzzutil::hex(p.id.publicKey()) + "\n";
    check(dev_.Set(key + "persistent_keepalive_interval=0\n").has_value(), "keepalive off");
    check(dev_.Set(key + "persistent_keepalive_interval=25\n").has_value(), "keepalive on");
    collect();
    if (!p.pendingFromDevice) return;
    Initiation init = *p.pendingFromDevice;
    p.pendingFromDevice.reset();
    if (peerAnswersWithCookie_ && in_.flag()) {
      // A peer under load answers with a cookie first.
      auto reply = p.checker.createReply(encode(init), kOurAddr, clock_.now());
      check(reply.has_value(), "cookie reply");
      auto wire = encode(*reply);
      send(Bytes(wire.begin(), wire.end()), p.addr);
      return;
    }
    auto start = beginInitiation(p.id, init);
    check(start.has_value(), "the device's initiation authenticates");
    check(start->peer() == fixed().device.publicKey(), "the device's initiation names the device");
    if (!p.hs.consumeInitiation(p.id, *start)) return;  // same timestamp as before
    auto resp = p.hs.createResponse(p.nextIndex++);
    check(resp.has_value(), "peer response");
    auto keys = p.hs.deriveSession();
    check(keys.has_value(), "peer session");
    auto kp = Keypair::fromSession(*keys);
    check(kp.has_value(), "peer keypair");
    p.session = std::move(*kp);
    p.sendCounter = 0;
    auto wire = encode(*resp);
    check(p.macs.addMacs(wire, clock_.now()).has_value(), "peer macs");
    Bytes d(wire.begin(), wire.end());
    maybeMangle(d);
    send(std::move(d), p.addr);
  }

  void peerSends(Peer& p) {
    if (!p.session) return;
    Bytes plain;
    switch (in_.range<int>(0, 3)) {
      case 0:  // anything
        plain = in_.bytes(in_.range<std::size_t>(0, kMTU));
        break;
      case 1: {  // IPv4 from an address the peer may use, any length field
        plain = in_.bytes(in_.range<std::size_t>(20, kMTU));
        plain.resize(std::max<std::size_t>(plain.size(), 20));
        plain[0] = 0x45;
        const std::uint16_t len = in_.flag() ? static_cast<std::uint16_t>(plain.size())
                                                    : in_.num<std::uint16_t>();
        plain[2] = static_cast<std::uint8_t>(len >> 8);
        plain[3] = static_cast<std::uint8_t>(len);
        plain[12] = p.v4Prefix[0];
        plain[13] = p.v4Prefix[1];
        break;
      }
      case 2: {  // IPv6 from the first peer's prefix
        plain = in_.bytes(in_.range<std::size_t>(40, kMTU));
        plain.resize(std::max<std::size_t>(plain.size(), 40));
        plain[0] = 0x60;
        const std::uint16_t len = in_.flag() ? static_cast<std::uint16_t>(plain.size() - 40)
                                                    : in_.num<std::uint16_t>();
        plain[4] = static_cast<std::uint8_t>(len >> 8);
        plain[5] = static_cast<std::uint8_t>(len);
        const std::uint8_t prefix[4] = {0xfd, 0x00, 0x00, 0x09};
        std::copy(prefix, prefix + 4, plain.begin() + 8);
        break;
      }
      default:  // a keepalive
        break;
    }
    std::uint64_t counter;
    switch (in_.range<int>(0, 3)) {
      case 0:
        counter = in_.num<std::uint64_t>();
        break;
      case 1:  // near the limit
        counter = kRejectAfterMessages - in_.range<std::uint64_t>(0, 4);
        break;
      case 2:  // a little back or ahead
        counter = p.sendCounter + in_.range<std::uint64_t>(0, 8192) - 4096;
        break;
      default:
        counter = p.sendCounter++;
        break;
    }
    Bytes out(Keypair::sealedSize(plain.size(), kMTU));
    auto n = p.session->seal(counter, plain, kMTU, out);
    if (!n) return;  // beyond the limit
    out.resize(*n);
    send(std::move(out), p.addr);
  }

  // Hands a datagram to the device and waits until it is dealt with.
  void send(Bytes d, const base::AddrPort& from) {
    if (history_.size() < 16) history_.emplace_back(d, from);
    auto type = messageType(d);
    const bool handshake = type == MessageType::initiation || type == MessageType::response;
    const bool mac1 = handshake && checker_.checkMac1(d);
    bind_->deliver(std::move(d), from);
    if (!mac1) return;
    expectedWorkerCalls_ += 2;
    bind_->deliver(marker(), kMarkerAddr);
    clock_.waitWorkerCalls(expectedWorkerCalls_);
  }

  // A response with a valid mac1 to an index that is never given out.
  Bytes marker() {
    Response r;
    r.sender = 1;
    r.receiver = 0;
    auto wire = encode(r);
    CookieGenerator g(fixed().device.publicKey());
    check(g.addMacs(wire, clock_.now()).has_value(), "marker macs");
    return Bytes(wire.begin(), wire.end());
  }

  // Takes what the device sent and lets the peers act on it.
  void collect() {
    for (auto& s : bind_->takeSent()) {
      if (s.to == kMarkerAddr || s.to == kStrangerAddr) continue;
      Peer* p = nullptr;
      for (auto& q : peers_) {
        if (q.addr == s.to) p = &q;
      }
      check(p != nullptr, "the device sends only to addresses it heard from or was given");
      auto type = messageType(s.data);
      check(type.has_value(), "the device sends only well-formed messages");
      switch (*type) {
        case MessageType::initiation: {
          check(p->checker.checkMac1(s.data), "the device's initiation has a valid mac1");
          p->lastFromDevice = s.data;
          p->pendingFromDevice = parseInitiation(s.data).value();
          break;
        }
        case MessageType::response: {
          check(p->checker.checkMac1(s.data), "the device's response has a valid mac1");
          p->lastFromDevice = s.data;
          auto msg = parseResponse(s.data).value();
          if (!p->hs.consumeResponse(p->id, msg)) break;
          auto keys = p->hs.deriveSession();
          check(keys.has_value(), "peer session from a response");
          auto kp = Keypair::fromSession(*keys);
          check(kp.has_value(), "peer keypair from a response");
          p->session = std::move(*kp);
          p->sendCounter = 0;
          break;
        }
        case MessageType::cookieReply:
          (void)p->macs.consumeReply(parseCookieReply(s.data).value(), clock_.now());
          break;
        case MessageType::transport:
          check((s.data.size() - kTransportMinSize) % kPaddingMultiple == 0 ||
                    s.data.size() - kTransportMinSize == static_cast<std::size_t>(kMTU),
                "transport messages are padded");
          break;
      }
    }
  }

  fuzzutil::Input& in_;
  Rig& rig_;
  ScriptClock& clock_;
  ScriptBind* bind_;
  Device& dev_;
  std::deque<Peer> peers_;
  CookieChecker checker_{fixed().device.publicKey()};
  const bool peerAnswersWithCookie_;
  const bool psk_;
  std::uint64_t expectedWorkerCalls_ = 0;
  bool restarted_ = false;
  std::vector<std::pair<Bytes, base::AddrPort>> history_;
};

}  // namespace

// Its device starts threads within an input (see keepThreadStackAsRoot).
FUZZ_LOCALS_ON_REAL_STACK()

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fixed();
  (void)rig(false);
  (void)rig(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzutil::Input in(data, size);
  const std::uint8_t flags = in.num<std::uint8_t>();
  Script(in, flags).run();
  return 0;
}
