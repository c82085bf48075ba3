// A child process for the tool-runner tests. Its arguments are steps, run
// in order, until "--"; every argument after "--" is printed on a line of
// its own between "<" and ">".
//   out:TEXT   TEXT and a line feed to standard output
//   err:TEXT   TEXT and a line feed to standard error
//   exit:N     exit at once with status N
//   sleep:MS   sleep MS milliseconds
//   touch:PATH create the file PATH
//   stdin      read standard input to its end, print "stdin:" and the count
//   whoami     print the full path of this executable
// On Windows the arguments are taken from the command line exactly as
// CommandLineToArgvW splits it, and written as UTF-8.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
#endif

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) out.push_back(utf8(w[i]));
  LocalFree(w);
#else
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

std::string selfPath() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  buf[n] = 0;
  return utf8(buf);
#else
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
#endif
}

void put(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  auto args = arguments(argc, argv);
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    auto value = [&](std::size_t prefix) { return a.substr(prefix); };
    if (a.rfind("out:", 0) == 0) {
      put(stdout, value(4));
    } else if (a.rfind("err:", 0) == 0) {
      put(stderr, value(4));
    } else if (a.rfind("exit:", 0) == 0) {
      return std::atoi(value(5).c_str());
    } else if (a.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value(6).c_str())));
    } else if (a.rfind("touch:", 0) == 0) {
      std::ofstream(value(6)) << "x";
    } else if (a == "stdin") {
      std::size_t count = 0;
      char buf[256];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) count += n;
      put(stdout, "stdin:" + std::to_string(count));
    } else if (a == "whoami") {
      put(stdout, selfPath());
    } else {
      put(stderr, "unknown step: " + a);
      return 100;
    }
  }
  for (; i < args.size(); ++i) put(stdout, "<" + args[i] + ">");
  return 0;
}
