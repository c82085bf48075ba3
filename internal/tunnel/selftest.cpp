#include "tunnel/selftest.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "netstack/netstack.h"
#include "tunnel/engine.h"

namespace tunnel {

namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

constexpr std::string_view kPayload = "irvo-tunnel-ok";

base::IPAddr addr(const char* text) { return base::IPAddr::parse(text).value(); }

// Closes an engine on every way out.
struct EngineCloser {
  Engine* e = nullptr;
  ~EngineCloser() { Close(e); }
};

// Closes a listener on every way out, which ends its accepting task.
struct ListenerCloser {
  std::shared_ptr<netstack::Listener> l;
  ~ListenerCloser() { l->Close(); }
};

// The background tasks of one run: the acceptor and one echo per
// connection. They end by themselves once the listener or the engines are
// closed; they are joined last so nothing outlives the run.
class Tasks {
 public:
  ~Tasks() {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
    // Echo tasks started by the acceptor while we were joining.
    std::lock_guard lk(mu_);
    for (auto& t : threads_) t.join();
  }
  template <class Fn>
  void spawn(Fn&& fn) {
    std::lock_guard lk(mu_);
    threads_.emplace_back(std::forward<Fn>(fn));
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

void echo(std::shared_ptr<netstack::Conn> c) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = c->Read(buf);
    if (!n || *n == 0) break;
    if (!c->Write(std::span<const std::uint8_t>(buf.data(), *n))) break;
  }
  (void)c->Close();
}

base::Result<std::shared_ptr<netstack::Conn>> dial(const base::Context& parent, netstack::Net& net,
                                                   const base::AddrPort& to, Clock::duration timeout) {
  auto [ctx, cancel] = base::Context::WithTimeout(parent, timeout);
  auto c = net.DialTCP(ctx, to);
  cancel();
  return c;
}

// Reads exactly buf.size() bytes.
base::Result<void> readFull(netstack::Conn& c, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = c.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return base::fail(got == 0 ? "EOF" : "unexpected EOF");
    got += *n;
  }
  return {};
}

wgconfig::Peer peer(const base::SharedBytes& key, std::string endpoint, std::vector<std::string> allowed,
                    int keepalive) {
  wgconfig::Peer p;
  p.PublicKey = key;
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs = std::move(allowed);
  p.Keepalive = keepalive;
  return p;
}

}  // namespace

base::Result<void> SelfTest(const base::Context& ctx) {
  auto a = NewKey();
  if (!a) return std::unexpected(a.error());
  auto b = NewKey();
  if (!b) return std::unexpected(b.error());
  auto port = freeUDP();
  if (!port) return std::unexpected(port.error());
  const std::string endpoint = "127.0.0.1:" + std::to_string(*port);

  Tasks tasks;  // joined after everything below is closed

  auto engineA = StartNetstack(addr("10.64.0.1"), {}, 1280, *port, a->privateKey,
                               {peer(b->publicKey, "", {"10.64.0.2/32"}, 0)});
  if (!engineA) return std::unexpected(engineA.error());
  EngineCloser closeA{engineA->get()};

  auto engineB = StartNetstack(addr("10.64.0.2"), {}, 1280, 0, b->privateKey,
                               {peer(a->publicKey, endpoint, {"0.0.0.0/0", "::/0"}, 25)});
  if (!engineB) return std::unexpected(engineB.error());
  EngineCloser closeB{engineB->get()};

  const base::AddrPort echoAddr{addr("10.64.0.1"), 4242};
  auto listener = (*engineA)->Net()->ListenTCP(echoAddr);
  if (!listener) return std::unexpected(listener.error());
  const ListenerCloser closeListener{*listener};

  tasks.spawn([l = *listener, &tasks] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      tasks.spawn([c = *c] { echo(c); });
    }
  });

  netstack::Net& netB = *(*engineB)->Net();
  const auto deadline = Clock::now() + 8s;
  std::optional<base::Error> last;
  while (Clock::now() < deadline) {
    // A caller that gave up gets its answer now, not after the deadline.
    if (auto e = ctx.err()) return std::unexpected(*e);
    auto conn = dial(ctx, netB, echoAddr, 2s);
    if (!conn) {
      last = conn.error();
      if (ctx.waitFor(200ms)) return std::unexpected(*ctx.err());
      continue;
    }
    auto& c = **conn;
    c.SetDeadline(Clock::now() + 2s);
    auto payload = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPayload.data()),
                                                 kPayload.size());
    if (auto w = c.Write(payload); !w) {
      last = w.error();
      (void)c.Close();
      continue;
    }
    std::array<std::uint8_t, kPayload.size()> got{};
    if (auto r = readFull(c, got); !r) {
      last = r.error();
      (void)c.Close();
      continue;
    }
    (void)c.Close();
    if (std::memcmp(got.data(), kPayload.data(), kPayload.size()) != 0) {
      return base::fail("tunnel payload mismatch");
    }
    if (auto d = (*engineB)->Down(); !d) return d;
    auto after = dial(ctx, netB, echoAddr, 1s);
    if (!after) return {};
    (void)(*after)->Close();
    return base::fail("dial succeeded after the tunnel was taken down");
  }
  if (last) return std::unexpected(*last);
  return base::fail("tunnel did not carry a payload");
}

base::Result<void> WrongKeyFails(const base::Context& ctx) { return wrongKeyCheck(ctx, true); }

base::Result<void> wrongKeyCheck(const base::Context& ctx, bool keyWrong) {
  auto first = NewKey();
  if (!first) return std::unexpected(first.error());
  auto second = NewKey();
  if (!second) return std::unexpected(second.error());
  std::vector<std::uint8_t> configured(first->publicKey.data(),
                                       first->publicKey.data() + first->publicKey.size());
  if (keyWrong) configured[0] = static_cast<std::uint8_t>(~configured[0]);
  auto port = freeUDP();
  if (!port) return std::unexpected(port.error());

  Tasks tasks;  // joined after everything below is closed

  // A live peer holds the first key pair, knows the second one and
  // listens on the dial's target, so that only the configured key can
  // make the dial fail: with the right key it connects.
  auto live = StartNetstack(addr("10.64.0.1"), {}, 1280, *port, first->privateKey,
                            {peer(second->publicKey, "", {"10.64.0.2/32"}, 0)});
  if (!live) return std::unexpected(live.error());
  EngineCloser closeLive{live->get()};

  const base::AddrPort target{addr("10.64.0.1"), 9};
  auto listener = (*live)->Net()->ListenTCP(target);
  if (!listener) return std::unexpected(listener.error());
  const ListenerCloser closeListener{*listener};
  tasks.spawn([l = *listener] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      (void)(*c)->Close();
    }
  });

  auto engine = StartNetstack(addr("10.64.0.2"), {}, 1280, 0, second->privateKey,
                              {peer(base::SharedBytes(configured), "127.0.0.1:" + std::to_string(*port),
                                    {"0.0.0.0/0", "::/0"}, 0)});
  if (!engine) return std::unexpected(engine.error());
  EngineCloser closer{engine->get()};

  auto conn = dial(ctx, *(*engine)->Net(), target, 1500ms);
  if (conn) {
    (void)(*conn)->Close();
    return base::fail("wrong key still connected");
  }
  // A dial cut short by the caller proves nothing about the key.
  if (auto e = ctx.err()) return std::unexpected(*e);
  return {};
}

std::string Describe(const base::Context& ctx) {
  if (auto r = SelfTest(ctx); !r) return "userspace tunnel failed: " + r.error().text;
  if (auto r = WrongKeyFails(ctx); !r) return "userspace tunnel fail-closed check failed: " + r.error().text;
  return std::string("userspace ") + kImplementationLabel + " carried irvo-tunnel-ok and blocked a dial after Down";
}

}  // namespace tunnel
