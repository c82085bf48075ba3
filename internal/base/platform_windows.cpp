#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "base/platform.h"
#include "base/strings.h"
#include "base/wintext.h"

namespace base {

std::string getEnv(const std::string& name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}

Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + systemErrorText(GetLastError()));
  std::string data;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return fail("read " + path + ": " + systemErrorText(err));
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  CloseHandle(h);
  return data;
}

std::optional<long long> parseDecimalPort(std::string_view s, bool& isNumber);

std::optional<long long> lookupUDPPort(std::string_view service) {
  bool isNumber = false;
  auto n = parseDecimalPort(service, isNumber);
  if (isNumber) return n;
  std::string name = toLowerASCII(service);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  // Winsock counts its users; this start and cleanup pair is self-contained.
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::nullopt;
  std::optional<long long> port;
  if (servent* ent = getservbyname(name.c_str(), "udp")) {
    port = static_cast<long long>(ntohs(static_cast<u_short>(ent->s_port)));
  }
  WSACleanup();
  return port;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string systemErrorText(unsigned long code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg) text = std::string(trimSpace(narrow(std::wstring_view(msg, n))));
  if (msg) LocalFree(msg);
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace base
