#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/platform.h"
#include "sys/run.h"

extern char** environ;

namespace sys {

namespace {

// How long output is still read after a cancelled child was killed. Only a
// descendant that left the child's process group can hold the pipe open
// that long; we stop reading rather than wait for it.
constexpr std::chrono::seconds kDrainAfterKill{2};

std::string errnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Closes the descriptors it holds.
struct Fds {
  int fd[2] = {-1, -1};
  void close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Fds() {
    close(0);
    close(1);
  }
};

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigdescr_np(sig);
    std::string text = name ? name : "signal " + std::to_string(sig);
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace

std::string lookPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return {};
  std::string path = base::getEnv("PATH");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    // Empty entries and "." mean the current directory, and any other
    // relative entry resolves against it: only absolute entries count.
    if (!dir.empty() && dir.front() == '/') {
      std::string full(dir);
      if (full.back() != '/') full.push_back('/');
      full += program;
      if (isExecutableFile(full)) return full;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

bool isElevated() { return ::geteuid() == 0; }

ChildOutcome runChild(const base::Context* ctx, const std::string& program,
                      const std::vector<std::string>& args, Capture capture) {
  ChildOutcome out;
  auto failWith = [&](std::string text) {
    out.error = base::Error{std::move(text)};
    return out;
  };
  auto found = programToStart(ctx, program, args);
  if (!found) {
    out.error = found.error();
    return out;
  }
  const std::string& path = *found;

  Fds output, wake;
  if (capture != Capture::none && ::pipe2(output.fd, O_CLOEXEC) != 0) return failWith("pipe: " + errnoText(errno));
  if (ctx && ::pipe2(wake.fd, O_CLOEXEC | O_NONBLOCK) != 0) return failWith("pipe: " + errnoText(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  switch (capture) {
    case Capture::combined:
      posix_spawn_file_actions_adddup2(&fa, output.fd[1], 1);
      posix_spawn_file_actions_adddup2(&fa, output.fd[1], 2);
      break;
    case Capture::stdoutOnly:
      posix_spawn_file_actions_adddup2(&fa, output.fd[1], 1);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Capture::none:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      break;
  }

  // The child gets a clean signal state, whatever this process blocks or
  // ignores, and a process group of its own, so that cancellation kills
  // whatever it started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  output.close(1);
  if (rc != 0) return failWith("fork/exec " + path + ": " + errnoText(rc));

  // The child is not reaped before the registration is gone, so its id
  // cannot be reused by another process while the callback may signal it.
  std::atomic<bool> killed{false};
  base::Context::Registration reg;
  if (ctx) {
    int wakeFd = wake.fd[1];
    reg = ctx->onDone([&killed, pid, wakeFd] {
      killed = true;
      ::kill(-pid, SIGKILL);
      char b = 1;
      [[maybe_unused]] auto n = ::write(wakeFd, &b, 1);
    });
  }

  if (capture != Capture::none) {
    char buf[4096];
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    for (;;) {
      pollfd fds[2] = {{output.fd[0], POLLIN, 0}, {wake.fd[0], POLLIN, 0}};
      nfds_t n = (wake.fd[0] >= 0 && !drainUntil) ? 2 : 1;
      int timeout = -1;
      if (drainUntil) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<int>(left.count());
      }
      int pr = ::poll(fds, n, timeout);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pr == 0) break;
      if (n == 2 && fds[1].revents != 0) drainUntil = std::chrono::steady_clock::now() + kDrainAfterKill;
      if (fds[0].revents != 0) {
        ssize_t got = ::read(output.fd[0], buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          break;
        }
        if (got == 0) break;
        out.output.append(buf, static_cast<std::size_t>(got));
      }
    }
    output.close(0);
  }

  // Wait for the exit without reaping, so a cancellation until then still
  // kills the right process; then reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  reg.release();
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (killed) {
    out.error = ctx->err().value_or(base::Error{"context canceled"});
    return out;
  }
  if (waited < 0) return failWith("wait: " + errnoText(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  out.error = base::Error{statusText(status)};
  return out;
}

}  // namespace sys
