// Wall time and the process's CPU time (user + system, all threads) of one
// measured stretch, reported as throughput and CPU per byte.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {

inline double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The nominal clock rate the kernel reports for the first CPU, in Hz; the
// CPU time times this is a rough cycle count.
inline double nominalHz() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("cpu MHz", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return std::stod(line.substr(colon + 1)) * 1e6;
    }
  }
  return 2e9;
}

class Meter {
 public:
  Meter() : wall0_(std::chrono::steady_clock::now()), cpu0_(cpuSeconds()) {}
  // Prints one line: bytes, seconds, MB/s (10^6 bytes), CPU seconds, CPU
  // nanoseconds and nominal cycles per byte.
  void report(const char* label, std::uint64_t bytes) const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    const double cpu = cpuSeconds() - cpu0_;
    const double b = bytes ? double(bytes) : 1.0;
    std::printf("%-34s %8.1f MiB in %6.2f s: %8.1f MB/s, CPU %6.2f s (%4.0f%% of one core), %6.2f ns/byte, %6.2f cycles/byte\n",
                label, double(bytes) / (1 << 20), wall, double(bytes) / wall / 1e6, cpu, 100 * cpu / wall,
                cpu * 1e9 / b, cpu * nominalHz() / b);
    std::fflush(stdout);
  }

 private:
  std::chrono::steady_clock::time_point wall0_;
  double cpu0_;
};

}  // namespace bench
