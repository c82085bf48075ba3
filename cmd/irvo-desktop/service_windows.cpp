#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/platform.h"
#include "base/wintext.h"
#include "service.h"

namespace cmd {

namespace {

// How long a close, logoff or shutdown handler holds the process for the
// service's clean-up. The system ends the process at its own limit (about
// five seconds for a closed console) whatever this says; the clean-up
// (the final "off", the runtime file, the listener) normally takes far less.
constexpr auto kCleanupWait = std::chrono::seconds(20);

// The console control handler is a plain function with no argument of
// ours, so the active watch is reachable only through this one slot; only
// one watch is active at a time. Shared, because a handler may still be
// waiting on it while the watch goes away.
std::mutex activeMu;
std::shared_ptr<SignalWatch::Impl> activeWatch;

BOOL WINAPI onConsoleEvent(DWORD event);

}  // namespace

struct SignalWatch::Impl {
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool finished = false;
  bool installed = false;
};

namespace {
BOOL WINAPI onConsoleEvent(DWORD event) {
  std::shared_ptr<SignalWatch::Impl> w;
  {
    std::lock_guard lk(activeMu);
    w = activeWatch;
  }
  if (!w) return FALSE;
  {
    std::lock_guard lk(w->mu);
    if (!w->stopped) w->cancel();
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The process ends when this returns: hold it until the service has
      // returned the machine to "off", removed its runtime file and closed
      // its listener.
      std::unique_lock lk(w->mu);
      w->cv.wait_for(lk, kCleanupWait, [&] { return w->finished; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}
}  // namespace

SignalWatch::SignalWatch() : impl_(std::make_shared<Impl>()) {
  auto wc = base::Context::WithCancel(base::Context::Background());
  ctx_ = wc.ctx;
  cancel_ = wc.cancel;
  impl_->cancel = cancel_;
  {
    std::lock_guard lk(activeMu);
    activeWatch = impl_;
  }
  impl_->installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

// The handler stays installed until finish: a close that comes during the
// clean-up must wait for it too, not end the process at once.
void SignalWatch::stop() {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  impl_->stopped = true;
}

void SignalWatch::finish() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->finished) return;
    impl_->stopped = true;
    impl_->finished = true;
  }
  impl_->cv.notify_all();
  if (impl_->installed) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::lock_guard lk(activeMu);
  if (activeWatch == impl_) activeWatch.reset();
}

SignalWatch::~SignalWatch() { finish(); }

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

namespace {

std::string lastErrorText(const std::string& what) { return what + ": " + base::systemErrorText(GetLastError()); }

base::Result<void> makeDirs(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '\\' && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (part.size() == 2 && part[1] == ':') continue;  // a drive letter alone
    std::wstring w = base::widen(part);
    if (CreateDirectoryW(w.c_str(), nullptr)) continue;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      // A root or share component may refuse creation yet exist.
      DWORD attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    return base::fail("mkdir " + part + ": " + base::systemErrorText(err));
  }
  return {};
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

// Who this process is: its user, and the default owner of what it creates
// (the Administrators group when it runs elevated).
struct Identity {
  std::vector<BYTE> user;
  std::vector<BYTE> owner;
  PSID userSid() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
  PSID ownerSid() { return reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner; }
};

base::Result<Identity> currentIdentity() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return base::fail(lastErrorText("open process token"));
  Handle token(raw);
  auto query = [&](TOKEN_INFORMATION_CLASS cls, std::vector<BYTE>& out) {
    DWORD n = 0;
    GetTokenInformation(token.h, cls, nullptr, 0, &n);
    if (n == 0) return false;
    out.resize(n);
    return GetTokenInformation(token.h, cls, out.data(), n, &n) != 0;
  };
  Identity id;
  if (!query(TokenUser, id.user) || !query(TokenOwner, id.owner)) return base::fail(lastErrorText("query process token"));
  return id;
}

// An access list that gives the user and SYSTEM full control and nobody
// else anything, inheriting nothing from the parent.
struct Descriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  Descriptor() = default;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (sd) LocalFree(sd);
  }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    return acl;
  }
};

base::Result<void> privateDescriptor(Identity& id, bool folder, Descriptor& out) {
  LPWSTR sidText = nullptr;
  if (!ConvertSidToStringSidW(id.userSid(), &sidText)) return base::fail(lastErrorText("user identity"));
  const std::wstring inherit = folder ? L"OICI" : L"";
  std::wstring sddl = L"D:P(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;" + sidText + L")";
  LocalFree(sidText);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr)) {
    return base::fail(lastErrorText("access list"));
  }
  return {};
}

// Opens an existing folder of ours without following a link or junction,
// checks that this user owns it and gives it the private access list. The
// handle, held until the file is in place, keeps the folder from being
// renamed or removed meanwhile.
base::Result<Handle> ownFolder(const std::string& path, Identity& id, const Descriptor& sd) {
  Handle h(CreateFileW(base::widen(path).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return base::fail(lastErrorText("open " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) return base::fail(lastErrorText("open " + path));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::fail("configuration folder " + path + " is a link");
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::fail("open " + path + ": not a folder");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR osd = nullptr;
  DWORD err = GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &osd);
  if (err != ERROR_SUCCESS) return base::fail("owner of " + path + ": " + base::systemErrorText(err));
  const bool mine = owner && (EqualSid(owner, id.userSid()) || EqualSid(owner, id.ownerSid()));
  LocalFree(osd);
  if (!mine) return base::fail("configuration folder " + path + " belongs to another user");
  // Whatever access list it had, nobody else may write to it now (also
  // set on a folder made just now: the list it was made with may have
  // been merged with what the parent passes on).
  err = SetSecurityInfo(h.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, sd.dacl(), nullptr);
  if (err != ERROR_SUCCESS) return base::fail("access list of " + path + ": " + base::systemErrorText(err));
  return h;
}

}  // namespace

base::Result<void> writePrivateFileIn(const std::string& base, const std::vector<std::string>& folders,
                                      const std::string& name, const std::string& data) {
  if (auto r = makeDirs(base); !r) return r;
  auto id = currentIdentity();
  if (!id) return std::unexpected(id.error());
  Descriptor folderSD, fileSD;
  if (auto r = privateDescriptor(*id, true, folderSD); !r) return r;
  if (auto r = privateDescriptor(*id, false, fileSD); !r) return r;

  std::string path = base;
  std::vector<Handle> held;
  for (const auto& folder : folders) {
    if (path.empty() || (path.back() != '\\' && path.back() != '/')) path.push_back('\\');
    path += folder;
    SECURITY_ATTRIBUTES sa{sizeof sa, folderSD.sd, FALSE};
    if (!CreateDirectoryW(base::widen(path).c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return base::fail(lastErrorText("mkdir " + path));
    }
    auto h = ownFolder(path, *id, folderSD);
    if (!h) return std::unexpected(h.error());
    held.push_back(std::move(*h));
  }
  const std::string target = path + "\\" + name;
  const std::wstring wtarget = base::widen(target);

  // A fresh file beside the target, made by us alone, then moved over
  // whatever the name held (a link is replaced, not followed).
  SECURITY_ATTRIBUTES fsa{sizeof fsa, fileSD.sd, FALSE};
  std::wstring tmp;
  Handle f;
  for (int attempt = 0; attempt < 16 && f.h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = base::widen(path + "\\." + name + "." + std::to_string(GetCurrentProcessId()) + "." +
                      std::to_string(GetTickCount64() % 1000000 + attempt));
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &fsa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
      return base::fail(lastErrorText("open " + target));
    }
    f.h = h;
  }
  if (f.h == INVALID_HANDLE_VALUE) return base::fail(lastErrorText("open " + target));
  DWORD written = 0;
  BOOL ok = data.empty() || WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  if (ok) ok = FlushFileBuffers(f.h);
  DWORD err = GetLastError();
  CloseHandle(std::exchange(f.h, INVALID_HANDLE_VALUE));
  if (!ok || written != data.size()) {
    DeleteFileW(tmp.c_str());
    return base::fail("write " + target + ": " + base::systemErrorText(err));
  }
  if (!MoveFileExW(tmp.c_str(), wtarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileW(tmp.c_str());
    return base::fail("rename " + target + ": " + base::systemErrorText(err));
  }
  return {};
}

void removeFile(const std::string& path) { DeleteFileW(base::widen(path).c_str()); }

bool consoleEvent(unsigned long event) { return onConsoleEvent(event) != FALSE; }

}  // namespace platform
}  // namespace cmd
