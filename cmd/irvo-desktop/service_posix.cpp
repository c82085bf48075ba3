#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

SignalWatch::SignalWatch() : impl_(std::make_shared<Impl>()) {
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

// A signal's default action ends the process at once; nothing waits here.
void SignalWatch::finish() { stop(); }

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

namespace {

// Creates dir and its missing parents with permission 0700.
base::Result<void> makeDirs(const std::string& dir) {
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

// An open folder descriptor, closed with its holder.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The base folder may belong to root (a shared temporary folder) and be
// writable by all when only owners may delete there (the sticky bit); the
// program's own folders must be this user's and writable by no one else.
base::Result<void> checkFolder(int fd, const std::string& path, bool own) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(errnoText("stat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(errnoText("open " + path, ENOTDIR));
  const uid_t me = ::geteuid();
  if (st.st_uid != me && (own || st.st_uid != 0)) {
    return base::fail("configuration folder " + path + " belongs to another user");
  }
  const bool othersWrite = own ? (st.st_mode & 022) != 0 : (st.st_mode & 002) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (othersWrite) return base::fail("configuration folder " + path + " is writable by others");
  return {};
}

}  // namespace

base::Result<void> writePrivateFileIn(const std::string& base, const std::vector<std::string>& folders,
                                      const std::string& name, const std::string& data) {
  if (auto r = makeDirs(base); !r) return r;
  std::string path = base;
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return base::fail(errnoText("open " + base, errno));
  if (auto r = checkFolder(dir.fd, path, false); !r) return r;
  for (const auto& folder : folders) {
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += folder;
    if (::mkdirat(dir.fd, folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::fail(errnoText("mkdir " + path, errno));
    }
    // Never through a link: a folder swapped for one is refused.
    Fd next(::openat(dir.fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      int err = errno;
      struct stat st {};
      if (err == ELOOP || (::fstatat(dir.fd, folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        return base::fail("configuration folder " + path + " is a link");
      }
      return base::fail(errnoText("open " + path, err));
    }
    if (auto r = checkFolder(next.fd, path, true); !r) return r;
    dir = std::move(next);
  }
  const std::string target = path + "/" + name;

  // A fresh file beside the target, made by us alone (O_EXCL, no link
  // followed), then renamed over whatever the name held.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = "." + name + "." + std::to_string(::getpid()) + "." +
          std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000 + attempt);
    fd = ::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::fail(errnoText("open " + path + "/" + tmp, errno));
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return base::fail(errnoText(what + " " + target, err));
  };
  // The creation mode passes through the umask; the token needs exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return base::fail(errnoText("close " + target, err));
  }
  if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir.fd, tmp.c_str(), 0);
    return base::fail(errnoText("rename " + target, err));
  }
  return {};
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace platform
}  // namespace cmd
