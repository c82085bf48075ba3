#include "wireguard/uapi_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/secure.h"
#include "wireguard/uapi.h"

namespace wireguard {

namespace {

using Steady = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false once the deadline has
// passed or `stopFd` is readable.
bool waitReady(int fd, short events, int stopFd, Steady::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(p, stopFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (stopFd >= 0 && p[1].revents) return false;
    if (p[0].revents) return true;  // errors and hang-ups show in the next call
  }
}

bool sendAll(int fd, std::string_view out, int stopFd, Steady::time_point deadline) {
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd, POLLOUT, stopFd, deadline)) continue;
    return false;
  }
  return true;
}

// The bytes of the requests on one connection. Whatever was ever written
// into it is wiped when it goes, however the connection ended, and the
// bytes of a served request are wiped at once.
class RequestBuffer {
 public:
  explicit RequestBuffer(std::size_t capacity) : bytes_(new char[capacity]), capacity_(capacity) {}
  ~RequestBuffer() { base::secureZero(bytes_.get(), touched_); }
  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  std::string_view view() const { return {bytes_.get(), size_}; }
  char* end() { return bytes_.get() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void grew(std::size_t n) {
    size_ += n;
    touched_ = std::max(touched_, size_);
  }
  // Removes the first n bytes; the rest moves to the front.
  void consume(std::size_t n) {
    std::memmove(bytes_.get(), bytes_.get() + n, size_ - n);
    base::secureZero(bytes_.get() + (size_ - n), n);
    size_ -= n;
  }

 private:
  std::unique_ptr<char[]> bytes_;  // left uninitialised: pages are used as filled
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::size_t touched_ = 0;
};

}  // namespace

void serveUapiConnection(int fd, Device& dev, const UapiSocketOptions& opts, int stopFd) {
  RequestBuffer buf(opts.maxRequest);
  auto deadline = Steady::now() + opts.requestDeadline;
  std::size_t searched = 0;  // bytes known to hold no end of request
  for (;;) {
    const std::string_view have = buf.view();
    const std::size_t end = have.find("\n\n", searched);
    if (end != std::string_view::npos) {
      auto answer = serveRequest(dev, have.substr(0, end + 2));
      buf.consume(end + 2);
      searched = 0;
      if (!sendAll(fd, answer.view(), stopFd, deadline)) return;
      deadline = Steady::now() + opts.requestDeadline;
      continue;
    }
    searched = have.empty() ? 0 : have.size() - 1;
    if (buf.room() == 0) return;
    if (!waitReady(fd, POLLIN, stopFd, deadline)) return;
    const ssize_t n = ::recv(fd, buf.end(), buf.room(), MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    buf.grew(static_cast<std::size_t>(n));
  }
}

struct UapiServer::Impl {
  Impl(Device& d, int l, UapiSocketOptions o, int s) : dev(d), listenFd(l), opts(o), stopFd(s) {}
  ~Impl() { ::close(stopFd); }

  Device& dev;
  const int listenFd;
  const UapiSocketOptions opts;
  const int stopFd;  // readable once stopping
  std::thread acceptor;

  struct Connection {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu;  // everything below
  std::condition_variable cv;
  bool stopping = false;
  std::size_t active = 0;
  std::list<Connection> connections;

  // Joins the threads of connections that ended. Called with mu held.
  void reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = connections.erase(it);
    }
  }

  // Waits up to `ms` for the stop signal; true when stopping.
  bool stopWithin(int ms) {
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void acceptLoop() {
    for (;;) {
      {
        std::unique_lock lk(mu);
        reap();
        cv.wait(lk, [&] { return stopping || active < opts.maxConnections; });
        if (stopping) return;
      }
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno != EINTR && stopWithin(100)) return;
        continue;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) {
        // A listening socket in error would wake us at once: do not spin.
        if (p[0].revents && stopWithin(100)) return;
        continue;
      }
      const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Out of descriptors or memory: the client waits in the backlog.
        if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) && stopWithin(100)) return;
        continue;
      }
      std::lock_guard lk(mu);
      auto it = connections.emplace(connections.end());
      ++active;
      try {
        it->thread = std::thread([this, c, it] {
          serveUapiConnection(c, dev, opts, stopFd);
          ::close(c);
          std::lock_guard done(mu);
          it->done = true;
          --active;
          cv.notify_all();
        });
      } catch (const std::system_error&) {
        // No thread to be had: only this client is turned away.
        ::close(c);
        connections.erase(it);
        --active;
      }
    }
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    cv.notify_all();
    if (acceptor.joinable()) acceptor.join();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return active == 0; });
    reap();
  }
};

base::Result<std::unique_ptr<UapiServer>> UapiServer::Start(Device& dev, int listenFd, UapiSocketOptions opts) {
  if (opts.maxConnections == 0 || opts.maxRequest == 0) return base::fail("uapi: no room for a connection");
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return base::fail(std::string("uapi: eventfd: ") + std::strerror(errno));
  auto impl = std::make_unique<Impl>(dev, listenFd, opts, stopFd);
  try {
    impl->acceptor = std::thread([raw = impl.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return base::fail(std::string("uapi: cannot start a thread: ") + e.what());
  }
  return std::unique_ptr<UapiServer>(new UapiServer(std::move(impl)));
}

UapiServer::UapiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UapiServer::~UapiServer() { impl_->stop(); }

}  // namespace wireguard
