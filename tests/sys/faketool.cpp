// A stand-in for netsh, route and reg on Windows: copied under each of
// those names into a folder that the test puts first on PATH. It appends
// its name and arguments to the file "log" beside itself (one line each,
// then a line holding only the record separator 0x1E), prints the file
// "routeprint" for "route print -4", and fails on demand: each line of the
// file "fail" is a command line (name and arguments joined by blanks),
// optionally followed by a tab and a message. A matching command prints the
// message and exits with status 1; the message HANG makes it sleep first.
// Any other command line listed in the file "outputs" (a command line, a
// tab and a file name; the last listing wins) prints that file. Each call
// also appends a line to the file "callers": the image name of the process
// that started it, a tab and the command line, so that a test can tell
// whose call a line was when two programs run the tools at the same time.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string readAll(const std::wstring& path, bool& found) {
  std::ifstream f(path.c_str(), std::ios::binary);
  found = static_cast<bool>(f);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Appends text to a file as one write. Several fakes may run at once (a
// service and an installer, say): a file opened for appending only is
// written at its end by the system on every write, where a seek to the end
// and a write, as the C library's append mode does it, can land two records
// on the same offset and lose one. A sharing violation is waited out, and a
// record that still cannot be written ends the fake with a failure, so that
// no call goes unrecorded in silence.
bool appendRecord(const std::wstring& path, const std::string& text) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() != ERROR_SHARING_VIOLATION) return false;
      Sleep(10);
      continue;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(h);
    return ok;
  }
  return false;
}

// The image name of the process that started this one, or "?".
std::string parentImage() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "?";
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring image = L"?";
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && parent != 0; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) image = e.szExeFile;
  }
  CloseHandle(snap);
  for (auto& c : image) c = static_cast<wchar_t>(towlower(c));
  return utf8(image);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  wchar_t self[32768];
  DWORD len = GetModuleFileNameW(nullptr, self, 32768);
  std::wstring path(self, len);
  std::wstring dir = path.substr(0, path.find_last_of(L"\\/") + 1);
  std::wstring file = path.substr(dir.size());
  // A fake put into the system folder keeps its files in the test's folder.
  if (wchar_t state[32768]; GetEnvironmentVariableW(L"IRVO_FAKETOOL_DIR", state, 32768) > 0) {
    dir = state;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
  }
  std::wstring stem = file.substr(0, file.find_last_of(L'.'));
  for (auto& c : stem) c = static_cast<wchar_t>(towlower(c));
  std::string name = utf8(stem);

  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(utf8(w[i]));
  LocalFree(w);

  std::string record = name + '\n';
  for (const auto& a : args) record += a + '\n';
  record += "\x1e\n";
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  if (!appendRecord(dir + L"log", record) || !appendRecord(dir + L"callers", parentImage() + "\t" + line + "\n")) {
    std::fputs("faketool: cannot record the call\n", stdout);
    return 3;
  }

  bool found = false;
  std::istringstream fails(readAll(dir + L"fail", found));
  for (std::string entry; std::getline(fails, entry);) {
    auto tab = entry.find('\t');
    std::string key = entry.substr(0, tab);
    std::string msg = tab == std::string::npos ? std::string() : entry.substr(tab + 1);
    if (key != line) continue;
    if (msg == "HANG") std::this_thread::sleep_for(std::chrono::seconds(120));
    if (!msg.empty()) {
      std::fwrite(msg.data(), 1, msg.size(), stdout);
      std::fputc('\n', stdout);
    }
    return 1;
  }
  std::istringstream outputs(readAll(dir + L"outputs", found));
  std::string outFile;
  for (std::string entry; std::getline(outputs, entry);) {
    auto tab = entry.find('\t');
    if (tab != std::string::npos && entry.substr(0, tab) == line) outFile = entry.substr(tab + 1);
  }
  if (!outFile.empty()) {
    std::string out = readAll(dir + std::wstring(outFile.begin(), outFile.end()), found);
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  if (line == "route print -4") {
    std::string table = readAll(dir + L"routeprint", found);
    if (!found) return 1;
    std::fwrite(table.data(), 1, table.size(), stdout);
  }
  return 0;
}
