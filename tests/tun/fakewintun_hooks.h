// The test's handle on the stand-in wintun.dll beside the test executable:
// the same module the device loads, so both see one state.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakewintun.h"

namespace tuntest {

inline std::filesystem::path exeDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return std::filesystem::path(buf).parent_path();
}

class FakeWintun {
 public:
  FakeWintun() {
    auto path = exeDir() / L"wintun.dll";
    module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module_) return;
    get(reset, "FakeWintunReset");
    get(failNext, "FakeWintunFailNext");
    get(recordOf, "FakeWintunRecordOf");
    get(inject, "FakeWintunInject");
    get(takeSent, "FakeWintunTakeSent");
    get(endRing, "FakeWintunEndRing");
    if (reset) reset();
  }
  ~FakeWintun() {
    if (module_) FreeLibrary(module_);
  }
  FakeWintun(const FakeWintun&) = delete;
  FakeWintun& operator=(const FakeWintun&) = delete;

  bool ready() const { return reset && failNext && recordOf && inject && takeSent && endRing; }

  FakeWintunRecord record(const wchar_t* adapter) const {
    FakeWintunRecord r{};
    if (!recordOf(adapter, &r)) r = FakeWintunRecord{};
    return r;
  }

  // The oldest packet sent to the system, or empty.
  std::vector<BYTE> sent(const wchar_t* adapter) const {
    std::vector<BYTE> buf(0x10000);
    DWORD n = 0;
    if (takeSent(adapter, buf.data(), static_cast<DWORD>(buf.size()), &n) != 0) return {};
    buf.resize(n);
    return buf;
  }

  FakeWintunResetFn reset = nullptr;
  FakeWintunFailNextFn failNext = nullptr;
  FakeWintunRecordOfFn recordOf = nullptr;
  FakeWintunInjectFn inject = nullptr;
  FakeWintunTakeSentFn takeSent = nullptr;
  FakeWintunEndRingFn endRing = nullptr;

 private:
  template <class F>
  void get(F& fn, const char* name) {
    if (FARPROC p = GetProcAddress(module_, name)) fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
  }
  HMODULE module_ = nullptr;
};

}  // namespace tuntest
