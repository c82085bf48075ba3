// The configuration protocol served on a Unix socket, against a device in
// memory: requests framed across reads, clients served side by side, a
// deadline for each request, and a stop that no client can hold up.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "wireguard/device.h"
#include "support/wireguard_net.h"
#include "wireguard/uapi_socket.h"

namespace wireguard {
namespace {

using namespace wgtest;

std::unique_ptr<Device> memoryDevice() {
  auto side = std::make_shared<BindSide>();
  side->net = std::make_shared<MemNet>();
  side->addr = base::IPAddr::v4(10, 0, 0, 1);
  auto d = Device::Create(std::make_unique<MemTun>(std::make_shared<TunSide>()), std::make_unique<MemBind>(side),
                          Logger());
  EXPECT_TRUE(d);
  return std::move(*d);
}

// Reads until `want` answers (each ending in an empty line) came, the peer
// closed, or the wait ran out.
std::string readAnswers(int fd, int want, std::chrono::milliseconds wait = kWait) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + wait;
  auto count = [&] {
    int n = 0;
    for (std::size_t at = got.find("errno="); at != std::string::npos; at = got.find("errno=", at + 1)) ++n;
    return n;
  };
  while (count() < want || !got.ends_with("\n\n")) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

bool sendText(int fd, std::string_view s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// True once the server has closed the connection (within the wait).
bool closedByServer(int fd, std::chrono::milliseconds wait = kWait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

TEST(UapiConnection, FramesRequestsAcrossAndWithinReads) {
  auto dev = memoryDevice();
  const KeyPair k = newKeyPair();
  const std::string set = "set=1\nprivate_key=" + k.privHex() + "\nlisten_port=4242\n\n";
  const struct {
    const char* name;
    std::vector<std::string> writes;
    int answers;
  } cases[] = {
      {"one request in one write", {"get=1\n\n"}, 1},
      {"a set split inside its key, then a get", {set.substr(0, 30), set.substr(30), "get=1\n\n"}, 2},
      {"the empty line split across writes", {"get=1\n", "\n"}, 1},
      {"two requests in one write", {set + "get=1\n\n"}, 2},
      {"an unknown request", {"bogus=1\n\n"}, 1},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread server([&] { serveUapiConnection(sv[1], *dev, UapiSocketOptions{}); });
    for (const auto& w : c.writes) ASSERT_TRUE(sendText(sv[0], w)) << c.name;
    const std::string got = readAnswers(sv[0], c.answers);
    ::shutdown(sv[0], SHUT_WR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_TRUE(got.ends_with("\n\n")) << c.name << ": " << got;
    if (std::string(c.name) == "an unknown request") {
      EXPECT_EQ(got, "errno=-22\n\n");
    } else if (c.answers == 2) {
      EXPECT_TRUE(got.starts_with("errno=0\n\n")) << c.name << ": " << got;
      EXPECT_NE(got.find("listen_port=4242\n"), std::string::npos) << c.name << ": " << got;
      EXPECT_NE(got.find("private_key=" + k.privHex() + "\n"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(got.ends_with("errno=0\n\n")) << c.name << ": " << got;
    }
  }
}

TEST(UapiConnection, ARequestLongerThanTheLimitEndsTheConnectionUnanswered) {
  auto dev = memoryDevice();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UapiSocketOptions opts;
  opts.maxRequest = 64;
  opts.requestDeadline = std::chrono::hours(1);  // only the limit can end it
  std::thread server([&] {
    serveUapiConnection(sv[1], *dev, opts);
    ::close(sv[1]);
  });
  ASSERT_TRUE(sendText(sv[0], "set=1\n" + std::string(100, 'x')));
  EXPECT_TRUE(closedByServer(sv[0]));
  server.join();
  ::close(sv[0]);
}

// A listening Unix socket in a folder of its own.
class UapiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/irvo-uapi-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/wg.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listenFd_, 0);
    sockaddr_un sa = address();
    ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listenFd_, 16), 0);
    dev_ = memoryDevice();
  }
  void TearDown() override {
    server_.reset();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  sockaddr_un address() const {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    return sa;
  }
  void start(UapiSocketOptions opts) {
    auto s = UapiServer::Start(*dev_, listenFd_, opts);
    ASSERT_TRUE(s) << s.error().text;
    server_ = std::move(*s);
  }
  int dial() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = address();
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  // Sends a get on `fd`; true once its answer came in full.
  static bool getAnswered(int fd) { return sendText(fd, "get=1\n\n") && readAnswers(fd, 1).ends_with("errno=0\n\n"); }

  std::string dir_, path_;
  int listenFd_ = -1;
  std::unique_ptr<Device> dev_;
  std::unique_ptr<UapiServer> server_;
};

TEST_F(UapiServerTest, ATricklingClientHoldsUpNobodyAndIsCutOffAtItsDeadline) {
  UapiSocketOptions opts;
  opts.requestDeadline = 500ms;
  start(opts);
  const int slow = dial();
  ASSERT_TRUE(sendText(slow, "g"));
  // Another client is answered while the first one's request is open.
  const int quick = dial();
  EXPECT_TRUE(getAnswered(quick));
  ::close(quick);
  // One byte every 50 ms never completes a request, and the server ends
  // the connection once the request's deadline has passed, however often
  // bytes arrive (bounded here at 200 bytes, 10 s).
  bool cut = false;
  for (int i = 0; i < 200 && !cut; ++i) {
    cut = !sendText(slow, "e") || closedByServer(slow, 50ms);
  }
  EXPECT_TRUE(cut) << "a trickling client kept its connection";
  ::close(slow);
}

TEST_F(UapiServerTest, ClientsOverTheCapWaitForAFreeSlot) {
  UapiSocketOptions opts;
  opts.maxConnections = 1;
  opts.requestDeadline = std::chrono::hours(1);
  start(opts);
  const int holder = dial();
  ASSERT_TRUE(getAnswered(holder));  // it is being served
  const int waiting = dial();
  ASSERT_TRUE(sendText(waiting, "get=1\n\n"));
  EXPECT_EQ(readAnswers(waiting, 1, kQuiet), "");
  ::close(holder);
  EXPECT_TRUE(readAnswers(waiting, 1).ends_with("errno=0\n\n"));
  ::close(waiting);
}

TEST_F(UapiServerTest, StoppingDisconnectsSilentClients) {
  UapiSocketOptions opts;
  opts.requestDeadline = std::chrono::hours(1);
  start(opts);
  const int silent = dial();
  ASSERT_TRUE(sendText(silent, "set=1\nprivate_key="));
  const int other = dial();
  ASSERT_TRUE(getAnswered(other));
  auto stopped = std::async(std::launch::async, [&] { server_.reset(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready) << "a silent client held up the stop";
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_TRUE(closedByServer(other));
  ::close(silent);
  ::close(other);
}

}  // namespace
}  // namespace wireguard
