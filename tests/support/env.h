// Test helpers: set an environment variable for the length of a scope,
// and a scratch file that is removed afterwards.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace testsupport {

#ifdef _WIN32
inline std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
inline std::string narrowText(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}
#endif

// The variable's value as UTF-8, or nullopt when unset.
inline std::optional<std::string> getEnvValue(const std::string& name) {
#ifdef _WIN32
  if (const wchar_t* v = _wgetenv(wide(name).c_str())) return narrowText(v);
#else
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
#endif
  return std::nullopt;
}

// Sets a variable (UTF-8), or removes it with nullopt.
inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

// Sets (or unsets, with nullopt) a variable and restores it when dropped.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = getEnvValue(name_);
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("irvo-test-" + std::to_string(rd()) + ".txt");
    std::ofstream f(path_, std::ios::binary);
    f << contents;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
