/*
 * Holds the portable half of the stream code: the text write, which forwards to the byte form, and
 * a relay that serves both directions from one thread with one buffer and one idle clock.
 */
#include "connectproxy/stream.h"

#include <array>

namespace connectproxy {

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
    // No wait is needed here, because pass runs only after waitReadable has reported this stream
    // ready.
    auto n = from.readSome(buf, Millis{0});
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // An ended side is no longer polled; its end would otherwise show as readable on each turn
      // and spin the loop.
      fromOpen = false;
      to.shutdownWrite();
      return {};
    }
    // Bytes from either side restart the shared clock, so a busy download keeps a silent upload
    // side alive.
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
