// The probe against Debian's real tor, started here on free loopback ports.
// Tor is kept off the network without DisableNetwork (which would also keep
// its SocksPort closed): it may only use one bridge, on a closed loopback
// port, so every connection it attempts stays on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "loopback.h"
#include "tor/tor.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string findTor() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p(path);
    for (std::size_t start = 0; start <= p.size();) {
      std::size_t end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) dirs.push_back(p.substr(start, end - start));
      start = end + 1;
    }
  }
  // Debian installs it in sbin, which is not on every user's PATH.
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/bin"});
  for (const auto& d : dirs) {
    std::string candidate = d + "/tor";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::uint16_t freePort() {
  std::string addr = tortest::closedAddr();
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class RealTor : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string torPath = findTor();
    if (torPath.empty()) GTEST_SKIP() << "tor is not installed (apt-get install tor); skipping the real-client tests";

    char tmpl[] = "/tmp/irvo-tor-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string torrc = dir_ + "/torrc";
    std::ofstream(torrc).close();  // empty: nothing but the options below

    socks_ = freePort();
    trans_ = freePort();
    dns_ = freePort();
    const std::uint16_t bridge = freePort();

    std::vector<std::string> args = {
        torPath,
        "-f", torrc,
        "--defaults-torrc", torrc,
        "--DataDirectory", dir_ + "/data",
        "--SocksPort", loopback(socks_),
        "--TransPort", loopback(trans_),
        "--DNSPort", loopback(dns_),
        "--UseBridges", "1",
        "--Bridge", loopback(bridge),
        "--ClientUseIPv6", "0",
        "--Log", "notice file " + dir_ + "/tor.log",
        "--RunAsDaemon", "0",
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, torPath.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start " << torPath;

    // Tor opens its SocksPort within a fraction of a second.
    tortest::NetScope net;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      ASSERT_TRUE(running()) << "tor exited early; see " << dir_ << "/tor.log";
      auto c = tortest::net::connectLoopback(socks_);
      if (c >= 0) {
        tortest::net::closeHandle(c);
        return;
      }
    }
    FAIL() << "tor's SocksPort did not open; see " << dir_ << "/tor.log";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      bool reaped = false;
      for (auto until = Clock::now() + 10s; Clock::now() < until && !reaped; std::this_thread::sleep_for(50ms)) {
        reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
      }
      if (!reaped) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty() && !HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  bool running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // A connection to the TransPort before tor has made its first attempt to
  // reach a relay crashes it (seen with 0.4.9: every time within the first
  // tenth of a second, never once tor had logged its first bootstrap step).
  // So wait for that step in tor's own log, with a deadline.
  void letTransPortSettle() {
    const std::string log = dir_ + "/tor.log";
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      ASSERT_TRUE(running()) << "tor exited early; see " << log;
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Bootstrapped 5%") != std::string::npos) return;
    }
    FAIL() << "tor did not start bootstrapping; see " << log;
  }

  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t socks_ = 0, trans_ = 0, dns_ = 0;
};

TEST_F(RealTor, SocksPortNegotiatesNoAuth) {
  auto probe = tor::ProbeSOCKS(base::Context::Background(), loopback(socks_));
  EXPECT_TRUE(probe.has_value()) << probe.error().text;

  auto r = tor::Inspect(base::Context::Background(), loopback(socks_), "", "");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->SOCKS);
  EXPECT_FALSE(r->Transparent);
  EXPECT_EQ(r->SOCKSAddr, loopback(socks_));
  EXPECT_EQ(r->Coverage, "socks-fail-closed");
  EXPECT_EQ(r->HonestLimits.size(), 5u);
  EXPECT_TRUE(running());
}

TEST_F(RealTor, DNSPortIsNotOpenToTCP) {
  ASSERT_NO_FATAL_FAILURE(letTransPortSettle());
  // Tor's DNSPort listens on UDP only, so the TCP probe finds it closed.
  auto r = tor::Inspect(base::Context::Background(), loopback(socks_), loopback(trans_), loopback(dns_));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_FALSE(r->Transparent);
  EXPECT_EQ(r->Coverage, "socks-fail-closed");
  EXPECT_EQ(r->TransAddr, loopback(trans_));
  EXPECT_EQ(r->DNSAddr, loopback(dns_));
  EXPECT_EQ(r->HonestLimits.size(), 5u);

  // With a TCP listener standing in for the DNS port, tor's TransPort makes it transparent.
  tortest::ScriptedServer dnsStandIn(tortest::Script{.readGreeting = false});
  ASSERT_TRUE(dnsStandIn.ok());
  auto t = tor::Inspect(base::Context::Background(), loopback(socks_), loopback(trans_), dnsStandIn.addr());
  ASSERT_TRUE(t.has_value()) << t.error().text;
  EXPECT_TRUE(t->Transparent);
  EXPECT_EQ(t->Coverage, "tcp-and-dns-redirected");
  EXPECT_EQ(t->HonestLimits.size(), 4u);
  EXPECT_TRUE(running()) << "tor did not survive the probes; see " << dir_ << "/tor.log";
}

}  // namespace
