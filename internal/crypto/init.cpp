#include "crypto/init.h"

#include <gcrypt.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace crypto {

namespace {

// libgcrypt's own notes (such as its Windows entropy gatherer's advice to
// enable disk statistics) are not ours to show on the console; warnings and
// worse still reach standard error.
void logHandler(void* opaque, int level, const char* format, va_list args) {
  auto* lastShown = static_cast<std::atomic<bool>*>(opaque);
  bool show = level == GCRY_LOG_CONT ? lastShown->load() : level >= GCRY_LOG_WARN && level != GCRY_LOG_DEBUG;
  if (level != GCRY_LOG_CONT) lastShown->store(show);
  if (!show) return;
  if (level != GCRY_LOG_CONT) std::fputs("libgcrypt: ", stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

bool init() {
  // The one sanctioned piece of process-wide state: libgcrypt itself is
  // process-wide and must be set up exactly once.
  static std::once_flag once;
  static bool ok = false;
  static std::atomic<bool> lastShown{false};
  std::call_once(once, [] {
    gcry_set_log_handler(&logHandler, &lastShown);
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      if (!gcry_check_version("1.10.0")) return;
      // Locked secure memory is a small fixed pool needing privileges; keys
      // here live in buffers that wipe themselves instead.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    ok = true;
  });
  return ok;
}

bool initialised() { return gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0; }

}  // namespace crypto
