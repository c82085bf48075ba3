// A stand-in for netsh, route and reg on Windows: copied under each of
// those names into a folder that the test puts first on PATH. It appends
// its name and arguments to the file "log" beside itself (one line each,
// then a line holding only the record separator 0x1E), prints the file
// "routeprint" for "route print -4", and fails on demand: each line of the
// file "fail" is a command line (name and arguments joined by blanks),
// optionally followed by a tab and a message. A matching command prints the
// message and exits with status 1; the message HANG makes it sleep first.
// Any other command line listed in the file "outputs" (a command line, a
// tab and a file name; the last listing wins) prints that file.
#include <windows.h>
#include <shellapi.h>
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

  {
    std::ofstream log((dir + L"log").c_str(), std::ios::binary | std::ios::app);
    log << name << '\n';
    for (const auto& a : args) log << a << '\n';
    log << "\x1e\n";
  }

  std::string line = name;
  for (const auto& a : args) line += " " + a;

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
