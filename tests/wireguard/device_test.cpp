// Two devices talking through an in-memory network, with a clock that the
// test moves: handshakes, data both ways, the timers, roaming, cookies and
// the checks on what comes in.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "wireguard/cookie.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/keypair.h"
#include "support/wireguard_net.h"

namespace wireguard {
namespace {

using namespace wgtest;

struct Node {
  std::shared_ptr<TunSide> tun = std::make_shared<TunSide>();
  std::shared_ptr<BindSide> bind = std::make_shared<BindSide>();
  KeyPair keys = newKeyPair();
  std::unique_ptr<Device> dev;
  // The latest clock reading the device's timers acted on (nanoseconds).
  std::shared_ptr<std::atomic<std::int64_t>> timersSaw = std::make_shared<std::atomic<std::int64_t>>(0);
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(DeviceOptions optsB = {}) {
    makeNode(a, "10.0.0.1", {});
    makeNode(b, "10.0.0.2", optsB);
    configure();
  }

  void configure() {
    ASSERT_TRUE(a.dev->Set("private_key=" + a.keys.privHex() + "\nlisten_port=1001\n")) ;
    ASSERT_TRUE(b.dev->Set("private_key=" + b.keys.privHex() + "\nlisten_port=1002\n"));
    ASSERT_TRUE(a.dev->Set("public_key=" + b.keys.pubHex() +
                           "\nendpoint=10.0.0.2:1002\nallowed_ip=192.168.2.0/24\nallowed_ip=fd00:2::/64\n"));
    ASSERT_TRUE(b.dev->Set("public_key=" + a.keys.pubHex() +
                           "\nendpoint=10.0.0.1:1001\nallowed_ip=192.168.1.0/24\nallowed_ip=fd00:1::/64\n"));
    ASSERT_TRUE(a.dev->Up());
    ASSERT_TRUE(b.dev->Up());
  }

  void makeNode(Node& n, const char* addr, DeviceOptions opts) {
    n.bind->net = net;
    n.bind->addr = base::IPAddr::parse(addr).value();
    opts.clock = &clock;
    opts.timerTick = std::chrono::milliseconds(2);
    // Every test runs with crypto helpers, so bursts are sealed and opened
    // on several threads; a test that wants none says so.
    if (!opts.cryptoHelpers) opts.cryptoHelpers = 2;
    opts.afterTimerPass = [saw = n.timersSaw](MonoTime t) { saw->store(t.time_since_epoch().count()); };
    auto d = Device::Create(std::make_unique<MemTun>(n.tun), std::make_unique<MemBind>(n.bind), Logger(), opts);
    ASSERT_TRUE(d) << d.error().text;
    n.dev = std::move(*d);
  }

  // Sends from a's side to b's side and returns what b's TUN got.
  std::optional<Bytes> aToB(const Bytes& p, std::chrono::milliseconds wait = kWait) {
    a.tun->toDevice.push(p);
    return b.tun->fromDevice.pop(wait);
  }
  std::optional<Bytes> bToA(const Bytes& p, std::chrono::milliseconds wait = kWait) {
    b.tun->toDevice.push(p);
    return a.tun->fromDevice.pop(wait);
  }
  void handshake() {
    auto got = aToB(ipv4("192.168.1.1", "192.168.2.1", "hello"));
    ASSERT_TRUE(got);
  }
  // Moves the clock in steps, so the timers see each moment in turn: each
  // step waits until the timers of both devices have acted on it (a device
  // that is down runs no timers).
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 1000ms) {
    for (auto done = 0ms; done < total; done += step) {
      clock.advance(std::min(step, total - done));
      const std::int64_t target = clock.now().time_since_epoch().count();
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      auto sawIt = [&](Node& n) { return !n.dev->IsUp() || n.timersSaw->load() >= target; };
      auto seen = [&] { return sawIt(a) && sawIt(b); };
      while (!seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_TRUE(seen()) << "the timers never saw the clock move";
    }
  }
  static std::function<bool(const Datagram&)> from(Node& n, std::uint32_t type, std::size_t size = 0) {
    auto side = n.bind;
    return [side, type, size](const Datagram& d) {
      return d.from.port == side->port.load() && d.type() == type && (size == 0 || d.data.size() == size);
    };
  }
  std::size_t countSent(std::size_t since, const std::function<bool(const Datagram&)>& match) {
    auto all = net->sent();
    std::size_t n = 0;
    for (std::size_t i = since; i < all.size(); ++i) n += match(all[i]) ? 1 : 0;
    return n;
  }
  std::string get(Node& n) { return std::string(n.dev->IpcGet().view()); }

  ManualClock clock;
  std::shared_ptr<MemNet> net = std::make_shared<MemNet>();
  Node a, b;
};

constexpr std::size_t kKeepaliveSize = 32;

TEST_F(DevicePair, CarriesIPv4AndIPv6BothWays) {
  const std::vector<std::pair<Bytes, bool>> cases = {
      {ipv4("192.168.1.1", "192.168.2.1", "one"), true},
      {ipv4("192.168.2.7", "192.168.1.9", "two"), false},
      {ipv6("fd00:1::1", "fd00:2::1", "three"), true},
      {ipv6("fd00:2::5", "fd00:1::5", std::string(1300, 'x')), false},
  };
  for (const auto& [packet, forward] : cases) {
    auto got = forward ? aToB(packet) : bToA(packet);
    ASSERT_TRUE(got) << "forward=" << forward;
    EXPECT_EQ(*got, packet);
  }
  // Every transport message is padded to 16 bytes.
  for (const auto& d : net->sent()) {
    if (d.type() == 4) {
      EXPECT_EQ((d.data.size() - 32) % 16, 0u) << d.data.size();
    }
  }
  const std::string text = get(a);
  EXPECT_NE(text.find("last_handshake_time_sec=1700000000\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("tx_bytes=0\n"), std::string::npos);
  EXPECT_EQ(text.find("rx_bytes=0\n"), std::string::npos);
}

TEST_F(DevicePair, StagedPacketsGoOutInOrderOnceTheHandshakeCompletes) {
  const auto packet = [](int i) {
    std::string payload = "p";
    payload += std::to_string(i);
    return ipv4("192.168.1.1", "192.168.2.1", payload);
  };
  net->setFilter([](const Datagram&) { return false; });
  for (int i = 0; i < 3; ++i) a.tun->toDevice.push(packet(i));
  ASSERT_TRUE(net->waitSent(0, from(a, 1)));
  net->setFilter({});
  advance(6000ms);  // the retry goes through
  for (int i = 0; i < 3; ++i) {
    auto got = b.tun->fromDevice.pop(kWait);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, packet(i));
  }
}

// Bursts long enough to be spread over the helpers (and, with none, all on
// the reader and the receiver) arrive whole and in order both ways.
class DeviceBurst : public DevicePair, public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    DeviceOptions opts;
    opts.cryptoHelpers = GetParam();
    makeNode(a, "10.0.0.1", opts);
    makeNode(b, "10.0.0.2", opts);
    configure();
  }
};

TEST_P(DeviceBurst, ArrivesWholeAndInOrder) {
  handshake();
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "a to b" : "b to a");
    Node& from = forward ? a : b;
    Node& to = forward ? b : a;
    const char* src = forward ? "192.168.1.1" : "192.168.2.1";
    const char* dst = forward ? "192.168.2.1" : "192.168.1.1";
    std::vector<Bytes> sent;
    for (int i = 0; i < 300; ++i) {
      // Sizes vary so that a packet sealed into the wrong slot shows.
      sent.push_back(ipv4(src, dst, std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 1300), 'x')));
    }
    for (const auto& p : sent) from.tun->toDevice.push(p);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto got = to.tun->fromDevice.pop(kWait);
      ASSERT_TRUE(got) << "packet " << i;
      ASSERT_EQ(*got, sent[i]) << "packet " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Helpers, DeviceBurst, ::testing::Values(0, 1, 3));

TEST_F(DevicePair, InboundPacketsMustComeFromTheSendersAllowedIPs) {
  handshake();
  // b routes 192.168.1.0/24 to a; a claims another source.
  a.tun->toDevice.push(ipv4("192.168.9.9", "192.168.2.1", "spoofed"));
  a.tun->toDevice.push(ipv6("fd00:9::1", "fd00:2::1", "spoofed6"));
  const Bytes good = ipv4("192.168.1.1", "192.168.2.1", "fine");
  auto got = aToB(good);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, good);
  EXPECT_FALSE(b.tun->fromDevice.pop(kQuiet));
}

TEST_F(DevicePair, ReplayedTransportMessagesAreDropped) {
  handshake();
  const std::size_t mark = net->count();
  auto got = aToB(ipv4("192.168.1.1", "192.168.2.1", "once"));
  ASSERT_TRUE(got);
  auto sent = net->waitSent(mark, [&](const Datagram& d) { return d.type() == 4 && d.data.size() > kKeepaliveSize; });
  ASSERT_TRUE(sent);
  net->inject(*sent);
  net->inject(*sent);
  EXPECT_FALSE(b.tun->fromDevice.pop(kQuiet));
}

TEST_F(DevicePair, ReplayedInitiationGetsNoResponse) {
  handshake();
  auto init = net->waitSent(0, from(a, 1));
  ASSERT_TRUE(init);
  const std::size_t mark = net->count();
  net->inject(*init);
  EXPECT_FALSE(net->waitSent(mark, from(b, 2), kQuiet));
}

TEST_F(DevicePair, PassiveKeepaliveAfterReceivingData) {
  handshake();
  const std::size_t mark = net->count();
  advance(9000ms);
  EXPECT_EQ(countSent(mark, from(b, 4, kKeepaliveSize)), 0u);
  advance(2000ms);
  EXPECT_TRUE(net->waitSent(mark, from(b, 4, kKeepaliveSize)));
}

TEST_F(DevicePair, PersistentKeepaliveStartsAtOnceAndRepeats) {
  ASSERT_TRUE(a.dev->Set("public_key=" + b.keys.pubHex() + "\npersistent_keepalive_interval=25\n"));
  // Nothing to carry yet: the keepalive brings up a session first.
  ASSERT_TRUE(net->waitSent(0, from(a, 4, kKeepaliveSize)));
  const std::size_t mark = net->count();
  advance(20000ms);
  EXPECT_EQ(countSent(mark, from(a, 4, kKeepaliveSize)), 0u);
  advance(6000ms);
  EXPECT_TRUE(net->waitSent(mark, from(a, 4, kKeepaliveSize)));
  EXPECT_NE(get(a).find("persistent_keepalive_interval=25\n"), std::string::npos);
}

TEST_F(DevicePair, OnlyTheInitiatorRekeysAfterRekeyTime) {
  handshake();  // a initiated
  ASSERT_TRUE(bToA(ipv4("192.168.2.1", "192.168.1.1", "confirm")));
  advance(121000ms, 5000ms);
  std::size_t mark = net->count();
  ASSERT_TRUE(bToA(ipv4("192.168.2.1", "192.168.1.1", "from responder")));
  EXPECT_EQ(countSent(mark, from(b, 1)), 0u);
  mark = net->count();
  ASSERT_TRUE(aToB(ipv4("192.168.1.1", "192.168.2.1", "from initiator")));
  EXPECT_TRUE(net->waitSent(mark, from(a, 1)));
}

TEST_F(DevicePair, SessionsAreNotUsedAfterRejectTime) {
  handshake();
  // From now on no handshake gets through.
  net->setFilter([](const Datagram& d) { return d.type() == 4; });
  advance(181000ms, 5000ms);
  const std::size_t mark = net->count();
  a.tun->toDevice.push(ipv4("192.168.1.1", "192.168.2.1", "late"));
  EXPECT_TRUE(net->waitSent(mark, from(a, 1)));
  EXPECT_EQ(countSent(mark, from(a, 4)), 0u);
  EXPECT_FALSE(b.tun->fromDevice.pop(kQuiet));
}

TEST_F(DevicePair, GivesUpAfterRekeyAttemptTimeAndDropsWhatWaited) {
  net->setFilter([](const Datagram&) { return false; });
  a.tun->toDevice.push(ipv4("192.168.1.1", "192.168.2.1", "never"));
  ASSERT_TRUE(net->waitSent(0, from(a, 1)));
  advance(100000ms, 500ms);
  const std::size_t attempts = countSent(0, from(a, 1));
  // One every five seconds and a bit, for ninety seconds.
  EXPECT_GE(attempts, 15u);
  EXPECT_LE(attempts, 19u);
  const std::size_t mark = net->count();
  advance(20000ms, 1000ms);
  EXPECT_EQ(countSent(mark, from(a, 1)), 0u);
  // A fresh packet starts again; the one given up on is gone.
  net->setFilter({});
  auto got = aToB(ipv4("192.168.1.1", "192.168.2.1", "again"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4("192.168.1.1", "192.168.2.1", "again"));
}

// What a supervisor reads to tell a working tunnel from one that only
// looks configured.
TEST_F(DevicePair, ActivityTellsHandshakesTrafficAndWaiting) {
  auto idle = a.dev->activity();
  EXPECT_FALSE(idle.lastHandshake);
  EXPECT_FALSE(idle.lastReceived);
  EXPECT_FALSE(idle.waiting);
  EXPECT_EQ(idle.rxBytes + idle.txBytes, 0u);

  net->setFilter([](const Datagram&) { return false; });
  a.tun->toDevice.push(ipv4("192.168.1.1", "192.168.2.1", "waits"));
  ASSERT_TRUE(net->waitSent(0, from(a, 1)));
  auto waiting = a.dev->activity();
  EXPECT_TRUE(waiting.waiting);
  EXPECT_FALSE(waiting.lastHandshake);

  net->setFilter({});
  advance(6000ms);  // the retry completes the handshake and the packet goes
  ASSERT_TRUE(b.tun->fromDevice.pop(kWait));
  auto done = a.dev->activity();
  EXPECT_FALSE(done.waiting);
  ASSERT_TRUE(done.lastHandshake);
  ASSERT_TRUE(done.lastReceived);
  EXPECT_LE(*done.lastHandshake, clock.wallNow());
  EXPECT_GE(*done.lastHandshake, clock.wallNow() - 6s);
  EXPECT_GE(*done.lastReceived, *done.lastHandshake);
  EXPECT_GT(done.txBytes, 0u);
  EXPECT_GT(done.rxBytes, 0u);
  EXPECT_TRUE(b.dev->activity().lastHandshake);

  // Later traffic moves the received time, not the handshake's.
  advance(3000ms);
  ASSERT_TRUE(bToA(ipv4("192.168.2.1", "192.168.1.1", "later")));
  auto later = a.dev->activity();
  EXPECT_EQ(later.lastHandshake, done.lastHandshake);
  EXPECT_GE(*later.lastReceived, *done.lastReceived + 3s);
}

// The exit goes silent after a handshake: with persistent keepalive, the
// session runs out and traffic is still waiting when the supervisor looks,
// past the session's life plus its margin.
TEST_F(DevicePair, ASilentPeerLeavesTrafficWaitingPastTheSessionLife) {
  ASSERT_TRUE(a.dev->Set("public_key=" + b.keys.pubHex() + "\npersistent_keepalive_interval=25\n"));
  handshake();
  const auto hs = a.dev->activity().lastHandshake;
  ASSERT_TRUE(hs);
  net->setFilter([](const Datagram&) { return false; });
  std::vector<int> waitingAt;
  for (int second = 1; second <= 240; ++second) {
    advance(1000ms);
    if (a.dev->activity().waiting) waitingAt.push_back(second);
  }
  EXPECT_EQ(a.dev->activity().lastHandshake, hs);
  for (int second : {196, 200, 210}) {
    EXPECT_NE(std::find(waitingAt.begin(), waitingAt.end(), second), waitingAt.end()) << second;
  }
}

// A peer that keeps initiating while our answers never reach it (a
// one-way silent exit) has not completed a handshake: only its first
// message under the new session shows that our answer arrived.
TEST_F(DevicePair, AnAnswerThatNeverArrivesIsNoHandshake) {
  net->setFilter([this](const Datagram& d) { return d.from.port != a.bind->port.load(); });
  b.tun->toDevice.push(ipv4("192.168.2.1", "192.168.1.1", "from b"));
  ASSERT_TRUE(net->waitSent(0, from(a, 2)));
  advance(6000ms);
  EXPECT_FALSE(a.dev->activity().lastHandshake);
  EXPECT_EQ(get(a).find("last_handshake_time_sec=0\n") != std::string::npos, true);
  net->setFilter({});
  advance(6000ms);  // b's retry completes, and its packet confirms the session
  ASSERT_TRUE(a.tun->fromDevice.pop(kWait));
  EXPECT_TRUE(a.dev->activity().lastHandshake);
}

// A new grant on a running device: a new private key and the exit's peer
// in one change, the old peer gone, traffic flowing again after one
// handshake.
TEST_F(DevicePair, ANewKeyAndPeerReplaceTheOldInPlace) {
  handshake();
  const KeyPair fresh = newKeyPair();
  ASSERT_TRUE(b.dev->Set("public_key=" + fresh.pubHex() + "\nendpoint=10.0.0.1:1001\nallowed_ip=192.168.1.0/24\n"));
  ASSERT_TRUE(a.dev->Set("replace_peers=true\nprivate_key=" + fresh.privHex() + "\npublic_key=" + b.keys.pubHex() +
                         "\nendpoint=10.0.0.2:1002\nallowed_ip=192.168.2.0/24\n"));
  const std::string text = get(a);
  std::size_t peers = 0;
  for (std::size_t at = text.find("public_key="); at != std::string::npos; at = text.find("public_key=", at + 1)) {
    ++peers;
  }
  EXPECT_EQ(peers, 1u) << text;
  EXPECT_FALSE(a.dev->activity().lastHandshake) << "the new peer has had no handshake yet";
  auto got = aToB(ipv4("192.168.1.1", "192.168.2.1", "after"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4("192.168.1.1", "192.168.2.1", "after"));
  EXPECT_TRUE(a.dev->activity().lastHandshake);
}

TEST_F(DevicePair, EndpointRoamsOnlyWithAuthenticatedPackets) {
  handshake();
  a.bind->moveTo(base::IPAddr::parse("10.0.0.11").value());
  // A forged datagram from elsewhere teaches b nothing.
  Datagram junk;
  junk.data.assign(64, 4);
  junk.data[1] = junk.data[2] = junk.data[3] = 0;
  junk.from.addr = base::IPAddr::v4(10, 0, 0, 66);
  junk.from.port = 6666;
  junk.to = b.bind->endpoint();
  net->inject(junk);
  ASSERT_TRUE(aToB(ipv4("192.168.1.1", "192.168.2.1", "from the new place")));
  EXPECT_NE(get(b).find("endpoint=10.0.0.11:1001\n"), std::string::npos) << get(b);
  auto back = bToA(ipv4("192.168.2.1", "192.168.1.1", "reply"));
  ASSERT_TRUE(back);
}

TEST_F(DevicePair, DownStopsEveryPacketAndUpResumes) {
  handshake();
  ASSERT_TRUE(b.dev->Down());
  EXPECT_FALSE(b.dev->IsUp());
  EXPECT_EQ(b.dev->ListenPort().value(), 1002);
  const std::size_t mark = net->count();
  a.tun->toDevice.push(ipv4("192.168.1.1", "192.168.2.1", "to a down device"));
  b.tun->toDevice.push(ipv4("192.168.2.1", "192.168.1.1", "from a down device"));
  advance(30000ms, 1000ms);
  EXPECT_EQ(countSent(mark, [&](const Datagram& d) { return d.from.port == 1002; }), 0u);
  EXPECT_FALSE(b.tun->fromDevice.pop(kQuiet));
  EXPECT_FALSE(a.tun->fromDevice.pop(kQuiet));

  ASSERT_TRUE(b.dev->Up());
  // A keeps retrying its handshake; once B answers, A confirms the new
  // session with a transport message at once. The clock moves only until B
  // has answered; each step gives the devices' threads real time to act.
  const std::size_t upMark = net->count();
  auto within = [](std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
  };
  auto answered = [&] { return countSent(upMark, from(b, 2)) > 0; };
  for (int i = 0; i < 30 && !within(200ms, answered); ++i) advance(1000ms);
  ASSERT_TRUE(answered()) << "B never answered a handshake after Up";
  ASSERT_TRUE(within(kWait, [&] { return countSent(upMark, from(a, 4)) > 0; })) << "A never used the new session";
  auto got = aToB(ipv4("192.168.1.1", "192.168.2.1", "after up"));
  ASSERT_TRUE(got);
}

TEST_F(DevicePair, CloseReleasesTheTunAndTheBind) {
  handshake();
  b.dev->Close();
  EXPECT_TRUE(b.tun->closed.load());
  EXPECT_FALSE(b.bind->open.load());
  EXPECT_FALSE(b.dev->Up());
  EXPECT_FALSE(b.dev->ListenPort());
  b.dev->Close();
}

TEST_F(DevicePair, UpFailsOnATakenPortAndLeavesNothingOpen) {
  Node c;
  makeNode(c, "10.0.0.1", {});
  ASSERT_TRUE(c.dev->Set("listen_port=1001\n"));
  auto r = c.dev->Up();
  EXPECT_FALSE(r);
  EXPECT_FALSE(c.dev->IsUp());
  EXPECT_FALSE(c.bind->open.load());
  // With no port configured the system picks one.
  ASSERT_TRUE(c.dev->Set("listen_port=0\n"));
  ASSERT_TRUE(c.dev->Up());
  EXPECT_GE(c.dev->ListenPort().value(), 40000);
  // Moving to a taken port while up is refused with EADDRINUSE and changes nothing.
  const int before = c.dev->ListenPort().value();
  auto moved = c.dev->IpcSet("listen_port=1002\n");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, kErrnoAddressInUse);
  EXPECT_EQ(c.dev->ListenPort().value(), before);
}

class CookieUnderLoad : public DevicePair {
 protected:
  void SetUp() override {
    DeviceOptions opts;
    opts.handshakeLoadThreshold = 0;  // b is always under load
    start(opts);
  }
};

TEST_F(CookieUnderLoad, FirstInitiationGetsACookieThenTheRetryWithMac2Succeeds) {
  a.tun->toDevice.push(ipv4("192.168.1.1", "192.168.2.1", "through the cookie"));
  ASSERT_TRUE(net->waitSent(0, from(b, 3)));
  EXPECT_EQ(countSent(0, from(b, 2)), 0u);
  EXPECT_FALSE(b.tun->fromDevice.pop(kQuiet));
  advance(6000ms);
  auto got = b.tun->fromDevice.pop(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ipv4("192.168.1.1", "192.168.2.1", "through the cookie"));
  EXPECT_EQ(countSent(0, from(b, 2)), 1u);
}

TEST_F(DevicePair, PresharedKeyMustMatch) {
  const std::string psk = hexOf(newKeyPair().pub);
  ASSERT_TRUE(a.dev->Set("public_key=" + b.keys.pubHex() + "\npreshared_key=" + psk + "\n"));
  EXPECT_FALSE(aToB(ipv4("192.168.1.1", "192.168.2.1", "mismatch"), 1000ms));
  ASSERT_TRUE(b.dev->Set("public_key=" + a.keys.pubHex() + "\npreshared_key=" + psk + "\n"));
  advance(6000ms);
  EXPECT_TRUE(b.tun->fromDevice.pop(kWait));
}


// Plays a's side of a handshake by hand, so that a test chooses each
// initiation's timestamp and when it arrives.
struct HandInitiator {
  HandInitiator(const KeyPair& self, const KeyPair& peer)
      : id(LocalIdentity::fromPrivateKey(self.priv).value()), hs(peer.pub), macs(peer.pub) {}
  Datagram initiation(std::uint32_t index, WallTime when, MonoTime now, base::AddrPort from, base::AddrPort to) {
    auto msg = hs.createInitiation(id, index, tai64n(when));
    EXPECT_TRUE(msg) << msg.error().text;
    auto wire = encode(*msg);
    EXPECT_TRUE(macs.addMacs(wire, now));
    return Datagram{Bytes(wire.begin(), wire.end()), from, to};
  }
  // Completes the handshake with the responder's answer and seals one
  // packet with the new session.
  Bytes finish(const Datagram& response, const Bytes& packet) {
    auto msg = parseResponse(response.data);
    EXPECT_TRUE(msg);
    EXPECT_TRUE(hs.consumeResponse(id, *msg));
    auto kp = Keypair::fromSession(hs.deriveSession().value()).value();
    Bytes out(Keypair::sealedSize(packet.size(), 1420));
    EXPECT_TRUE(kp.seal(0, packet, 1420, out));
    return out;
  }
  LocalIdentity id;
  Handshake hs;
  CookieGenerator macs;
};

TEST_F(DevicePair, InitiationsFromOnePeerAreTakenAtMostEveryTwentyMilliseconds) {
  // Each initiation carries a newer timestamp than the one before, so
  // only the time since the last accepted one decides.
  struct Step {
    const char* name;
    std::chrono::milliseconds after;  // since the previous step, on the device's clock
    bool answered;
  };
  const Step steps[] = {
      {"first", 0ms, true},
      {"at once", 0ms, false},
      {"19 ms after the accepted one", 19ms, false},
      {"20 ms after the accepted one", 1ms, true},
      {"10 ms later", 10ms, false},
      {"a second later", 1000ms, true},
  };
  std::deque<HandInitiator> initiators;
  std::optional<Datagram> firstAnswer;
  WallTime stamp = clock.wallNow();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    clock.advance(st.after);
    stamp += 1s;
    auto& hi = initiators.emplace_back(a.keys, b.keys);
    const std::size_t mark = net->count();
    net->inject(hi.initiation(0x100 + i, stamp, clock.now(), a.bind->endpoint(), b.bind->endpoint()));
    auto answer = net->waitSent(mark, from(b, 2), st.answered ? kWait : kQuiet);
    EXPECT_EQ(answer.has_value(), st.answered) << st.name;
    if (i == 0) firstAnswer = answer;
    if (i == 1) {
      // The refused one replaced nothing: the session the first one
      // started still carries a packet.
      ASSERT_TRUE(firstAnswer);
      const Bytes packet = ipv4("192.168.1.1", "192.168.2.1", "first session");
      net->inject(Datagram{initiators[0].finish(*firstAnswer, packet), a.bind->endpoint(), b.bind->endpoint()});
      auto got = b.tun->fromDevice.pop(kWait);
      ASSERT_TRUE(got) << "the session of the first initiation was replaced";
      EXPECT_EQ(*got, packet);
    }
  }
}

TEST_F(DevicePair, InitiationTimestampsAreRoundedDown) {
  // The wall clock stands 123456789 ns past a whole second.
  clock.advance(123456789ns);
  a.tun->toDevice.push(ipv4("192.168.1.1", "192.168.2.1", "stamp"));
  auto init = net->waitSent(0, from(a, 1));
  ASSERT_TRUE(init);
  // Read the timestamp as b does.
  auto bId = LocalIdentity::fromPrivateKey(b.keys.priv).value();
  auto start = beginInitiation(bId, parseInitiation(init->data).value());
  ASSERT_TRUE(start);
  Handshake reader(a.keys.pub);
  ASSERT_TRUE(reader.consumeInitiation(bId, *start));
  const Timestamp& ts = reader.lastTimestamp();
  const std::uint32_t nanos = std::uint32_t(ts[8]) << 24 | std::uint32_t(ts[9]) << 16 | std::uint32_t(ts[10]) << 8 | ts[11];
  EXPECT_EQ(nanos, 7u << 24) << "123456789 ns rounded down to a multiple of 2^24";
}

TEST_F(DevicePair, APortChangeThatLosesTheSocketsWipesTheSessions) {
  handshake();
  ASSERT_TRUE(bToA(ipv4("192.168.2.1", "192.168.1.1", "confirm")));
  // Neither the new port nor the old one can be opened again.
  b.bind->refuseOpens = true;
  auto moved = b.dev->IpcSet("listen_port=1003\n");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, kErrnoAddressInUse);
  EXPECT_FALSE(b.dev->IsUp());
  b.bind->refuseOpens = false;
  ASSERT_TRUE(b.dev->Up());
  // a still holds its session; b must have dropped its side of it, so a
  // packet sealed with it finds nothing to open it.
  EXPECT_FALSE(aToB(ipv4("192.168.1.1", "192.168.2.1", "with the old session"), kQuiet));
}

}  // namespace
}  // namespace wireguard
