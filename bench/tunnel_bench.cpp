// Bulk TCP through our WireGuard between two user-space engines in this
// process, joined over loopback UDP (the self-test's arrangement): engine
// B dials engine A and sends; A reads and discards. Reports MB/s and the
// process's CPU per byte (both engines, both stacks, all their threads).
//
// Usage: bench_tunnel [MIB] [SECONDS] [MTU]   (default 256 MiB, 20 s, 1420)
// Stops at whichever limit comes first.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "netstack/netstack.h"
#include "drain.h"
#include "rusage.h"
#include "tunnel/engine.h"
#include "tunnel/selftest.h"
#include "crypto/init.h"

namespace {

using namespace std::chrono_literals;

base::IPAddr addr(const char* text) { return base::IPAddr::parse(text).value(); }

wgconfig::Peer peer(const base::SharedBytes& key, std::string endpoint, std::vector<std::string> allowed) {
  wgconfig::Peer p;
  p.PublicKey = key;
  p.Endpoint = std::move(endpoint);
  p.AllowedIPs = std::move(allowed);
  return p;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_tunnel: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int mtu = argc > 3 ? std::atoi(argv[3]) : 1420;
  if (mib == 0 || seconds <= 0 || mtu < 1280) return fail("usage: bench_tunnel [MIB] [SECONDS] [MTU>=1280]");
  if (!crypto::init()) return fail("libgcrypt initialisation failed");

  auto a = tunnel::NewKey();
  auto b = tunnel::NewKey();
  auto port = tunnel::freeUDP();
  if (!a || !b || !port) return fail("keys or port");
  auto engineA = tunnel::StartNetstack(addr("10.64.0.1"), {}, mtu, *port, a->privateKey,
                                       {peer(b->publicKey, "", {"10.64.0.2/32"})});
  if (!engineA) return fail(engineA.error().text);
  auto engineB = tunnel::StartNetstack(addr("10.64.0.2"), {}, mtu, 0, b->privateKey,
                                       {peer(a->publicKey, "127.0.0.1:" + std::to_string(*port), {"10.64.0.0/24"})});
  if (!engineB) return fail(engineB.error().text);

  const base::AddrPort sink{addr("10.64.0.1"), 5001};
  auto listener = (*engineA)->Net()->ListenTCP(sink);
  if (!listener) return fail(listener.error().text);
  std::atomic<std::uint64_t> received{0};
  std::thread reader = bench::drain(*listener, received, seconds);

  // The first dial also waits for the handshake.
  std::shared_ptr<netstack::Conn> conn;
  for (int i = 0; i < 20 && !conn; ++i) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 1s);
    auto c = (*engineB)->Net()->DialTCP(ctx, sink);
    cancel();
    if (c) conn = *c;
  }
  if (!conn) {
    (*listener)->Close();
    reader.join();
    return fail("no connection through the tunnel");
  }

  const std::uint64_t total = mib << 20;
  std::vector<std::uint8_t> chunk(256 * 1024, 0xa5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  conn->SetDeadline(base::Context::Clock::now() + std::chrono::seconds(seconds + 10));
  bench::Meter meter;
  std::uint64_t sent = 0;
  while (sent < total && std::chrono::steady_clock::now() < deadline) {
    auto w = conn->Write(chunk);
    if (!w) return fail("write: " + w.error().text);
    sent += *w;
  }
  (void)conn->CloseWrite();
  // Wait (bounded) until the receiver has everything.
  const auto drain = std::chrono::steady_clock::now() + 20s;
  while (received.load() < sent && std::chrono::steady_clock::now() < drain) std::this_thread::sleep_for(1ms);
  meter.report("netstack-wg-netstack TCP", received.load());
  (void)conn->Close();
  (*listener)->Close();
  reader.join();
  tunnel::Close(engineB->get());
  tunnel::Close(engineA->get());
  return received.load() == sent ? 0 : fail("received " + std::to_string(received.load()) + " of " + std::to_string(sent));
}
