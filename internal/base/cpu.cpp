#include "base/cpu.h"

namespace base::cpu {

#if defined(__x86_64__)

bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool hasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0 &&
           __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has;
}

bool hasAvx512ifma() {
  static const bool has = hasAvx512() && __builtin_cpu_supports("avx512ifma") != 0;
  return has;
}

#else

bool hasAvx2() { return false; }
bool hasAvx512() { return false; }
bool hasAvx512ifma() { return false; }

#endif

}  // namespace base::cpu
