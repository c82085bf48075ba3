#include "connectproxy/stream.h"

#include <array>

#include "connectproxy/stream_platform.h"

namespace connectproxy {

Stream::Stream() = default;
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
bool Stream::open() const { return impl_ && impl_->handle != Impl::kNone; }

Listener::Listener() = default;
Listener::~Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

base::Result<Stream> Stream::connect(const std::string& ip, std::uint16_t port, Millis timeout) {
  bool done = false;
  auto s = detail::startConnect(ip, port, done);
  if (!s) return s;
  if (!done) {
    auto w = detail::wait(*s, detail::Wait::write, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
    if (auto r = detail::connectResult(*s); !r) return std::unexpected(r.error());
  }
  detail::setNoDelay(*s);
  return s;
}

base::Result<std::size_t> Stream::readSome(std::span<std::uint8_t> buf, Millis timeout) {
  if (!open()) return base::fail("closed");
  for (;;) {
    auto io = detail::receive(*this, buf);
    if (!io.error.empty()) return base::fail("read: " + io.error);
    if (!io.wouldBlock) return io.n;
    auto w = detail::wait(*this, detail::Wait::read, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
  }
}

base::Result<void> Stream::writeAll(std::span<const std::uint8_t> data, Millis timeout) {
  if (!open()) return base::fail("closed");
  while (!data.empty()) {
    auto io = detail::send(*this, data);
    if (!io.error.empty()) return base::fail("write: " + io.error);
    if (!io.wouldBlock) {
      data = data.subspan(io.n);
      continue;
    }
    auto w = detail::wait(*this, detail::Wait::write, timeout);
    if (!w) return std::unexpected(w.error());
    if (!*w) return base::fail("i/o timeout");
  }
  return {};
}

base::Result<void> Stream::writeAll(const std::string& text, Millis timeout) {
  return writeAll(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), timeout);
}

base::Result<void> relay(Stream& a, Stream& b, Millis idle, const std::atomic<bool>& stop) {
  // Each direction runs until its reader sees the end; the stop flag is
  // looked at between waits of a fraction of a second.
  constexpr Millis kSlice{200};
  bool aOpen = true, bOpen = true;
  auto quietSince = std::chrono::steady_clock::now();
  std::array<std::uint8_t, 16384> buf;
  auto pass = [&](Stream& from, Stream& to, bool& fromOpen) -> base::Result<void> {
    auto n = from.readSome(buf, Millis{0});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      fromOpen = false;
      to.shutdownWrite();
      return {};
    }
    quietSince = std::chrono::steady_clock::now();
    return to.writeAll(std::span<const std::uint8_t>(buf.data(), *n), idle);
  };
  while ((aOpen || bOpen) && !stop.load()) {
    if (std::chrono::steady_clock::now() - quietSince >= idle) return base::fail("idle");
    bool aReady = false, bReady = false;
    if (auto w = detail::waitReadable(a, aOpen, b, bOpen, kSlice, aReady, bReady); !w) return w;
    if (aReady) {
      if (auto r = pass(a, b, aOpen); !r) return r;
    }
    if (bReady) {
      if (auto r = pass(b, a, bOpen); !r) return r;
    }
  }
  return {};
}

}  // namespace connectproxy
