#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <string_view>

#include "base/platform.h"
#include "base/wintext.h"
#include "sys/run.h"

namespace sys {

namespace {

// Closes the handle it holds.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) CloseHandle(h);
    h = nullptr;
  }
};

std::vector<std::wstring> splitList(std::wstring_view s) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(L';', start);
    std::wstring_view part = s.substr(start, end == std::wstring_view::npos ? end : end - start);
    out.emplace_back(part);
    if (end == std::wstring_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::wstring lowerASCII(std::wstring s) {
  for (auto& c : s) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return s;
}

// A drive-absolute directory ("C:\...") or a UNC path. Anything else is
// resolved against the current directory or drive and does not count.
bool isAbsoluteDir(std::wstring_view d) {
  auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (d.size() >= 3 && std::iswalpha(d[0]) && d[1] == L':' && sep(d[2])) return true;
  return d.size() >= 3 && sep(d[0]) && sep(d[1]) && !sep(d[2]);
}

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extensions to try, in the order PATHEXT gives. Only programs that
// CreateProcessW starts itself are taken: a batch file would run under
// cmd.exe, which reads the command line by rules of its own.
std::vector<std::wstring> extensions() {
  std::vector<std::wstring> out;
  for (auto& e : splitList(base::widen(base::getEnv("PATHEXT")))) {
    std::wstring ext = lowerASCII(e);
    if ((ext == L".exe" || ext == L".com") && std::find(out.begin(), out.end(), ext) == out.end()) {
      out.push_back(ext);
    }
  }
  if (out.empty()) out = {L".com", L".exe"};
  return out;
}

// netsh, route and reg are Windows' own tools: they run from the system
// folder only. An elevated process that looked them up on PATH would run
// whatever a user put first in a folder of the user's own PATH. Returns the
// tool's lower-case name without ".exe", or empty for any other program.
std::wstring systemToolName(const std::wstring& name) {
  std::wstring stem = lowerASCII(name);
  if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, L".exe") == 0) stem.resize(stem.size() - 4);
  return stem == L"netsh" || stem == L"route" || stem == L"reg" ? stem : std::wstring();
}

// The system folder; empty when Windows cannot say.
std::wstring systemFolder() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return {};
    if (n < dir.size()) {
      dir.resize(n);
      return dir;
    }
    dir.resize(n);
  }
}

}  // namespace

std::string lookPath(const std::string& program) {
  if (program.empty() || program.find_first_of("/\\:") != std::string::npos) return {};
  std::wstring name = base::widen(program);
  if (auto tool = systemToolName(name); !tool.empty()) {
    const std::wstring dir = systemFolder();
    const std::wstring full = dir + L"\\" + tool + L".exe";
    return !dir.empty() && isFile(full) ? base::narrow(full) : std::string();
  }
  auto exts = extensions();
  bool hasExt = false;
  if (auto dot = name.rfind(L'.'); dot != std::wstring::npos) {
    std::wstring ext = lowerASCII(name.substr(dot));
    hasExt = std::find(exts.begin(), exts.end(), ext) != exts.end();
  }
  for (std::wstring dir : splitList(base::widen(base::getEnv("PATH")))) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsoluteDir(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (hasExt && isFile(dir + name)) return base::narrow(dir + name);
    for (const auto& ext : exts) {
      std::wstring full = dir + name + ext;
      if (isFile(full)) return base::narrow(full);
    }
  }
  return {};
}

bool isElevated() {
  TOKEN_ELEVATION elevation{};
  DWORD got = 0;
  if (!GetTokenInformation(GetCurrentProcessToken(), TokenElevation, &elevation, sizeof elevation, &got)) {
    return false;
  }
  return got == sizeof elevation && elevation.TokenIsElevated != 0;
}

ChildOutcome runChild(const base::Context* ctx, const std::string& program,
                      const std::vector<std::string>& args, Capture capture) {
  ChildOutcome out;
  auto failWith = [&](std::string text) {
    out.error = base::Error{std::move(text)};
    return out;
  };
  auto found = programToStart(ctx, program, args);
  if (!found) {
    out.error = found.error();
    return out;
  }
  const std::string& path = *found;
  std::wstring wpath = base::widen(path);
  std::wstring cmdline = base::widen(composeCommandLine(program, args));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nulIn.valid()) return failWith("open NUL: " + base::systemErrorText(GetLastError()));
  Handle nulOut;
  if (capture != Capture::combined) {
    nulOut.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (!nulOut.valid()) return failWith("open NUL: " + base::systemErrorText(GetLastError()));
  }
  Handle readEnd, writeEnd;
  if (capture != Capture::none) {
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return failWith("pipe: " + base::systemErrorText(GetLastError()));
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.h;
  si.StartupInfo.hStdOutput = capture == Capture::none ? nulOut.h : writeEnd.h;
  si.StartupInfo.hStdError = capture == Capture::combined ? writeEnd.h : nulOut.h;

  // Only these handles reach the child, so a child that another thread
  // starts meanwhile cannot hold our pipe open.
  HANDLE inherited[3];
  DWORD count = 0;
  inherited[count++] = nulIn.h;
  if (nulOut.valid()) inherited[count++] = nulOut.h;
  if (writeEnd.valid()) inherited[count++] = writeEnd.h;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return failWith("fork/exec " + path + ": " + base::systemErrorText(GetLastError()));
  }
  bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                          count * sizeof(HANDLE), nullptr, nullptr) != 0;
  si.lpAttributeList = listed ? attrs : nullptr;

  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD createErr = 0;
  // A process that dies while the system is still setting it up is
  // reported as an internal error (seen under Wine when the machine is
  // busy); the program itself never ran, so starting it again is safe.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ok = CreateProcessW(wpath.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr, &si.StartupInfo, &pi);
    createErr = ok ? 0 : GetLastError();
    if (ok || createErr != ERROR_INTERNAL_ERROR) break;
  }
  DeleteProcThreadAttributeList(attrs);
  writeEnd.reset();
  nulIn.reset();
  nulOut.reset();
  if (!ok) return failWith("fork/exec " + path + ": " + base::systemErrorText(createErr));
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);

  // A job, when the system gives one, lets cancellation end whatever the
  // child started as well.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job.valid() && !AssignProcessToJobObject(job.h, process.h)) job.reset();

  std::atomic<bool> killed{false};
  base::Context::Registration reg;
  if (ctx) {
    HANDLE proc = process.h;
    HANDLE jobHandle = job.h;
    reg = ctx->onDone([&killed, proc, jobHandle] {
      killed = true;
      if (jobHandle) TerminateJobObject(jobHandle, 1);
      TerminateProcess(proc, 1);
    });
  }

  if (readEnd.valid()) {
    char buf[4096];
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(readEnd.h, buf, sizeof buf, &got, nullptr) || got == 0) break;
      out.output.append(buf, got);
    }
    readEnd.reset();
  }
  WaitForSingleObject(process.h, INFINITE);
  reg.release();
  if (killed) {
    out.error = ctx->err().value_or(base::Error{"context canceled"});
    return out;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return failWith("wait: " + base::systemErrorText(GetLastError()));
  if (code != 0) return failWith("exit status " + std::to_string(code));
  return out;
}

}  // namespace sys
