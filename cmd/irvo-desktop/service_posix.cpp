#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/platform.h"
#include "service.h"

namespace cmd {

namespace {
std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The write end of the watch's self-pipe. A signal handler can reach
// nothing else, so this one process-wide slot is unavoidable; only one
// watch is active at a time.
std::atomic<int> signalPipe{-1};

extern "C" void onSignal(int) {
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

struct SignalWatch::Impl {
  int pipeFds[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  std::thread watcher;
  bool stopped = false;
};

SignalWatch::SignalWatch() : impl_(std::make_unique<Impl>()) {
  auto wc = base::Context::WithCancel(base::Context::Background());
  ctx_ = wc.ctx;
  cancel_ = wc.cancel;
  if (::pipe2(impl_->pipeFds, O_CLOEXEC) != 0) return;
  signalPipe.store(impl_->pipeFds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  int readFd = impl_->pipeFds[0];
  impl_->watcher = std::thread([readFd, cancel = cancel_] {
    char b;
    for (;;) {
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n == 1 && b == 1) cancel();
      if (n <= 0 || b == 0) return;  // 0: the watch is stopping
    }
  });
}

void SignalWatch::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->pipeFds[1] >= 0) {
    ::sigaction(SIGINT, &impl_->oldInt, nullptr);
    ::sigaction(SIGTERM, &impl_->oldTerm, nullptr);
    signalPipe.store(-1);
    char zero = 0;
    (void)!::write(impl_->pipeFds[1], &zero, 1);
  }
  if (impl_->watcher.joinable()) impl_->watcher.join();
  for (int fd : impl_->pipeFds) {
    if (fd >= 0) ::close(fd);
  }
}

SignalWatch::~SignalWatch() { stop(); }

namespace platform {

base::Result<std::string> userConfigDir() {
  std::string dir = base::getEnv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir.front() != '/') return base::fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
  }
  std::string home = base::getEnv("HOME");
  if (home.empty()) return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string tempDir() {
  std::string dir = base::getEnv("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

char pathSeparator() { return '/'; }

base::Result<void> makeDirs(const std::string& dir) {
  // Walk the path and create each missing component with 0700.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) return base::fail(errnoText("mkdir " + part, ENOTDIR));
    return base::fail(errnoText("mkdir " + part, err));
  }
  return {};
}

base::Result<void> writePrivateFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(errnoText("open " + path, errno));
  // A file that already existed keeps its old mode; the token must not be
  // readable by others.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(errnoText("chmod " + path, err));
  }
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::fail(errnoText("write " + path, err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::fail(errnoText("close " + path, errno));
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace platform
}  // namespace cmd
