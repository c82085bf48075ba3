// The local API of a real service process under load and under stalls.
//
// Starts `irvo-desktop daemon` with recording stand-ins of netsh, route and
// reg first on PATH (the folder the script made) and a SOCKS greeting
// responder of its own for Tor mode, then:
//   load:  first as a reference with the mode left alone, then as asked:
//          CONNS keep-alive connections send GET /status as fast as they
//          are answered for SECONDS, while one more client switches the mode
//          between tor and off every 100 ms (Tor mode: the probe against
//          the responder, then the proxy and twenty firewall rules through
//          the stand-ins; "off" clears them). Reports requests/s, p50/p99/max
//          latency, failed requests, torn answers (a body that is not one
//          whole status record), mode changes, and the service's RSS and
//          threads.
//   stall: STALLS connections each send half a request header and wait.
//          Reports the service's threads and RSS before and after, then how
//          fast token-holding /status requests on fresh connections are
//          answered meanwhile.
// Every loop is bounded in count and time; the service is stopped by its
// PID at the end.
//
// Usage: bench_localapi EXE FAKES_DIR [SECONDS] [CONNS] [STALLS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length body; false on any trouble or
// after the deadline.
bool readAnswer(int fd, std::string& buf, int& status, std::string& body, Clock::time_point deadline) {
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end);
      if (head.size() < 12) return false;
      status = std::atoi(head.c_str() + 9);
      std::size_t len = 0;
      std::istringstream lines(head);
      std::string line;
      while (std::getline(lines, line)) {
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) len = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
      if (buf.size() >= end + 4 + len) {
        body = buf.substr(end + 4, len);
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[8192];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// A whole status record: one JSON object with a known mode and the fields
// every record carries.
bool wholeStatus(const std::string& body) {
  if (body.empty() || body.back() != '\n') return false;
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object()) return false;
  for (const char* k : {"mode", "tunnelUp", "killSwitch", "failClosed", "detail"}) {
    if (!v.contains(k)) return false;
  }
  const auto& m = v["mode"];
  return m.is_string() && (m == "irvo" || m == "tor" || m == "off");
}

struct ProcInfo {
  long rssKiB = -1;
  int threads = -1;
};

ProcInfo procInfo(pid_t pid) {
  ProcInfo info;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) info.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) info.threads = std::atoi(line.c_str() + 8);
  }
  return info;
}

// Answers SOCKS5 greetings with "no authentication" until stopped.
class Socks {
 public:
  Socks() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char greet[3];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) > 0 && ::recv(c, greet, sizeof greet, 0) > 0) {
          (void)!::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
          if (::poll(&q, 1, 2000) > 0) (void)!::recv(c, greet, 1, 0);
        }
        ::close(c);
      }
    });
  }
  ~Socks() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Service {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

bool startService(const std::string& exe, const std::string& fakes, const std::string& config, int socksPort,
                  Service& svc) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("PATH=", 0) == 0 || kv.rfind("XDG_CONFIG_HOME=", 0) == 0 || kv.rfind("IRVO_", 0) == 0) continue;
    env.push_back(kv);
  }
  env.push_back("PATH=" + fakes + ":/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("XDG_CONFIG_HOME=" + config);
  env.push_back("FAKE_LOG=/dev/null");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string socks = "127.0.0.1:" + std::to_string(socksPort);
  std::vector<std::string> args = {exe, "daemon", "-control", "http://127.0.0.1:9", "-token", "bench", "-tor-socks",
                                   socks};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawn(&svc.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(errPipe[0]);
    return false;
  }
  std::string line;
  char c;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    pollfd p{errPipe[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(errPipe[0], &c, 1) != 1) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  ::close(errPipe[0]);
  auto colon = line.rfind(':');
  if (line.rfind("IRVO Desktop listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) return false;
  svc.port = std::atoi(line.c_str() + colon + 1);
  std::ifstream rt(config + "/calvestra/irvo-desktop/local.json");
  std::stringstream ss;
  ss << rt.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!doc.is_object() || !doc["token"].is_string()) return false;
  svc.token = doc["token"];
  return true;
}

void stopService(Service& svc) {
  if (svc.pid <= 0) return;
  ::kill(svc.pid, SIGTERM);
  int st = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(svc.pid, &st, WNOHANG) == svc.pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(svc.pid, SIGKILL);
  ::waitpid(svc.pid, &st, 0);
}

std::string statusRequest(const std::string& token) {
  return "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

void runLoad(const Service& svc, int seconds, int conns, bool changeModes) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> latMs;
  std::atomic<long> ok{0}, failed{0}, torn{0}, changes{0}, changeFailures{0};
  long peakRss = 0;
  int peakThreads = 0;
  const std::string req = statusRequest(svc.token);

  std::vector<std::thread> clients;
  for (int i = 0; i < conns; ++i) {
    clients.emplace_back([&] {
      std::vector<double> mine;
      mine.reserve(1 << 16);
      int fd = -1;
      std::string buf, body;
      while (!stop) {
        if (fd < 0) {
          fd = connectTo(svc.port);
          buf.clear();
          if (fd < 0) {
            ++failed;
            std::this_thread::sleep_for(10ms);
            continue;
          }
        }
        auto t0 = Clock::now();
        int status = 0;
        if (!sendAll(fd, req) || !readAnswer(fd, buf, status, body, t0 + 10s)) {
          ++failed;
          ::close(fd);
          fd = -1;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (status != 200) {
          ++failed;
        } else if (!wholeStatus(body)) {
          ++torn;
        } else {
          ++ok;
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard lk(mu);
      latMs.insert(latMs.end(), mine.begin(), mine.end());
    });
  }
  std::thread changer([&] {
    if (!changeModes) return;
    int fd = -1;
    std::string buf, body;
    for (long n = 0; !stop; ++n) {
      auto next = Clock::now() + 100ms;
      const std::string mode = n % 2 == 0 ? "tor" : "off";
      const std::string json = "{\"mode\":\"" + mode + "\"}";
      const std::string r = "POST /mode HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + svc.token +
                            "\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
      if (fd < 0) fd = connectTo(svc.port);
      int status = 0;
      if (fd < 0 || !sendAll(fd, r) || !readAnswer(fd, buf, status, body, Clock::now() + 20s) || status != 200 ||
          body.find("\"mode\":\"" + mode + "\"") == std::string::npos) {
        if (changeFailures++ == 0) std::fprintf(stderr, "first failed change (%s): %d %s\n", mode.c_str(), status, body.c_str());
        if (fd >= 0) ::close(fd);
        fd = -1;
        buf.clear();
      } else {
        ++changes;
      }
      std::this_thread::sleep_until(next);
    }
    if (fd >= 0) ::close(fd);
  });
  auto t0 = Clock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    auto info = procInfo(svc.pid);
    peakRss = std::max(peakRss, info.rssKiB);
    peakThreads = std::max(peakThreads, info.threads);
  }
  stop = true;
  for (auto& t : clients) t.join();
  changer.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double p50 = percentile(latMs, 0.50), p99 = percentile(latMs, 0.99), p999 = percentile(latMs, 0.999);
  double max = latMs.empty() ? 0 : *std::max_element(latMs.begin(), latMs.end());
  const char* what = changeModes ? "load with mode changes" : "load, mode unchanged";
  std::printf("%s: %d connections, %.1f s: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms, max %.1f ms\n",
              what, conns, wall, static_cast<double>(ok.load()) / wall, p50, p99, p999, max);
  std::printf("%s: %ld answered, %ld failed, %ld torn; %ld mode changes, %ld failed\n",
              what, ok.load(), failed.load(), torn.load(), changes.load(), changeFailures.load());
  std::printf("%s: service peak RSS %.1f MiB, peak threads %d\n", what, static_cast<double>(peakRss) / 1024.0,
              peakThreads);
}

void runStall(const Service& svc, int stalls) {
  auto before = procInfo(svc.pid);
  std::vector<int> fds;
  int refused = 0;
  const std::string half = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz";
  for (int i = 0; i < stalls; ++i) {
    int fd = connectTo(svc.port);
    if (fd < 0 || !sendAll(fd, half)) {
      ++refused;
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // let the service take them all in
  auto during = procInfo(svc.pid);
  std::vector<double> latMs;
  int answered = 0;
  const int kProbes = 20;
  for (int i = 0; i < kProbes; ++i) {
    auto t0 = Clock::now();
    int fd = connectTo(svc.port);
    std::string buf, body;
    int status = 0;
    if (fd >= 0 && sendAll(fd, statusRequest(svc.token)) && readAnswer(fd, buf, status, body, t0 + 15s) &&
        status == 200 && wholeStatus(body)) {
      ++answered;
      latMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (fd >= 0) ::close(fd);
  }
  // How many stalled connections the service still holds open.
  int stillOpen = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 0 || ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0) ++stillOpen;
  }
  auto after = procInfo(svc.pid);
  for (int fd : fds) ::close(fd);
  double med = percentile(latMs, 0.5);
  double max = latMs.empty() ? 0 : *std::max_element(latMs.begin(), latMs.end());
  std::printf("stall: %d stalled connections (%d not made), %d still held open by the service\n",
              static_cast<int>(fds.size()), refused, stillOpen);
  std::printf("stall: service threads %d before, %d with the stalls; RSS %.1f MiB before, %.1f MiB with, %.1f MiB after the probes\n",
              before.threads, during.threads, static_cast<double>(before.rssKiB) / 1024.0,
              static_cast<double>(during.rssKiB) / 1024.0, static_cast<double>(after.rssKiB) / 1024.0);
  std::printf("stall: token-holding /status answered %d of %d, median %.2f ms, max %.2f ms (connect to answer)\n",
              answered, kProbes, med, max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_localapi EXE FAKES_DIR [SECONDS] [CONNS] [STALLS]\n");
    return 2;
  }
  const std::string exe = argv[1];
  const std::string fakes = argv[2];
  const int seconds = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 600) : 30;
  const int conns = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 1000) : 50;
  const int stalls = argc > 5 ? std::clamp(std::atoi(argv[5]), 1, 10000) : 1000;
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/irvo-bench-localapi-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string config = std::string(tmpl) + "/config";

  int status = 0;
  {
    Socks socks;
    Service svc;
    if (!startService(exe, fakes, config, socks.port(), svc)) {
      std::fprintf(stderr, "the service did not start\n");
      stopService(svc);
      status = 1;
    } else {
      auto idle = procInfo(svc.pid);
      std::printf("service: RSS %.1f MiB, %d threads at start\n", static_cast<double>(idle.rssKiB) / 1024.0,
                  idle.threads);
      // The same load without mode changes first: the reference.
      runLoad(svc, seconds, conns, false);
      runLoad(svc, seconds, conns, true);
      runStall(svc, stalls);
      stopService(svc);
    }
  }
  std::string rm = std::string("rm -rf -- '") + tmpl + "'";
  (void)!std::system(rm.c_str());
  return status;
}
