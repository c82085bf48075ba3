#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/platform.h"
#include "base/wintext.h"
#include "service.h"

namespace cmd {

namespace {

// The console control handler is a plain function with no argument of
// ours, so the active watch is reachable only through this one slot; only
// one watch is active at a time.
std::atomic<SignalWatch::Impl*> activeWatch{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace

struct SignalWatch::Impl {
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool installed = false;
};

namespace {
BOOL WINAPI onConsoleEvent(DWORD event) {
  SignalWatch::Impl* w = activeWatch.load();
  if (!w) return FALSE;
  w->cancel();
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The process ends when this returns: give the service the time the
      // system allows to return the machine to "off" and clean up.
      std::unique_lock lk(w->mu);
      w->cv.wait_for(lk, std::chrono::seconds(4), [&] { return w->stopped; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

SignalWatch::SignalWatch() : impl_(std::make_unique<Impl>()) {
  auto wc = base::Context::WithCancel(base::Context::Background());
  ctx_ = wc.ctx;
  cancel_ = wc.cancel;
  impl_->cancel = cancel_;
  activeWatch.store(impl_.get());
  impl_->installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void SignalWatch::stop() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
  if (impl_->installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  activeWatch.store(nullptr);
}

SignalWatch::~SignalWatch() { stop(); }

namespace platform {

base::Result<std::string> userConfigDir() {
  std::string dir = base::getEnv("AppData");
  if (dir.empty()) return base::fail("%AppData% is not defined");
  return dir;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return base::narrow(w);
}

char pathSeparator() { return '\\'; }

base::Result<void> makeDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '\\' && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (part.size() == 2 && part[1] == ':') continue;  // a drive letter alone
    std::wstring w = base::widen(part);
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) {
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    if (err == ERROR_ACCESS_DENIED) {
      // A root or share component may refuse creation yet exist.
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return base::fail("mkdir " + part + ": " + base::systemErrorText(err));
  }
  return {};
}

base::Result<void> writePrivateFile(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileW(base::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail("open " + path + ": " + base::systemErrorText(GetLastError()));
  DWORD written = 0;
  BOOL ok = data.empty() || WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok || written != data.size()) return base::fail("write " + path + ": " + base::systemErrorText(err));
  return {};
}

void removeFile(const std::string& path) { DeleteFileW(base::widen(path).c_str()); }

}  // namespace platform
}  // namespace cmd
