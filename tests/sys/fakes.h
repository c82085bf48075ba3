// Test helpers for the system module: the helper programs built beside the
// test, scratch folders, and recording fakes of netsh, route and reg put
// first on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace systest {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kPathSep = ';';
constexpr const char* kExe = ".exe";
#else
constexpr char kPathSep = ':';
constexpr const char* kExe = "";
#endif

// The folder of the running test executable, where the helper programs
// are built.
inline fs::path selfDir() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return fs::path(std::wstring(buf, n)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

inline fs::path helper(const std::string& name) { return selfDir() / (name + kExe); }

inline std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeText(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f << text;
}

// A scratch folder, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("irvo-sys-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Copies an executable (keeping it executable).
inline void copyProgram(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
#ifndef _WIN32
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
#endif
}

// Changes the current directory for the length of a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

// Waits (bounded) until a file exists.
inline bool waitForFile(const fs::path& p, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Fakes of netsh, route and reg in a scratch folder put alone on PATH; on
// Windows, where the program runs these three from the system folder only,
// also put there for the fakes' lifetime (the originals come back after).
// Each appends its name and arguments to "log" (one per line, then a line
// with the record separator 0x1E); "route print -4" prints "routeprint";
// a command line listed in "fail" prints its message and exits 1; any other
// command line given an output with setOutput prints it and exits 0.
// Records are read back as the name and arguments joined by "|".
class FakeTools {
 public:
  FakeTools() : path_("PATH", dir_.str()), state_("IRVO_FAKETOOL_DIR", dir_.str()) {
#ifdef _WIN32
    for (const char* name : {"netsh", "route", "reg"}) {
      copyProgram(helper("irvo_faketool"), dir_.path() / (std::string(name) + ".exe"));
      const fs::path system = systemFolder() / (std::string(name) + ".exe");
      std::error_code ec;
      if (fs::exists(system, ec)) fs::copy_file(system, dir_.path() / ("original-" + std::string(name) + ".exe"));
      copyProgram(helper("irvo_faketool"), system);
    }
#else
    for (const char* name : {"netsh", "route", "reg"}) writeScript(name);
#endif
  }

#ifdef _WIN32
  ~FakeTools() {
    for (const char* name : {"netsh", "route", "reg"}) {
      const fs::path system = systemFolder() / (std::string(name) + ".exe");
      const fs::path original = dir_.path() / ("original-" + std::string(name) + ".exe");
      std::error_code ec;
      if (fs::exists(original, ec)) {
        fs::copy_file(original, system, fs::copy_options::overwrite_existing, ec);
      } else {
        fs::remove(system, ec);
      }
    }
  }
#endif
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Takes a tool away, as a machine without it would be.
  void hide(const std::string& name) {
    std::error_code ec;
#ifdef _WIN32
    fs::remove(systemFolder() / (name + ".exe"), ec);
    fs::remove(dir_.path() / (name + ".exe"), ec);
#else
    fs::remove(dir_.path() / name, ec);
#endif
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path logPath() const { return dir_.path() / "log"; }

  // The command line is the name and arguments joined by blanks. An empty
  // message fails without output; "HANG" sleeps until killed.
  void failOn(const std::string& commandLine, const std::string& message) {
    writeText(dir_.path() / "fail", commandLine + "\t" + message + "\n", true);
  }
  void failSilentlyOn(const std::string& commandLine) {
    writeText(dir_.path() / "fail", commandLine + "\n", true);
  }
  void setRoutePrint(const std::string& table) { writeText(dir_.path() / "routeprint", table); }
  // What a command line (name and arguments joined by blanks) prints; an
  // empty text prints nothing.
  void setOutput(const std::string& commandLine, const std::string& text) {
    const std::string file = "out-" + std::to_string(outputs_++);
    writeText(dir_.path() / file, text);
    writeText(dir_.path() / "outputs", commandLine + "\t" + file + "\n", true);
  }

  // An event of the test itself, in order with the commands.
  void note(const std::string& what) { writeText(logPath(), what + "\n\x1e\n", true); }

  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::string text = readText(logPath());
    std::string rec;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line == "\x1e") {
        out.push_back(rec);
        rec.clear();
        continue;
      }
      if (!rec.empty()) rec += "|";
      rec += line;
    }
    return out;
  }
  void clearLog() {
    std::error_code ec;
    fs::remove(logPath(), ec);
  }

 private:
#ifndef _WIN32
  void writeScript(const std::string& name) {
    std::string dir = dir_.str();
    std::string script =
        "#!/bin/sh\n"
        "PATH=/usr/bin:/bin\n"
        "dir='" + dir + "'\n"
        "name='" + name + "'\n"
        "{ printf '%s\\n' \"$name\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '\\036\\n'; } >> \"$dir/log\"\n"
        "line=\"$name $*\"\n"
        "tab=$(printf '\\t')\n"
        "if [ -f \"$dir/fail\" ]; then\n"
        "  while IFS= read -r entry || [ -n \"$entry\" ]; do\n"
        "    key=${entry%%\"$tab\"*}\n"
        "    msg=''\n"
        "    [ \"$key\" != \"$entry\" ] && msg=${entry#*\"$tab\"}\n"
        "    if [ \"$key\" = \"$line\" ]; then\n"
        "      [ \"$msg\" = HANG ] && sleep 120\n"
        "      [ -n \"$msg\" ] && printf '%s\\n' \"$msg\"\n"
        "      exit 1\n"
        "    fi\n"
        "  done < \"$dir/fail\"\n"
        "fi\n"
        "if [ -f \"$dir/outputs\" ]; then\n"
        "  out=''\n"
        "  while IFS= read -r entry || [ -n \"$entry\" ]; do\n"
        "    [ \"${entry%%\"$tab\"*}\" = \"$line\" ] && out=${entry#*\"$tab\"}\n"
        "  done < \"$dir/outputs\"\n"
        "  [ -n \"$out\" ] && cat \"$dir/$out\"\n"
        "fi\n"
        "if [ \"$line\" = 'route print -4' ]; then\n"
        "  [ -f \"$dir/routeprint\" ] || exit 1\n"
        "  cat \"$dir/routeprint\"\n"
        "fi\n"
        "exit 0\n";
    fs::path p = dir_.path() / name;
    writeText(p, script);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  }
#endif

#ifdef _WIN32
  static fs::path systemFolder() {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return fs::path(std::wstring(buf, n));
  }
#endif

  TempDir dir_;
  testsupport::ScopedEnv path_;
  testsupport::ScopedEnv state_;
  int outputs_ = 0;
};

}  // namespace systest
