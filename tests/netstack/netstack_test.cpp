// Two stacks joined back to back inside the process: everything one emits
// is written into the other, through an optional lossy pump.
#include "netstack/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "netstack/wire.h"
#include "pump.h"

// Bytes allocated with new by this thread while counting: the stack
// handles a written packet on the writer's thread, so this shows the
// memory that one packet made it commit.
namespace {
thread_local std::size_t* allocCounter = nullptr;

class CountAllocations {
 public:
  CountAllocations() { allocCounter = &bytes_; }
  ~CountAllocations() { allocCounter = nullptr; }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};
}  // namespace

// The replacements pair malloc with free, which GCC cannot tell.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  if (allocCounter) *allocCounter += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using base::AddrPort;
using base::Context;
using base::IPAddr;

IPAddr addr(const char* s) { return *IPAddr::parse(s); }

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Reads until end of stream (or error) and returns everything read.
base::Result<std::vector<std::uint8_t>> readAll(netstack::Conn& c) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Polls cond until it holds or the deadline passes; true if it held.
template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs call on a thread of its own and returns once that thread has begun
// it. Whether the call already sleeps inside the stack cannot be seen from
// here; what the test does next must end the call either way, and nearly
// always finds it asleep.
template <typename F>
auto started(F call) {
  auto begun = std::make_shared<std::promise<void>>();
  auto done = std::async(std::launch::async, [begun, call]() mutable {
    begun->set_value();
    return call();
  });
  begun->get_future().wait();
  return done;
}

base::Result<void> readFull(netstack::Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return base::fail("unexpected end of stream");
    got += *n;
  }
  return {};
}

// Echoes every accepted connection until the listener closes.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<netstack::Listener> l) : l_(std::move(l)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = l_->Accept();
        if (!c) return;
        echoes_.emplace_back([c = *c] {
          std::vector<std::uint8_t> buf(128 * 1024);
          for (;;) {
            auto n = c->Read(buf);
            if (!n || *n == 0) break;
            if (!c->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
          }
          (void)c->Close();
        });
      }
    });
  }
  ~EchoServer() {
    l_->Close();
    acceptor_.join();
    for (auto& t : echoes_) t.join();
  }

 private:
  std::shared_ptr<netstack::Listener> l_;
  std::thread acceptor_;
  std::vector<std::thread> echoes_;
};

struct Side {
  netstack::Created stack;
  IPAddr v4, v6;
};

// Stack A (10.0.0.1, fd00::1) and stack B (10.0.0.2, fd00::2).
class PairTest : public ::testing::Test {
 protected:
  void start(nstest::Impairment imp = {}, netstack::Options opt = {}, std::uint32_t seed = 1) {
    a_ = make("10.0.0.1", "fd00::1", opt);
    b_ = make("10.0.0.2", "fd00::2", opt);
    ab_ = std::make_unique<nstest::Pump>(*a_.stack.dev, *b_.stack.dev, imp, seed);
    ba_ = std::make_unique<nstest::Pump>(*b_.stack.dev, *a_.stack.dev, imp, seed + 1000);
  }
  void TearDown() override {
    if (a_.stack.dev) a_.stack.dev->Close();
    if (b_.stack.dev) b_.stack.dev->Close();
    ab_.reset();
    ba_.reset();
  }
  static Side make(const char* v4, const char* v6, const netstack::Options& opt) {
    auto c = netstack::Create({addr(v4), addr(v6)}, {addr("10.64.0.1")}, 1280, opt);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    return Side{std::move(*c), addr(v4), addr(v6)};
  }
  netstack::Net& A() { return *a_.stack.net; }
  netstack::Net& B() { return *b_.stack.net; }

  Side a_, b_;
  std::unique_ptr<nstest::Pump> ab_, ba_;
};

TEST_F(PairTest, DialAcceptEchoAndAddresses) {
  start();
  auto l = A().ListenTCP({addr("10.0.0.1"), 4242});
  ASSERT_TRUE(l) << l.error().text;
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = B().DialTCP(Context::Background(), {addr("10.0.0.1"), 4242});
  ASSERT_TRUE(c) << c.error().text;
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ((*c)->RemoteAddr(), (AddrPort{addr("10.0.0.1"), 4242}));
  EXPECT_EQ((*c)->LocalAddr().addr, addr("10.0.0.2"));
  EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
  EXPECT_EQ((*s)->LocalAddr(), (*c)->RemoteAddr());

  const std::string msg = "irvo-tunnel-ok";
  ASSERT_TRUE((*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size())));
  std::vector<std::uint8_t> got(msg.size());
  ASSERT_TRUE(readFull(**s, got));
  ASSERT_TRUE((*s)->Write(got));
  std::vector<std::uint8_t> back(msg.size());
  ASSERT_TRUE(readFull(**c, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), msg);
  EXPECT_EQ(A().DNSServers(), std::vector<IPAddr>{addr("10.64.0.1")});
}

// Bulk data both ways (echo), with and without a hostile path.
struct TransferCase {
  const char* name;
  bool v6;
  std::size_t bytes;
  nstest::Impairment imp;
  std::uint32_t seed;
  std::size_t buffers = 0;  // send and receive buffers; 0 for the default
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TransferTest : public PairTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, EchoedBytesMatch) {
  const auto& tc = GetParam();
  netstack::Options opt;
  if (tc.buffers) opt.receiveBuffer = opt.sendBuffer = tc.buffers;
  start(tc.imp, opt, tc.seed);
  IPAddr server = tc.v6 ? addr("fd00::1") : addr("10.0.0.1");
  auto l = A().ListenTCP({server, 7});
  ASSERT_TRUE(l) << l.error().text;
  EchoServer echo(*l);
  auto c = B().DialTCP(Context::Background(), {server, 7});
  ASSERT_TRUE(c) << c.error().text;
  auto data = randomBytes(tc.bytes, tc.seed);
  auto writer = std::async(std::launch::async, [&]() -> base::Result<void> {
    auto w = (*c)->Write(data);
    if (!w) return std::unexpected(w.error());
    return (*c)->CloseWrite();
  });
  auto back = readAll(**c);
  auto w = writer.get();
  ASSERT_TRUE(w) << w.error().text;
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data);
  // Small buffers are there to make the windows close: they must have.
  if (tc.buffers) {
    EXPECT_GT(ab_->zeroWindows() + ba_->zeroWindows(), 0u) << "no window ever closed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TransferTest,
    ::testing::Values(TransferCase{"CleanV4", false, 8u << 20, {}, 1}, TransferCase{"CleanV6", true, 4u << 20, {}, 2},
                      TransferCase{"LossV4", false, 2u << 20, {0.02, 0, 0}, 3},
                      TransferCase{"ReorderDuplicateV4", false, 2u << 20, {0, 0.1, 0.02}, 4},
                      TransferCase{"HostileV6", true, 2u << 20, {0.03, 0.1, 0.01}, 5},
                      TransferCase{"HeavyLossV4", false, 256u << 10, {0.08, 0.05, 0.05}, 6},
                      // Windows that keep closing, with lost window updates.
                      TransferCase{"SmallWindowsLossyV4", false, 512u << 10, {0.03, 0.05, 0.01}, 7, 6000},
                      // Packets carried in batches: one ACK per batch, waiters woken once per batch.
                      TransferCase{"CleanBatchesV4", false, 8u << 20, {0, 0, 0, true}, 8},
                      TransferCase{"HostileBatchesV6", true, 2u << 20, {0.03, 0.1, 0.01, true}, 9},
                      TransferCase{"SmallWindowsLossyBatchesV4", false, 512u << 10, {0.03, 0.05, 0.01, true}, 10, 6000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PairTest, ManyConnectionsAtOnce) {
  start({0.01, 0.02, 0.01});
  auto l = A().ListenTCP({IPAddr(), 9000});
  ASSERT_TRUE(l) << l.error().text;
  EchoServer echo(*l);
  constexpr int kConns = 40;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kConns; ++i) {
    results.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      IPAddr to = i % 2 ? addr("fd00::1") : addr("10.0.0.1");
      auto c = B().DialTCP(Context::Background(), {to, 9000});
      if (!c) return c.error().text;
      auto data = randomBytes(64 * 1024 + static_cast<std::size_t>(i), static_cast<std::uint32_t>(i));
      if (auto w = (*c)->Write(data); !w) return w.error().text;
      if (auto w = (*c)->CloseWrite(); !w) return w.error().text;
      auto back = readAll(**c);
      if (!back) return back.error().text;
      return *back == data ? "" : "data differs";
    }));
  }
  for (int i = 0; i < kConns; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), "") << "connection " << i;
}

TEST_F(PairTest, HalfCloseKeepsTheOtherDirection) {
  start();
  auto l = A().ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = B().DialTCP(Context::Background(), {addr("10.0.0.1"), 80});
  ASSERT_TRUE(c) << c.error().text;
  auto s = accepted.get();
  ASSERT_TRUE(s);
  const std::uint8_t req[] = {'G', 'E', 'T'};
  ASSERT_TRUE((*c)->Write(req));
  ASSERT_TRUE((*c)->CloseWrite());
  EXPECT_FALSE((*c)->Write(req)) << "writing after CloseWrite must fail";
  auto got = readAll(**s);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size(), 3u);
  // The server still writes after the client finished.
  auto big = randomBytes(300000, 9);
  ASSERT_TRUE((*s)->Write(big));
  ASSERT_TRUE((*s)->Close());
  auto back = readAll(**c);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_TRUE(*back == big);
}

TEST_F(PairTest, RefusedPortAnswersWithReset) {
  start();
  for (const char* to : {"10.0.0.1", "fd00::1"}) {
    auto c = B().DialTCP(Context::Background(), {addr(to), 1});
    ASSERT_FALSE(c) << to;
    EXPECT_NE(c.error().text.find("connection refused"), std::string::npos) << c.error().text;
    EXPECT_EQ(c.error().text.rfind("dial tcp ", 0), 0u) << c.error().text;
  }
}

TEST_F(PairTest, DialEndsWithItsContext) {
  start();
  // Nobody owns 10.0.0.9: the SYN is dropped and the dial waits.
  auto timed = Context::WithTimeout(Context::Background(), 200ms);
  auto c = B().DialTCP(timed.ctx, {addr("10.0.0.9"), 80});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("context deadline exceeded"), std::string::npos) << c.error().text;

  auto cancel = Context::WithCancel(Context::Background());
  // Cancelled once its SYN has left: the dial is waiting by then.
  const auto before = ba_->carried();
  std::thread canceller([&] {
    EXPECT_TRUE(waitUntil([&] { return ba_->carried() > before; })) << "no SYN";
    cancel.cancel();
  });
  c = B().DialTCP(cancel.ctx, {addr("10.0.0.9"), 80});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text.find("context canceled"), std::string::npos) << c.error().text;

  c = B().DialTCP(cancel.ctx, {addr("10.0.0.1"), 80});
  ASSERT_FALSE(c) << "an ended context fails the dial at once";
}

TEST_F(PairTest, DeadlineEndsReadAndWriteAndCanBeLifted) {
  start();
  auto l = A().ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = B().DialTCP(Context::Background(), {addr("10.0.0.1"), 80});
  ASSERT_TRUE(c);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  std::uint8_t buf[16];
  (*c)->SetDeadline(Context::Clock::now() + 100ms);
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "i/o timeout");
  // A deadline set while a reader waits wakes it.
  (*c)->SetDeadline({});
  auto reader = started([&] { return (*c)->Read(buf); });
  (*c)->SetDeadline(Context::Clock::now() - 1s);
  r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "i/o timeout");
  // A writer blocked on a full buffer times out too (the peer never reads).
  (*c)->SetDeadline(Context::Clock::now() + 300ms);
  auto big = randomBytes(16u << 20, 1);
  auto w = (*c)->Write(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "i/o timeout");
  EXPECT_TRUE(waitUntil([&] { return ab_->zeroWindows() > 0; })) << "the reader's window never closed";
  (*c)->SetDeadline({});
  std::uint8_t one = 7;
  ASSERT_TRUE((*s)->Write(std::span(&one, 1)));
  r = (*c)->Read(buf);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 1u);
}

TEST_F(PairTest, ListenerCloseWakesAcceptAndFreesThePort) {
  start();
  auto l = A().ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  auto again = A().ListenTCP({IPAddr(), 80});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("address already in use"), std::string::npos);
  auto accepted = started([&] { return (*l)->Accept(); });
  (*l)->Close();
  auto s = accepted.get();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("use of closed network connection"), std::string::npos) << s.error().text;
  EXPECT_TRUE(A().ListenTCP({addr("10.0.0.1"), 80}));
  // Accept under a context that ends.
  auto l2 = A().ListenTCP({addr("10.0.0.1"), 81});
  ASSERT_TRUE(l2);
  auto timed = Context::WithTimeout(Context::Background(), 100ms);
  auto s2 = (*l2)->Accept(timed.ctx);
  ASSERT_FALSE(s2);
  EXPECT_NE(s2.error().text.find("context deadline exceeded"), std::string::npos);
}

TEST_F(PairTest, UnreadDataOnCloseResetsThePeer) {
  start();
  auto l = A().ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = B().DialTCP(Context::Background(), {addr("10.0.0.1"), 80});
  ASSERT_TRUE(c);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  const std::uint8_t data[] = {1, 2, 3};
  ASSERT_TRUE((*c)->Write(data));
  std::uint8_t first;
  ASSERT_TRUE((*s)->Read(std::span(&first, 1)));
  ASSERT_TRUE((*s)->Close());  // two bytes left unread
  std::uint8_t buf[8];
  (*c)->SetDeadline(Context::Clock::now() + 5s);
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection reset by peer");
  EXPECT_FALSE((*s)->Read(buf)) << "a closed connection reads no more";
}

TEST_F(PairTest, SmallReceiveWindowStallsAndResumes) {
  netstack::Options opt;
  opt.receiveBuffer = 8192;
  start({}, opt);
  auto l = A().ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = B().DialTCP(Context::Background(), {addr("10.0.0.1"), 80});
  ASSERT_TRUE(c);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  auto data = randomBytes(1u << 20, 3);
  auto writer = std::async(std::launch::async, [&] {
    auto w = (*c)->Write(data);
    (void)(*c)->CloseWrite();
    return w;
  });
  // The window closes completely before the reader starts, slowly.
  ASSERT_TRUE(waitUntil([&] { return ab_->zeroWindows() > 0; })) << "the window never closed";
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(3000);
  for (;;) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n) << n.error().text;
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(got == data);
}

TEST_F(PairTest, ClosingTheDeviceWakesEveryWaiter) {
  start();
  auto l = A().ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  auto c = B().DialTCP(Context::Background(), {addr("10.0.0.1"), 80});
  ASSERT_TRUE(c);
  auto s = accepted.get();
  ASSERT_TRUE(s);
  auto acceptAgain = started([&] { return (*l)->Accept(); });
  auto reader = started([&] {
    std::uint8_t b[4];
    return (*s)->Read(b);
  });
  a_.stack.dev->Close();
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(acceptAgain.get());
  EXPECT_FALSE(A().DialTCP(Context::Background(), {addr("10.0.0.2"), 80}));
  EXPECT_FALSE(A().ListenTCP({addr("10.0.0.1"), 82}));
}

TEST(NetstackCreate, RejectsBadArguments) {
  struct Case {
    std::vector<IPAddr> local;
    int mtu;
    const char* want;
  };
  std::vector<Case> cases = {
      {{}, 1280, "no local address"},
      {{IPAddr()}, 1280, "invalid local address"},
      {{addr("10.0.0.1")}, 100, "invalid MTU"},
      {{addr("fd00::1")}, 1000, "IPv6 needs an MTU"},
  };
  for (const auto& c : cases) {
    auto r = netstack::Create(c.local, {}, c.mtu);
    ASSERT_FALSE(r) << c.want;
    EXPECT_NE(r.error().text.find(c.want), std::string::npos) << r.error().text;
  }
  auto ok = netstack::Create({addr("10.0.0.1")}, {}, 1280);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dev->MTU(), 1280);
  EXPECT_EQ(*ok->dev->Name(), "netstack");
  auto d = ok->net->DialTCP(Context::Background(), {addr("fd00::1"), 80});
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text.find("network is unreachable"), std::string::npos);
}

// Packets written straight into one stack, replies read straight out.
class RawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = netstack::Create({addr("10.0.0.1"), addr("fd00::1")}, {}, 1280, options());
    ASSERT_TRUE(c);
    s_ = std::move(*c);
  }
  void TearDown() override { s_.dev->Close(); }
  virtual netstack::Options options() { return {}; }
  // The next packet the stack emits; fails the test after 5 s.
  std::vector<std::uint8_t> next() {
    auto f = std::async(std::launch::async, [this] {
      std::vector<std::uint8_t> buf(2048);
      auto n = s_.dev->Read(buf);
      buf.resize(n ? *n : 0);
      return buf;
    });
    if (f.wait_for(5s) != std::future_status::ready) {
      s_.dev->Close();
      ADD_FAILURE() << "no packet";
    }
    return f.get();
  }
  netstack::Created s_;
};

std::vector<std::uint8_t> ipPacket(bool v6, const IPAddr& src, const IPAddr& dst, std::uint8_t proto,
                                   std::vector<std::uint8_t> payload, std::size_t csumAt, bool pseudo) {
  using namespace netstack::wire;
  std::vector<std::uint8_t> p((v6 ? kIPv6Header : kIPv4Header) + payload.size());
  std::size_t h = writeIP(p.data(), v6, src.bytes().data(), dst.bytes().data(), proto, payload.size(), 1);
  std::uint64_t ps = pseudo ? pseudoSum(v6, src.bytes().data(), dst.bytes().data(), proto,
                                        static_cast<std::uint32_t>(payload.size()))
                            : 0;
  storeChecksum(payload.data() + csumAt, finish(sum(payload.data(), payload.size(), ps)));
  std::memcpy(p.data() + h, payload.data(), payload.size());
  return p;
}

TEST_F(RawTest, AnswersEchoRequestsOnBothFamilies) {
  struct Case {
    bool v6;
    const char* peer;
    const char* us;
    std::uint8_t proto, request, reply;
  };
  for (const auto& c : {Case{false, "10.0.0.2", "10.0.0.1", 1, 8, 0}, Case{true, "fd00::2", "fd00::1", 58, 128, 129}}) {
    std::vector<std::uint8_t> icmp = {c.request, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g', '!'};
    auto pkt = ipPacket(c.v6, addr(c.peer), addr(c.us), c.proto, icmp, 2, c.v6);
    ASSERT_TRUE(s_.dev->Write(pkt));
    auto out = next();
    netstack::wire::IPPacket ip;
    ASSERT_TRUE(netstack::wire::parseIP(out, ip));
    EXPECT_EQ(ip.proto, c.proto);
    EXPECT_EQ(std::memcmp(ip.dst.data(), addr(c.peer).bytes().data(), c.v6 ? 16 : 4), 0);
    ASSERT_EQ(ip.payload.size(), icmp.size());
    EXPECT_EQ(ip.payload[0], c.reply);
    EXPECT_EQ(std::memcmp(ip.payload.data() + 4, icmp.data() + 4, icmp.size() - 4), 0);
    std::uint64_t ps = c.v6 ? netstack::wire::pseudoSum(true, ip.src.data(), ip.dst.data(), 58,
                                                        static_cast<std::uint32_t>(ip.payload.size()))
                            : 0;
    EXPECT_TRUE(netstack::wire::verify(netstack::wire::sum(ip.payload.data(), ip.payload.size(), ps)));
  }
}

TEST_F(RawTest, SynToClosedPortGetsResetAndBadChecksumIsIgnored) {
  std::vector<std::uint8_t> syn(20);
  netstack::wire::put16(syn.data(), 40000);
  netstack::wire::put16(syn.data() + 2, 81);
  netstack::wire::put32(syn.data() + 4, 1000);
  syn[12] = 5 << 4;
  syn[13] = netstack::wire::kSYN;
  netstack::wire::put16(syn.data() + 14, 65535);
  auto pkt = ipPacket(false, addr("10.0.0.2"), addr("10.0.0.1"), 6, syn, 16, true);
  auto bad = pkt;
  bad.back() ^= 1;  // corrupts the TCP checksum: no answer to this one
  ASSERT_TRUE(s_.dev->Write(bad));
  ASSERT_TRUE(s_.dev->Write(pkt));
  auto out = next();
  netstack::wire::IPPacket ip;
  ASSERT_TRUE(netstack::wire::parseIP(out, ip));
  netstack::wire::TCPSegment seg;
  ASSERT_TRUE(netstack::wire::parseTCP(ip, seg));
  EXPECT_EQ(seg.flags, netstack::wire::kRST | netstack::wire::kACK);
  EXPECT_EQ(seg.ack, 1001u);
  EXPECT_EQ(seg.dstPort, 40000);
  EXPECT_EQ(seg.srcPort, 81);
}

// A TCP segment from the peer 10.0.0.2 to 10.0.0.1, its payload bytes
// all 0x5a.
struct Seg {
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  std::size_t dataLen = 0;
  std::uint16_t srcPort = 40000, dstPort = 80;
  std::uint16_t mss = 0;  // options (on a SYN); 0 and -1 leave them out
  int windowScale = -1;
};

std::vector<std::uint8_t> tcpPacket(const Seg& s) {
  using namespace netstack::wire;
  std::vector<std::uint8_t> opts;
  if (s.mss) opts.insert(opts.end(), {2, 4, static_cast<std::uint8_t>(s.mss >> 8), static_cast<std::uint8_t>(s.mss)});
  if (s.windowScale >= 0) opts.insert(opts.end(), {1, 3, 3, static_cast<std::uint8_t>(s.windowScale)});
  std::vector<std::uint8_t> h(kTCPHeader + opts.size() + s.dataLen, 0x5a);
  put16(h.data(), s.srcPort);
  put16(h.data() + 2, s.dstPort);
  put32(h.data() + 4, s.seq);
  put32(h.data() + 8, s.ack);
  h[12] = static_cast<std::uint8_t>((kTCPHeader + opts.size()) / 4 << 4);
  h[13] = s.flags;
  put16(h.data() + 14, s.window);
  h[16] = h[17] = h[18] = h[19] = 0;
  std::copy(opts.begin(), opts.end(), h.begin() + kTCPHeader);
  return ipPacket(false, addr("10.0.0.2"), addr("10.0.0.1"), 6, h, 16, true);
}

// The same without options from port 40000 to port 80.
std::vector<std::uint8_t> tcpPacket(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                    std::uint16_t window = 65535, std::size_t dataLen = 0) {
  return tcpPacket(Seg{.seq = seq, .ack = ack, .flags = flags, .window = window, .dataLen = dataLen});
}

netstack::wire::TCPSegment parseSegment(const std::vector<std::uint8_t>& pkt) {
  netstack::wire::IPPacket ip;
  netstack::wire::TCPSegment seg;
  EXPECT_TRUE(netstack::wire::parseIP(pkt, ip) && netstack::wire::parseTCP(ip, seg));
  return seg;
}

TEST_F(RawTest, ResetMustHitTheExpectedSequenceNumber) {
  using namespace netstack::wire;
  auto l = s_.net->ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7000, 0, kSYN)));
  auto synAck = parseSegment(next());
  ASSERT_EQ(synAck.flags, kSYN | kACK);
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001, synAck.seq + 1, kACK)));
  auto c = (*l)->Accept();
  ASSERT_TRUE(c) << c.error().text;

  // Inside the window but not exact: answered with a challenge ACK only.
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001 + 500, 0, kRST)));
  auto challenge = parseSegment(next());
  EXPECT_EQ(challenge.flags, kACK);
  EXPECT_EQ(challenge.ack, 7001u);
  // Outside the window: dropped without an answer.
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001 - 100000, 0, kRST)));
  (*c)->SetDeadline(Context::Clock::now() + 50ms);
  std::uint8_t buf[4];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "i/o timeout") << "the connection must survive";

  // Exactly at the expected sequence number: the connection is reset.
  (*c)->SetDeadline({});
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001, 0, kRST)));
  r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection reset by peer");
}

// The peer's bare ACKs carry its highest sequence number sent; after it
// goes back to retransmit, its segments carry lower ones. Their window is
// still the current one and must be taken: the old, larger one applied
// from the new sndUna would overrun the peer's buffer.
TEST_F(RawTest, WindowComesWithEverySegmentThatAcksNewData) {
  using namespace netstack::wire;
  auto l = s_.net->ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7000, 0, kSYN)));
  auto synAck = parseSegment(next());
  ASSERT_EQ(synAck.flags, kSYN | kACK);
  const std::uint32_t iss = synAck.seq;
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001, iss + 1, kACK)));
  auto c = (*l)->Accept();
  ASSERT_TRUE(c) << c.error().text;

  // A bare ACK from further ahead opens a window of 100 bytes.
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001 + 1000, iss + 1, kACK, 100)));
  std::vector<std::uint8_t> data(5000, 1);
  auto writer = std::async(std::launch::async, [&] { return (*c)->Write(data); });
  auto first = parseSegment(next());
  EXPECT_EQ(first.seq, iss + 1);
  ASSERT_EQ(first.data.size(), 100u);

  // A retransmission from back at 7001 acknowledges those bytes and
  // closes the window: only an acknowledgement of its data may follow.
  ASSERT_TRUE(s_.dev->Write(tcpPacket(7001, iss + 101, kACK | kPSH, 0, 10)));
  auto after = parseSegment(next());
  EXPECT_TRUE(after.data.empty()) << after.data.size() << " bytes sent into a closed window";
  EXPECT_EQ(after.ack, 7011u);
  (*c)->SetDeadline(Context::Clock::now());
  (void)writer.get();
}

TEST_F(RawTest, HandshakeCarriesMssAndWindowScale) {
  auto l = s_.net->ListenTCP({addr("10.0.0.1"), 80});
  ASSERT_TRUE(l);
  std::vector<std::uint8_t> syn(28);
  netstack::wire::put16(syn.data(), 40000);
  netstack::wire::put16(syn.data() + 2, 80);
  netstack::wire::put32(syn.data() + 4, 5000);
  syn[12] = 7 << 4;
  syn[13] = netstack::wire::kSYN;
  netstack::wire::put16(syn.data() + 14, 65535);
  const std::uint8_t opts[] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
  std::memcpy(syn.data() + 20, opts, sizeof opts);
  ASSERT_TRUE(s_.dev->Write(ipPacket(false, addr("10.0.0.2"), addr("10.0.0.1"), 6, syn, 16, true)));
  auto out = next();
  netstack::wire::IPPacket ip;
  ASSERT_TRUE(netstack::wire::parseIP(out, ip));
  netstack::wire::TCPSegment seg;
  ASSERT_TRUE(netstack::wire::parseTCP(ip, seg));
  EXPECT_EQ(seg.flags, netstack::wire::kSYN | netstack::wire::kACK);
  EXPECT_EQ(seg.ack, 5001u);
  EXPECT_EQ(seg.mss, 1240);
  EXPECT_GT(seg.windowScale, 0);
  // A second handshake gets an unrelated initial sequence number.
  netstack::wire::put16(syn.data(), 40001);
  ASSERT_TRUE(s_.dev->Write(ipPacket(false, addr("10.0.0.2"), addr("10.0.0.1"), 6, syn, 16, true)));
  auto out2 = next();
  ASSERT_TRUE(netstack::wire::parseIP(out2, ip));
  netstack::wire::TCPSegment seg2;
  ASSERT_TRUE(netstack::wire::parseTCP(ip, seg2));
  EXPECT_GT(std::min(seg2.seq - seg.seq, seg.seq - seg2.seq), 100000u);
}

// ---- hostile peers ----
//
// One stack whose timers run on a clock that only the test moves, and a
// peer at 10.0.0.2 that writes crafted segments into it: time-outs of
// minutes are reached without waiting, and a retransmission seen while the
// clock stands still cannot have come from a timer.

class ManualClock final : public netstack::TimerClock {
 public:
  Context::Clock::time_point now() const override { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::nanoseconds d) { offset_.fetch_add(d.count()); }

 private:
  const Context::Clock::time_point start_ = Context::Clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// A segment the stack sent.
struct Got {
  bool ok = false;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint16_t window = 0;
  std::size_t len = 0;
  int windowScale = -1;
  std::uint16_t srcPort = 0, dstPort = 0;
};

Got toGot(const netstack::wire::TCPSegment& seg) {
  return Got{true, seg.flags, seg.seq, seg.ack, seg.window, seg.data.size(), seg.windowScale, seg.srcPort, seg.dstPort};
}

class HostilePeer;
struct HostileCase {
  const char* name;
  void (*play)(HostilePeer&);
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePeer : public RawTest, public ::testing::WithParamInterface<HostileCase> {
 public:
  netstack::Options options() override {
    netstack::Options o;
    o.clock = &clock;
    return o;
  }

  void send(const Seg& s) { EXPECT_TRUE(s_.dev->Write(tcpPacket(s))); }

  // The next TCP segment the stack sends (ok is false after 5 s).
  Got recv() {
    auto pkt = next();
    netstack::wire::IPPacket ip;
    netstack::wire::TCPSegment seg;
    if (pkt.empty() || !netstack::wire::parseIP(pkt, ip) || ip.proto != 6 || !netstack::wire::parseTCP(ip, seg))
      return {};
    return toGot(seg);
  }

  // Everything the stack sent up to now: an echo request goes in behind
  // it, and the stack answers in order.
  std::vector<Got> sync() {
    using namespace netstack::wire;
    std::vector<std::uint8_t> echo = {8, 0, 0, 0, 0xbe, 0xef, 0, 0};
    const std::uint16_t marker = ++marker_;
    put16(echo.data() + 6, marker);
    EXPECT_TRUE(s_.dev->Write(ipPacket(false, addr("10.0.0.2"), addr("10.0.0.1"), 1, echo, 2, false)));
    // One reader for the lot (threads are dear under Wine).
    auto f = std::async(std::launch::async, [this, marker] {
      std::vector<Got> seen;
      std::vector<std::uint8_t> buf(2048);
      for (;;) {
        auto n = s_.dev->Read(buf);
        if (!n) return seen;
        IPPacket ip;
        if (!parseIP(std::span<const std::uint8_t>(buf.data(), *n), ip)) continue;
        if (ip.proto == 1) {
          if (ip.payload.size() >= 8 && get16(ip.payload.data() + 6) == marker) return seen;
          continue;
        }
        TCPSegment seg;
        if (parseTCP(ip, seg)) seen.push_back(toGot(seg));
      }
    });
    if (f.wait_for(10s) != std::future_status::ready) {
      s_.dev->Close();
      ADD_FAILURE() << "the echo request went unanswered";
    }
    return f.get();
  }

  // A connection accepted on port 80 after a handshake from 40000: the
  // SYN carries syn's options, the ACK that ends it ackWindow.
  struct Opened {
    std::shared_ptr<netstack::Conn> conn;
    std::uint32_t iss = 0;    // the stack's
    std::uint32_t peer = 0;   // the peer's next sequence number
    int scale = -1;           // the stack's window scale
  };
  Opened open(Seg syn = {}, std::uint16_t ackWindow = 65535) {
    using namespace netstack::wire;
    if (!listener_) {
      auto l = s_.net->ListenTCP({addr("10.0.0.1"), 80});
      EXPECT_TRUE(l);
      if (l) listener_ = *l;
    }
    syn.seq = 7000;
    syn.flags = kSYN;
    send(syn);
    Got sa = recv();
    EXPECT_EQ(sa.flags, kSYN | kACK);
    send({.seq = 7001, .ack = sa.seq + 1, .flags = kACK, .window = ackWindow});
    auto c = accept();
    EXPECT_TRUE(c) << "the handshake did not complete";
    return {c, sa.seq, 7001, sa.windowScale};
  }

  std::shared_ptr<netstack::Conn> accept() {
    if (!listener_) return nullptr;
    auto timed = Context::WithTimeout(Context::Background(), 5s);
    auto c = listener_->Accept(timed.ctx);
    return c ? *c : nullptr;
  }

  // A dial to 10.0.0.2:443, and its SYN.
  std::future<base::Result<std::shared_ptr<netstack::Conn>>> dial(Got& syn) {
    auto f = std::async(std::launch::async, [this] {
      auto timed = Context::WithTimeout(Context::Background(), 5s);
      return s_.net->DialTCP(timed.ctx, {addr("10.0.0.2"), 443});
    });
    syn = recv();
    EXPECT_EQ(syn.flags, netstack::wire::kSYN);
    return f;
  }

  // Moves the clock by a step at a time; at each step the stack must
  // probe the closed window (answered with a closed window again when
  // answer is set) or reset. Returns the steps before the reset, or -1.
  int probe(const Opened& o, bool answer, int steps) {
    using namespace netstack::wire;
    for (int i = 0; i < steps; ++i) {
      clock.advance(6s);
      Got g = recv();
      if (!g.ok) return -1;
      if (g.flags & kRST) return i;
      EXPECT_EQ(g.flags, kACK);
      EXPECT_EQ(g.len, 0u);
      EXPECT_EQ(g.seq, o.iss) << "a probe carries the sequence number before the first unacknowledged byte";
      if (answer) send({.seq = o.peer, .ack = o.iss + 1, .flags = kACK, .window = 0});
    }
    return -1;
  }

  ManualClock clock;

 private:
  std::shared_ptr<netstack::Listener> listener_;
  std::uint16_t marker_ = 0;
};

const std::vector<std::uint8_t> kKilobyte(1000, 'k');

// The peer shuts its window for good and answers nothing: the probes give
// up and the connection ends, whether or not its owner closed it.
void silentZeroWindow(HostilePeer& p, bool closeFirst) {
  auto o = p.open({}, 0);
  ASSERT_TRUE(o.conn);
  ASSERT_TRUE(o.conn->Write(kKilobyte));
  if (closeFirst) {
    ASSERT_TRUE(o.conn->Close());
  }
  int steps = p.probe(o, false, 40);
  EXPECT_GE(steps, 3) << "gave up too early";
  EXPECT_NE(steps, -1) << "the probes never gave up";
  if (!closeFirst) {
    o.conn->SetDeadline(Context::Clock::now() - 1s);  // never blocks: the error is there already
    std::uint8_t b[4];
    auto r = o.conn->Read(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "connection timed out");
  }
}

// A peer that answers every probe with a shut window keeps the connection
// while its owner holds it (RFC 1122), but not after Close.
void answeringZeroWindow(HostilePeer& p) {
  auto o = p.open({}, 0);
  ASSERT_TRUE(o.conn);
  ASSERT_TRUE(o.conn->Write(kKilobyte));
  EXPECT_EQ(p.probe(o, true, 30), -1) << "an answering peer was dropped";
  ASSERT_TRUE(o.conn->Close());
  int steps = p.probe(o, true, 40);
  EXPECT_NE(steps, -1) << "a closed connection stayed forever";
  EXPECT_LE(steps, 11) << "the closing deadline is a minute";
}

// Data ahead of the window that the stack advertised is refused even when
// the buffer has room, and data at the far edge of a large window costs
// its own size, not the buffer's.
void farEdgeSegment(HostilePeer& p) {
  using namespace netstack::wire;
  auto o = p.open({.windowScale = 7});
  ASSERT_TRUE(o.conn);
  ASSERT_GT(o.scale, 0);
  // The SYN-ACK advertised 65535 bytes: 41 bytes at 66000 are refused.
  constexpr std::uint32_t kGap = 66000;
  p.send({.seq = o.peer + kGap, .ack = o.iss + 1, .flags = kACK, .dataLen = 41});
  for (std::uint32_t off = 0; off < kGap; off += 1000)
    p.send({.seq = o.peer + off, .ack = o.iss + 1, .flags = kACK, .dataLen = std::min<std::uint32_t>(1000, kGap - off)});
  std::vector<std::uint8_t> got(kGap);
  o.conn->SetDeadline(Context::Clock::now() + 10s);  // bounds a failure only: the data is there
  ASSERT_TRUE(readFull(*o.conn, got));
  o.conn->SetDeadline(Context::Clock::now() - 1s);
  std::uint8_t more[64];
  auto r = o.conn->Read(more);
  EXPECT_FALSE(r) << "data from outside the window was delivered: " << (r ? *r : 0) << " bytes";
  o.conn->SetDeadline({});

  // The largest window the stack has advertised since.
  std::uint32_t edge = 0;
  for (const Got& g : p.sync()) {
    std::uint32_t e = g.ack + (static_cast<std::uint32_t>(g.window) << o.scale);
    if ((g.flags & kACK) && static_cast<std::int32_t>(e - edge) > 0) edge = e;
  }
  ASSERT_GT(edge - (o.peer + kGap), 1u << 20) << "the window never opened wide";
  CountAllocations count;
  p.send({.seq = edge - 41, .ack = o.iss + 1, .flags = kACK, .dataLen = 41});
  EXPECT_LT(count.bytes(), 16u << 10) << "41 bytes at the edge of the window";
}

// A flood of SYNs from ports that never answer: a real client still gets
// in, and the oldest half-open connection is the one that made room.
void synFlood(HostilePeer& p) {
  using namespace netstack::wire;
  auto o = p.open();  // opens the listener
  ASSERT_TRUE(o.conn);
  constexpr std::uint16_t kFirst = 20000, kCount = 300;
  for (std::uint16_t i = 0; i < kCount; ++i)
    p.send({.seq = 1000u * i, .flags = kSYN, .srcPort = static_cast<std::uint16_t>(kFirst + i)});
  std::map<std::uint16_t, std::uint32_t> iss;
  for (const Got& g : p.sync()) {
    if (g.flags == (kSYN | kACK)) iss[g.dstPort] = g.seq;
  }
  EXPECT_EQ(iss.size(), kCount) << "every SYN is answered";

  p.send({.seq = 500, .flags = kSYN, .srcPort = 40001});
  std::uint32_t real = 0;
  for (const Got& g : p.sync()) {
    if (g.dstPort == 40001 && g.flags == (kSYN | kACK)) real = g.seq;
  }
  ASSERT_NE(real, 0u) << "the flood shut the listener";
  p.send({.seq = 501, .ack = real + 1, .flags = kACK, .srcPort = 40001});
  EXPECT_TRUE(p.accept()) << "the real client is not accepted";

  p.send({.seq = 1, .ack = iss[kFirst] + 1, .flags = kACK, .srcPort = kFirst});
  bool reset = false;
  for (const Got& g : p.sync()) reset |= g.dstPort == kFirst && (g.flags & kRST);
  EXPECT_TRUE(reset) << "the oldest half-open connection is still there";
  const std::uint16_t last = kFirst + kCount - 1;
  p.send({.seq = 1000u * (kCount - 1) + 1, .ack = iss[last] + 1, .flags = kACK, .srcPort = last});
  EXPECT_TRUE(p.accept()) << "the newest half-open connection was dropped";
}

// The window of a SYN-ACK is taken as it stands: scaling starts after it.
void synAckWindowUnscaled(HostilePeer& p) {
  using namespace netstack::wire;
  Got syn;
  auto dial = p.dial(syn);
  EXPECT_GE(syn.windowScale, 0);
  p.send({.seq = 9000, .ack = syn.seq + 1, .flags = kSYN | kACK, .window = 100, .srcPort = 443, .dstPort = syn.srcPort,
          .mss = 1000, .windowScale = 7});
  EXPECT_EQ(p.recv().flags, kACK);
  auto c = dial.get();
  ASSERT_TRUE(c) << c.error().text;
  ASSERT_TRUE((*c)->Write(kKilobyte));
  Got data = p.recv();
  EXPECT_EQ(data.len, 100u) << "sent past a window of 100 bytes";
}

// Both ends dial at once: SYN meets SYN, and the SYN-ACKs finish it.
void simultaneousOpen(HostilePeer& p) {
  using namespace netstack::wire;
  Got syn;
  auto dial = p.dial(syn);
  p.send({.seq = 9000, .flags = kSYN, .srcPort = 443, .dstPort = syn.srcPort, .mss = 1200});
  Got sa = p.recv();
  EXPECT_EQ(sa.flags, kSYN | kACK);
  EXPECT_EQ(sa.seq, syn.seq);
  EXPECT_EQ(sa.ack, 9001u);
  p.send({.seq = 9000, .ack = syn.seq + 1, .flags = kSYN | kACK, .srcPort = 443, .dstPort = syn.srcPort, .mss = 1200});
  Got ack = p.recv();
  EXPECT_EQ(ack.flags, kACK);
  EXPECT_EQ(ack.seq, syn.seq + 1);
  EXPECT_EQ(ack.ack, 9001u);
  auto c = dial.get();
  ASSERT_TRUE(c) << c.error().text;
  p.send({.seq = 9001, .ack = syn.seq + 1, .flags = kACK | kPSH, .dataLen = 5, .srcPort = 443, .dstPort = syn.srcPort});
  std::vector<std::uint8_t> got(5);
  (*c)->SetDeadline(Context::Clock::now() + 10s);  // bounds a failure only: the data is there
  ASSERT_TRUE(readFull(**c, got));
  EXPECT_EQ(got, std::vector<std::uint8_t>(5, 0x5a));
}

// Data that acknowledges something from long before anything in flight
// (RFC 5961) is dropped with an ACK; the right ACK gets it in.
void ancientAck(HostilePeer& p) {
  using namespace netstack::wire;
  auto o = p.open();
  ASSERT_TRUE(o.conn);
  p.send({.seq = o.peer, .ack = o.iss + 1 - 0x70000000u, .flags = kACK | kPSH, .dataLen = 5});
  Got challenge = p.recv();
  EXPECT_EQ(challenge.flags, kACK);
  EXPECT_EQ(challenge.ack, o.peer) << "the data was taken";
  o.conn->SetDeadline(Context::Clock::now() - 1s);
  std::uint8_t b[8];
  auto r = o.conn->Read(b);
  EXPECT_FALSE(r) << "delivered " << (r ? *r : 0) << " bytes";
  o.conn->SetDeadline(Context::Clock::now() + 10s);  // bounds a failure only
  p.send({.seq = o.peer, .ack = o.iss + 1, .flags = kACK | kPSH, .dataLen = 5});
  r = o.conn->Read(b);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 5u);
}

// Three duplicate ACKs for the first segment ever sent start a fast
// retransmit (RFC 6582: recover starts at ISS). The clock stands still,
// so the retransmission cannot come from the timer.
void firstFlightLoss(HostilePeer& p) {
  using namespace netstack::wire;
  auto o = p.open({.mss = 1000});
  ASSERT_TRUE(o.conn);
  std::vector<std::uint8_t> data(5000, 'd');
  ASSERT_TRUE(o.conn->Write(data));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.recv().len, 1000u);
  for (int i = 0; i < 3; ++i) p.send({.seq = o.peer, .ack = o.iss + 1, .flags = kACK});
  Got again = p.recv();
  EXPECT_EQ(again.seq, o.iss + 1);
  EXPECT_EQ(again.len, 1000u);
}

TEST_P(HostilePeer, StackHoldsUp) { GetParam().play(*this); }

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer,
    ::testing::Values(HostileCase{"ZeroWindowThenSilence", [](HostilePeer& p) { silentZeroWindow(p, false); }},
                      HostileCase{"ZeroWindowThenSilenceAfterClose", [](HostilePeer& p) { silentZeroWindow(p, true); }},
                      HostileCase{"ZeroWindowAnsweredForever", answeringZeroWindow},
                      HostileCase{"SegmentsAtTheWindowEdge", farEdgeSegment},
                      HostileCase{"SynFlood", synFlood},
                      HostileCase{"ScaledWindowInSynAck", synAckWindowUnscaled},
                      HostileCase{"SimultaneousOpen", simultaneousOpen},
                      HostileCase{"AncientAck", ancientAck},
                      HostileCase{"LossInTheFirstFlight", firstFlightLoss}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
