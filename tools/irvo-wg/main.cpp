// irvo-wg [-f|--foreground] NAME
//
// Runs our WireGuard device on a Linux TUN interface called NAME and
// serves the configuration protocol on /var/run/wireguard/NAME.sock, so
// that wg(8) configures and inspects it. Stays in the foreground until
// SIGINT or SIGTERM, or until the socket file is deleted. LOG_LEVEL=verbose
// or error turns the log on. IRVO_CRYPTO_HELPERS=N sets the threads that
// help seal and open (default: one fewer than the CPUs, at most 7, and
// none on two CPUs or fewer).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/platform.h"
#include "tun/tun.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "crypto/init.h"
#include "wireguard/uapi_socket.h"

namespace {

constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr int kMTU = 1420;

int usage() {
  std::fprintf(stderr, "Usage: irvo-wg [-f|--foreground] INTERFACE-NAME\n");
  return 2;
}

int listenSocket(const std::string& path) {
  if (::mkdir(kSocketDir, 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "irvo-wg: mkdir %s: %s\n", kSocketDir, std::strerror(errno));
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // A socket file nobody answers on is a leftover.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::fprintf(stderr, "irvo-wg: %s is in use\n", path.c_str());
    ::close(fd);
    return -1;
  }
  ::unlink(path.c_str());
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (r != 0 || ::listen(fd, 16) != 0) {
    std::fprintf(stderr, "irvo-wg: listen on %s: %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-f" || a == "--foreground") continue;
    if (!name.empty() || a.empty() || a[0] == '-') return usage();
    name = a;
  }
  if (name.empty()) return usage();
  if (!crypto::init()) {
    std::fprintf(stderr, "irvo-wg: libgcrypt initialisation failed\n");
    return 1;
  }

  // Signals are taken through a descriptor; every thread started from
  // here on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);

  std::string level = base::getEnv("LOG_LEVEL");
  auto lv = level == "verbose" || level == "debug" ? wireguard::Logger::Level::verbose
            : level == "error"                    ? wireguard::Logger::Level::error
                                                  : wireguard::Logger::Level::silent;
  wireguard::Logger log(lv, "(" + name + ")");

  auto tun = tun::CreateTUN(name, kMTU);
  if (!tun) {
    std::fprintf(stderr, "irvo-wg: %s\n", tun.error().text.c_str());
    return 1;
  }
  wireguard::DeviceOptions opts;
  if (std::string helpers = base::getEnv("IRVO_CRYPTO_HELPERS"); !helpers.empty()) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(helpers.c_str(), &end, 10);
    if (*end != '\0' || n > 64) {
      std::fprintf(stderr, "irvo-wg: IRVO_CRYPTO_HELPERS must be a number from 0 to 64\n");
      return 2;
    }
    opts.cryptoHelpers = n;
  }
  auto dev = wireguard::Device::Create(std::move(*tun), wireguard::newUDPBind(), log, opts);
  if (!dev) {
    std::fprintf(stderr, "irvo-wg: %s\n", dev.error().text.c_str());
    return 1;
  }
  if (auto r = (*dev)->Up(); !r) {
    std::fprintf(stderr, "irvo-wg: %s\n", r.error().text.c_str());
    return 1;
  }
  const std::string path = std::string(kSocketDir) + "/" + name + ".sock";
  int lfd = listenSocket(path);
  if (lfd < 0) {
    (*dev)->Close();
    return 1;
  }
  struct stat created{};
  ::stat(path.c_str(), &created);
  log.info("running; configuration socket " + path);

  // Clients are served on threads of their own, so this thread only
  // watches for signals and for the socket file going away.
  auto server = wireguard::UapiServer::Start(**dev, lfd);
  if (!server) {
    std::fprintf(stderr, "irvo-wg: %s\n", server.error().text.c_str());
    ::close(lfd);
    ::unlink(path.c_str());
    (*dev)->Close();
    return 1;
  }
  int status = 0;
  for (;;) {
    pollfd p{sfd, POLLIN, 0};
    int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno != EINTR) {
      status = 1;
      break;
    }
    if (n > 0 && p.revents) break;
    // Deleting the socket file asks us to stop.
    struct stat now{};
    if (::stat(path.c_str(), &now) != 0 || now.st_ino != created.st_ino) break;
  }
  server->reset();  // disconnects every client and waits for them
  ::close(lfd);
  struct stat last{};
  if (::stat(path.c_str(), &last) == 0 && last.st_ino == created.st_ino) ::unlink(path.c_str());
  (*dev)->Close();
  return status;
}
