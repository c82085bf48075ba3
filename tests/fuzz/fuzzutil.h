// Small helpers shared by the fuzz targets: a check that aborts (so the
// fuzzer records the input), fixed key material so that seeds made by one
// run still fit the next, and writing seeds on request.
//
// A target that can make its own seeds writes them when the environment
// names a folder: IRVO_FUZZ_WRITE_SEEDS=tests/fuzz/corpus/NAME.
#pragma once

#include <pthread.h>
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/strings.h"

namespace fuzzutil {

// Reads a script from the front of an input: numbers little-endian, zero
// once the input is used up, so every input is a valid script and a seed
// can be written by hand.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  std::size_t left() const { return left_; }

  template <class T>
  T num() {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T) && left_ > 0; ++i, ++p_, --left_) {
      v |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(*p_) << (8 * i));
    }
    return static_cast<T>(v);
  }
  bool flag() { return num<std::uint8_t>() & 1; }
  // A number in [lo, hi], from as few bytes as the range needs.
  template <class T>
  T range(T lo, T hi) {
    using U = std::make_unsigned_t<T>;
    const U span = static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo));
    U v = 0;
    if (span <= 0xff) {
      v = num<std::uint8_t>();
    } else if (span <= 0xffff) {
      v = num<std::uint16_t>();
    } else if (span <= 0xffffffffu) {
      v = static_cast<U>(num<std::uint32_t>());
    } else {
      v = static_cast<U>(num<std::uint64_t>());
    }
    if (span != static_cast<U>(~U{0})) v = static_cast<U>(v % static_cast<U>(span + 1));
    return static_cast<T>(static_cast<U>(static_cast<U>(lo) + v));
  }
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, left_);
    std::vector<std::uint8_t> out(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return out;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// A key, then a message read in two pieces: a byte whose value modulo
// maxKey + 1 is the key's length, the key, a byte that says where the
// message is cut, then the message (the rest of the input).
struct KeyedMessage {
  std::vector<std::uint8_t> key, msg;
  std::size_t split = 0;
  std::span<const std::uint8_t> head() const { return std::span(msg).first(std::min(split, msg.size())); }
  std::span<const std::uint8_t> tail() const { return std::span(msg).subspan(head().size()); }
};

inline KeyedMessage readKeyedMessage(Input& in, std::size_t maxKey) {
  KeyedMessage m;
  m.key = in.bytes(in.num<std::uint8_t>() % (maxKey + 1));
  m.split = in.num<std::uint8_t>();
  m.msg = in.bytes(in.left());
  return m;
}

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// Makes the calling thread's whole stack a root of the leak check for as
// long as the thread lives (once per thread; later calls cost a flag test).
//
// LeakSanitizer, as libFuzzer runs it after an input that left more
// allocations than frees, now and then fails to scan the stack of a live
// thread that was started recently: what that thread's frame owns is then
// reported as a direct leak. A 30-line program that starts and joins a
// thread holding a vector on its stack and checks in between shows it a
// few times in a hundred, without any leak; with the thread's stack
// registered as a root region it never does. Targets whose device starts
// threads within an input (a restart, a new listening port) call this
// from the code of theirs that those threads run, and wait until a new
// thread has called it before the input ends. The cost is that stale
// pointers below the stack pointer count as references too: a leak could
// be missed, never one invented.
//
// A missed thread's frames on AddressSanitizer's separate stack (where
// locals live to catch a use after return) are missed as well, and that
// stack cannot be named here: such a target keeps its locals on the real
// stack with FUZZ_LOCALS_ON_REAL_STACK(), at the price of not catching a
// use of a local after its function returned.
#define FUZZ_LOCALS_ON_REAL_STACK() \
  extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=0"; }
inline void keepThreadStackAsRoot() {
  struct Root {
    void* at = nullptr;
    std::size_t size = 0;
    Root() {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      if (pthread_attr_getstack(&attr, &at, &size) != 0) at = nullptr;
      pthread_attr_destroy(&attr);
      if (at) __lsan_register_root_region(at, size);
    }
    ~Root() {
      if (at) __lsan_unregister_root_region(at, size);
    }
  };
  thread_local Root root;
  (void)root;
}

// 32 bytes derived from a label, for keys that must be the same in every
// run. Not a secret: these keys exist only inside the fuzz targets.
inline std::array<std::uint8_t, 32> fixedBytes(std::uint8_t label) {
  std::array<std::uint8_t, 32> b{};
  std::uint32_t x = 0x9e3779b9u * (label + 1u);
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

inline std::string hex(std::span<const std::uint8_t> b) {
  return base::hexLower(b.data(), b.size());
}

// The folder to write seeds into, or null.
inline const char* seedDir() { return std::getenv("IRVO_FUZZ_WRITE_SEEDS"); }

inline void writeSeed(const std::string& name, std::span<const std::uint8_t> bytes) {
  const char* dir = seedDir();
  if (!dir) return;
  const std::string path = std::string(dir) + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

inline void writeSeed(const std::string& name, std::string_view text) {
  writeSeed(name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace fuzzutil
