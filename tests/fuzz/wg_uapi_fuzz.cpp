// Feeds configuration protocol requests to a device (in memory: no TUN, no
// sockets). The first byte chooses whether the device is up; the rest is
// one or more requests ("get=1", "set=1" and their lines) separated by an
// empty line, served in turn.
//
// Every answer must end in an errno line; a refused set must leave the
// device as it was; and the get answer must be text that a set accepts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzzutil.h"
#include "wireguard/device.h"
#include "crypto/init.h"
#include "support/wireguard_net.h"
#include "wireguard/uapi.h"

namespace {

using namespace wireguard;
using fuzzutil::check;

constexpr std::size_t kMaxRequests = 8;

// The lines of a get answer that a set takes; the rest are counters.
std::string settable(std::string_view get) {
  std::string out;
  std::size_t pos = 0;
  while (pos < get.size()) {
    std::size_t end = get.find('\n', pos);
    if (end == std::string_view::npos) end = get.size();
    std::string_view line = get.substr(pos, end - pos);
    pos = end + 1;
    const std::string_view key = line.substr(0, line.find('='));
    if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec" || key == "tx_bytes" ||
        key == "rx_bytes") {
      continue;
    }
    out.append(line).push_back('\n');
  }
  return out;
}

void writeSeeds() {
  if (!fuzzutil::seedDir()) return;
  auto key = [](std::uint8_t label) { return fuzzutil::hex(fuzzutil::fixedBytes(label)); };
  const std::string full = "set=1\nprivate_key=" + key(1) + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n" +
                           "public_key=" + key(2) + "\npreshared_key=" + key(3) +
                           "\nendpoint=10.200.0.2:51820\npersistent_keepalive_interval=25\n"
                           "replace_allowed_ips=true\nallowed_ip=10.9.0.0/16\nallowed_ip=fd00:9::/32\n"
                           "protocol_version=1\n" +
                           "public_key=" + key(4) + "\nendpoint=[fd00::2%3]:1\nallowed_ip=0.0.0.0/0\n\nget=1\n";
  fuzzutil::writeSeed("set_get_down", "\x00" + full);
  fuzzutil::writeSeed("set_get_up", "\x01" + full);
  fuzzutil::writeSeed("remove_update_only",
                      "\x01set=1\npublic_key=" + key(2) + "\nallowed_ip=10.1.0.0/24\n\nset=1\npublic_key=" + key(2) +
                          "\nremove=true\npublic_key=" + key(4) + "\nupdate_only=true\nendpoint=10.0.0.1:2\n\nget=1\n");
  fuzzutil::writeSeed("refused", std::string("\x00set=1\nlisten_port=70000\n\nset=1\nprivate_key=") +
                                     std::string(64, '0') + "\npublic_key=zz\n\nget=1\n");
}

// The in-memory bind, with the leak check's roots kept for the receive
// threads that a new listening port starts (see keepThreadStackAsRoot).
class RootedBind final : public Bind {
 public:
  explicit RootedBind(std::unique_ptr<Bind> inner) : inner_(std::move(inner)) {}
  base::Result<std::uint16_t> Open(std::uint16_t port) override {
    auto r = inner_->Open(port);
    if (r) opens_.fetch_add(1);
    return r;
  }
  std::size_t Receivers() const override { return inner_->Receivers(); }
  base::Result<std::size_t> Receive(std::size_t which, std::span<std::uint8_t> buf, base::AddrPort& from) override {
    entered();
    return inner_->Receive(which, buf, from);
  }
  base::Result<std::size_t> ReceiveBatch(std::size_t which, std::span<const std::span<std::uint8_t>> bufs,
                                         std::span<Received> out) override {
    entered();
    return inner_->ReceiveBatch(which, bufs, out);
  }
  // Waits until a receive thread has come in since the last Open: the
  // stack of a thread started within an input must be a root before the
  // input ends and the leak check may run.
  void awaitReceiver() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (entered_.load() != opens_.load()) {
      check(std::chrono::steady_clock::now() < deadline, "a receive thread starts after a new port");
      std::this_thread::yield();
    }
  }
  base::Result<void> Send(std::span<const std::uint8_t> data, const base::AddrPort& to) override {
    return inner_->Send(data, to);
  }
  base::Result<void> SendBatch(std::span<const std::span<const std::uint8_t>> datagrams,
                               const base::AddrPort& to) override {
    return inner_->SendBatch(datagrams, to);
  }
  void Close() override { inner_->Close(); }

 private:
  void entered() {
    fuzzutil::keepThreadStackAsRoot();
    entered_.store(opens_.load());
  }
  std::unique_ptr<Bind> inner_;
  std::atomic<std::uint64_t> opens_{0};
  std::atomic<std::uint64_t> entered_{0};
};

// A device that stays down and one that stays up, each for the whole run
// and brought back to its first state after each input (no key, no peers,
// the first port): making or starting a device per input would spend
// most of the time starting and stopping its threads.
struct Rig {
  explicit Rig(bool up) {
    bind->net = std::make_shared<wgtest::MemNet>();
    bind->addr = base::IPAddr::v4(10, 200, 0, 1);
    DeviceOptions opts;
    opts.clock = &clock;
    opts.timerTick = std::chrono::hours(1);  // the timers play no part here
    auto b = std::make_unique<RootedBind>(std::make_unique<wgtest::MemBind>(bind));
    rooted = b.get();
    auto d = Device::Create(std::make_unique<wgtest::MemTun>(tun), std::move(b), Logger(), opts);
    check(d.has_value(), "device");
    dev = std::move(*d);
    if (up) {
      check(dev->Up().has_value(), "up");
      port = std::to_string(dev->ListenPort().value());
    }
    check(dev->Set("listen_port=" + port + "\n").has_value(), "first port");
    first = std::string(dev->IpcGet().view());
  }
  void reset() {
    // The port only when it moved: moving it restarts the receivers.
    std::string text = "private_key=" + std::string(64, '0') + "\nreplace_peers=true\n";
    if (dev->ListenPort().value() != std::stoi(port)) text += "listen_port=" + port + "\n";
    check(dev->Set(text).has_value(), "reset");
    check(std::string(dev->IpcGet().view()) == first, "a reset device is as it was");
  }
  wgtest::ManualClock clock;
  std::shared_ptr<wgtest::TunSide> tun = std::make_shared<wgtest::TunSide>();
  std::shared_ptr<wgtest::BindSide> bind = std::make_shared<wgtest::BindSide>();
  RootedBind* rooted = nullptr;
  std::unique_ptr<Device> dev;
  std::string port = "0";
  std::string first;
};

Rig& rig(bool up) {
  static Rig* down = new Rig(false);
  static Rig* running = new Rig(true);
  return up ? *running : *down;
}

}  // namespace

// Its device starts threads within an input (see keepThreadStackAsRoot).
FUZZ_LOCALS_ON_REAL_STACK()

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(crypto::init(), "libgcrypt initialisation");
  (void)rig(false);
  writeSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool up = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  Rig& r = rig(up);
  Device& dev = *r.dev;

  for (std::size_t i = 0; i < kMaxRequests && !rest.empty(); ++i) {
    std::size_t end = rest.find("\n\n");
    std::string_view request = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);

    const std::string before(dev.IpcGet().view());
    auto answer = serveRequest(dev, request);
    const std::string_view a = answer.view();
    check(a.ends_with("\n\n"), "an answer ends with an empty line");
    const std::size_t errnoAt = a.rfind("errno=");
    check(errnoAt != std::string_view::npos, "an answer carries errno");
    const std::string_view code = a.substr(errnoAt + 6, a.size() - errnoAt - 8);
    if (code != "0") {
      check(code.starts_with("-") && code.size() > 1, "a failure's errno is negated");
      check(std::string(dev.IpcGet().view()) == before, "a refused request changes nothing");
    }
  }

  // What get reports is configuration that set takes back.
  const std::string text = settable(dev.IpcGet().view());
  auto parsed = parseSet(text);
  if (!parsed) {
    std::fprintf(stderr, "get answer refused by set: %s\n%s", parsed.error().text.c_str(), text.c_str());
    std::abort();
  }
  r.reset();
  if (dev.IsUp()) r.rooted->awaitReceiver();
  return 0;
}
