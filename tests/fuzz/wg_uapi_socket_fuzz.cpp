// Feeds a byte stream to the configuration socket's connection server, as
// a client of irvo-wg's socket would send it: the first byte chooses how
// the stream is cut into writes, the rest is the stream. A device in
// memory (down, no TUN, no sockets) answers.
//
// The answers must be exactly one per complete request that fits the
// request limit, in order, each ending in an errno line; the connection
// must end once the stream does.
#include <sys/socket.h>
#include <unistd.h>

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
#include "wireguard/uapi_socket.h"

namespace {

using namespace wireguard;
using fuzzutil::check;

constexpr std::size_t kMaxRequest = 2048;

void writeSeeds() {
  if (!fuzzutil::seedDir()) return;
  const std::string key = fuzzutil::hex(fuzzutil::fixedBytes(1));
  const std::string peer = fuzzutil::hex(fuzzutil::fixedBytes(2));
  fuzzutil::writeSeed("get_whole", std::string("\x00", 1) + "get=1\n\n");
  fuzzutil::writeSeed("set_then_get_bytewise", std::string("\x01", 1) + "set=1\nprivate_key=" + key +
                                                    "\npublic_key=" + peer + "\nallowed_ip=10.0.0.0/8\n\nget=1\n\n");
  fuzzutil::writeSeed("partial_key", std::string("\x07", 1) + "set=1\nprivate_key=" + key.substr(0, 20));
  fuzzutil::writeSeed("too_long", std::string("\x0f", 1) + "get=1\n" + std::string(3000, 'x') + "\n\nget=1\n\n");
}

struct Rig {
  Rig() {
    bind->net = std::make_shared<wgtest::MemNet>();
    bind->addr = base::IPAddr::v4(10, 200, 0, 1);
    DeviceOptions opts;
    opts.clock = &clock;
    opts.timerTick = std::chrono::hours(1);
    auto d = Device::Create(std::make_unique<wgtest::MemTun>(tun), std::make_unique<wgtest::MemBind>(bind), Logger(),
                            opts);
    check(d.has_value(), "device");
    dev = std::move(*d);
  }
  void reset() {
    check(dev->Set("private_key=" + std::string(64, '0') + "\nlisten_port=0\nreplace_peers=true\n").has_value(),
          "reset");
  }
  wgtest::ManualClock clock;
  std::shared_ptr<wgtest::TunSide> tun = std::make_shared<wgtest::TunSide>();
  std::shared_ptr<wgtest::BindSide> bind = std::make_shared<wgtest::BindSide>();
  std::unique_ptr<Device> dev;
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

// How many requests the server must answer: those complete and within the
// limit, up to the first one that is not.
std::size_t expectedAnswers(std::string_view stream) {
  std::size_t n = 0;
  for (;;) {
    const std::size_t end = stream.find("\n\n");
    if (end == std::string_view::npos || end + 2 > kMaxRequest) return n;
    ++n;
    stream.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(crypto::init(), "libgcrypt initialisation");
  (void)rig();
  writeSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = std::size_t(data[0] & 15) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Rig& r = rig();
  int sv[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::string_view part = stream.substr(at, chunk);
      if (::send(sv[0], part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) break;
    }
    ::shutdown(sv[0], SHUT_WR);
  });
  std::string answers;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(sv[0], buf, sizeof buf, 0);
      if (n <= 0) break;
      answers.append(buf, static_cast<std::size_t>(n));
    }
  });
  UapiSocketOptions opts;
  opts.maxRequest = kMaxRequest;
  opts.requestDeadline = std::chrono::seconds(30);  // never reached by a stream that ends
  serveUapiConnection(sv[1], *r.dev, opts);
  ::shutdown(sv[1], SHUT_RDWR);
  writer.join();
  reader.join();
  ::close(sv[0]);
  ::close(sv[1]);

  std::size_t count = 0;
  std::string_view rest = answers;
  while (!rest.empty()) {
    const std::size_t at = rest.find("errno=");
    check(at != std::string_view::npos, "every answer ends in an errno line");
    const std::size_t end = rest.find("\n\n", at);
    check(end != std::string_view::npos, "an errno line ends the answer with an empty line");
    ++count;
    rest.remove_prefix(end + 2);
  }
  check(count == expectedAnswers(stream), "one answer per complete request within the limit");
  r.reset();
  return 0;
}
