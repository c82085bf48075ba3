// Sends raw bytes as one connection's worth of requests to the local API
// server over loopback: the HTTP parser, the target and header handling,
// keep-alive and pipelining, the routes, the token check and the mode
// body decoding. "$TOKEN" in the input stands for the server's token, so
// requests can get past the check. The server runs for the whole fuzzing
// run; each input is one connection, whose sending side is shut once the
// bytes are written, and the answers are read until the server closes it.
//
// Every answer must begin with an HTTP/1.1 status line, and the server
// must close the connection once the input is used up. Over a long run the
// server's cost must stay flat: every few thousand inputs the process's
// threads, open descriptors and heap in use are compared with what they
// were once the server had warmed up.
#include <arpa/inet.h>
#include <dirent.h>
#include <sanitizer/allocator_interface.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/controller.h"
#include "fuzzutil.h"
#include "localapi/api.h"
#include "crypto/init.h"

namespace {

using fuzzutil::check;

// Enforcement that always succeeds at once.
class NullApplier : public app::Applier {
 public:
  base::Result<app::Result> ApplyTor(const base::Context&, const tor::Availability&) override {
    return app::Result{"proxy", "dns-block"};
  }
  base::Result<app::Result> ApplyIrvo(const base::Context&, const wgconfig::Config&) override {
    return base::fail("not configured");
  }
  base::Result<app::Result> Blackhole(const base::Context&, const std::string&) override {
    return app::Result{"blackhole", "dns-block"};
  }
  base::Result<void> Clear(const base::Context&) override { return {}; }
};

class NullTor : public app::TorInspector {
 public:
  base::Result<tor::Availability> Inspect(const base::Context&) override {
    tor::Availability a;
    a.SOCKS = true;
    a.Coverage = "socks-fail-closed";
    return a;
  }
};

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// What the process holds once the server has served a first batch of
// inputs, and the check against it.
struct Baseline {
  static constexpr std::uint64_t kEvery = 2000;
  // Connections end with a short linger, so a few may still be open.
  static constexpr int kSpareDescriptors = 64;
  // The fuzzer's own corpus and coverage grow in the same heap; one leaked
  // connection per input would pass this within a long run.
  static constexpr std::size_t kSpareHeap = 256u << 20;

  std::uint64_t runs = 0;
  int threads = -1;
  int fds = -1;
  std::size_t heap = 0;

  void check() {
    if (++runs % kEvery != 0) return;
    const int t = threadCount();
    const int f = openDescriptors();
    const std::size_t h = __sanitizer_get_current_allocated_bytes();
    if (threads < 0) {
      threads = t;
      fds = f;
      heap = h;
      return;
    }
    if (t > threads) {
      std::fprintf(stderr, "threads grew from %d to %d after %llu inputs\n", threads, t,
                   static_cast<unsigned long long>(runs));
      std::abort();
    }
    if (f > fds + kSpareDescriptors) {
      std::fprintf(stderr, "open descriptors grew from %d to %d after %llu inputs\n", fds, f,
                   static_cast<unsigned long long>(runs));
      std::abort();
    }
    if (h > heap + kSpareHeap) {
      std::fprintf(stderr, "heap in use grew from %zu to %zu bytes after %llu inputs\n", heap, h,
                   static_cast<unsigned long long>(runs));
      std::abort();
    }
  }
};

struct Rig {
  Rig() {
    check(crypto::init(), "libgcrypt initialisation");
    controller = std::make_unique<app::Controller>(std::make_unique<NullApplier>(), nullptr,
                                                   std::make_unique<NullTor>(), "fuzz-1");
    auto s = localapi::Server::New(*controller);
    check(s.has_value(), "server");
    server = std::move(*s);
    auto l = server->Listen();
    check(l.has_value(), "listener");
    listener = std::move(*l);
    const std::string& addr = listener->addr();
    port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    handler = server->Handler();
    serving = std::thread([this] { (void)httpserver::Serve(*listener, handler); });
  }
  std::unique_ptr<app::Controller> controller;
  std::unique_ptr<localapi::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  httpserver::Router handler;
  std::uint16_t port = 0;
  std::thread serving;  // for the whole run
  Baseline baseline;
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void writeSeeds() {
  fuzzutil::writeSeed("status", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer $TOKEN\r\n\r\n");
  fuzzutil::writeSeed("mode_tor",
                      "POST /mode HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer $TOKEN\r\nContent-Type: "
                      "application/json\r\nContent-Length: 14\r\n\r\n{\"mode\":\"tor\"}");
  fuzzutil::writeSeed("mode_chunked_pipelined",
                      "POST /mode HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer $TOKEN\r\nTransfer-Encoding: "
                      "chunked\r\nExpect: 100-continue\r\n\r\n5\r\n{\"MoD\r\n9\r\nE\":\"off\"}\r\n0\r\n\r\n"
                      "GET /status?x=%41 HTTP/1.1\r\nHost: x\r\nAuthorization: $TOKEN\r\nConnection: close\r\n\r\n");
  fuzzutil::writeSeed("unauthorized_http10", "GET http://127.0.0.1/st%61tus HTTP/1.0\r\n\r\nHEAD /nothing HTTP/1.1\r\n");
  fuzzutil::writeSeed("bad", "POST /mode HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 3\r\n\r\n[1]");
  fuzzutil::writeSeed("mode_continue_broken_chunk",
                      "POST /mode HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer $TOKEN\r\nTransfer-Encoding: "
                      "chunked\r\nExpect: 100-continue\r\n\r\n5\r\n{\"mod\r\nzz\r\nbroken");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)rig();
  writeSeeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = rig();
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = input.find("$TOKEN"); at != std::string::npos; at = input.find("$TOKEN", at)) {
    input.replace(at, 6, r.server->Token());
    at += r.server->Token().size();
  }

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(r.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Thousands of connections a second leave this side's ports waiting out
  // TIME_WAIT; a port that is not free yet is the harness's limit, not the
  // server's, so that alone is tried again (bounded). Any other failure,
  // a refusal above all, is the server's and ends the run with its reason.
  int fd = -1;
  for (int tries = 0;; ++tries) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    check(fd >= 0, "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
    const int err = errno;
    ::close(fd);
    if ((err == EADDRNOTAVAIL || err == EAGAIN || err == EINTR) && tries < 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::fprintf(stderr, "connect to the server: %s\n", std::strerror(err));
    std::abort();
  }
  // The server may answer and close before it has read everything.
  (void)sendAll(fd, input);
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[16384];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    // The fuzzer's own timer (-timeout) interrupts waits with a signal: that
    // is no answer from the server, so wait again for the time that is left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      std::fprintf(stderr, "the server did not close the connection\n");
      std::abort();
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset after an answer to a broken request)
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty()) check(answer.starts_with("HTTP/1.1 "), "answers begin with a status line");
  // The next input starts from the same mode.
  check(r.controller->SetMode(base::Context::Background(), "off").has_value(), "back to off");
  r.baseline.check();
  return 0;
}
