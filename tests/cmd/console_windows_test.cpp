// Console output on Windows: text written through ConsoleBuf must appear in
// the console as the right characters whatever the console's code page, and
// a stream that is not a console must keep its UTF-8 bytes. The console's
// screen buffer is read back with ReadConsoleOutputCharacterW.
#include "console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/wintext.h"

namespace {

// A console screen buffer of its own for each case, read back as text.
class Screen {
 public:
  explicit Screen(bool inheritable = false) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    h_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   CONSOLE_TEXTMODE_BUFFER, nullptr);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  ~Screen() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE handle() const { return h_; }

  // The first `lines` rows, trailing blanks removed, each ended by a line feed.
  std::wstring text(int lines) const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(h_, &info)) return L"(no screen buffer)";
    std::wstring all;
    for (SHORT row = 0; row < lines; ++row) {
      std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD got = 0;
      if (!ReadConsoleOutputCharacterW(h_, line.data(), info.dwSize.X, COORD{0, row}, &got)) got = 0;
      line.resize(got);
      line.erase(line.find_last_not_of(L' ') + 1);
      all += line + L"\n";
    }
    return all;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The test process needs a console. Under CTest its standard handles are
// pipes, and Wine gives it no usable console, so it makes a new one (which
// needs a display: CTest runs this test on a private X server). The output
// code page is set to one that is not UTF-8, as a Western console has by
// default: bytes written to the console would be read as CP437.
class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    if (GetConsoleOutputCP() == 0) {
      FreeConsole();
      ASSERT_TRUE(AllocConsole()) << "no console can be made here: " << base::systemErrorText(GetLastError());
    }
    oldCP_ = GetConsoleOutputCP();
    ASSERT_NE(oldCP_, 0u) << "the console does not answer";
    ASSERT_TRUE(SetConsoleOutputCP(437));
  }
  void TearDown() override {
    if (oldCP_ != 0) SetConsoleOutputCP(oldCP_);
  }

 private:
  UINT oldCP_ = 0;
};

TEST_F(ConsoleTest, TextArrivesAsCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each one written and flushed on its own
    std::wstring screen;              // the first row
  };
  const std::vector<Case> cases = {
      {"usage line", {"Calvestra Corporation\xC2\xAE IRVO Desktop\n"}, L"Calvestra Corporation\u00AE IRVO Desktop\n"},
      {"two-byte character split across writes", {"a\xC2", "\xAE" "b\n"}, L"a\u00AEb\n"},
      {"three-byte character split across writes", {"\xE2", "\x82", "\xAC\n"}, L"\u20AC\n"},
      {"bytes that are not UTF-8", {"x\xFFy\n"}, L"x\uFFFDy\n"},
      {"no line end, shown on flush", {"tail\xC2\xAE"}, L"tail\u00AE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen;
    ASSERT_NE(screen.handle(), INVALID_HANDLE_VALUE) << base::systemErrorText(GetLastError());
    {
      cmd::ConsoleBuf buf(screen.handle());
      std::ostream os(&buf);
      for (const auto& w : c.writes) {
        os << w;
        os.flush();
      }
      EXPECT_TRUE(os.good());
    }
    EXPECT_EQ(screen.text(1), c.screen);
  }
}

TEST_F(ConsoleTest, StandardStreamsFollowTheirHandles) {
  // Error stream on the console, output stream on a file.
  Screen screen;
  ASSERT_NE(screen.handle(), INVALID_HANDLE_VALUE);
  wchar_t dir[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
  const std::wstring path = std::wstring(dir) + L"irvo-console-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE oldOut = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE oldErr = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, file);
  SetStdHandle(STD_ERROR_HANDLE, screen.handle());

  // The streams' own buffers, as std::ios sees them (ostringstream's rdbuf()
  // always names its string buffer).
  std::ostringstream outText;
  std::ostringstream errText;
  std::ostream& out = outText;
  std::ostream& err = errText;
  std::streambuf* const outBuf = out.rdbuf();
  std::streambuf* const errBuf = err.rdbuf();
  {
    const cmd::ConsoleOutput console(out, err);
    EXPECT_EQ(out.rdbuf(), outBuf) << "a stream to a file must keep its bytes";
    EXPECT_NE(err.rdbuf(), errBuf) << "a stream to a console must write through the console";
    err << "Calvestra Corporation\xC2\xAE IRVO Desktop\n";
    out << "Calvestra Corporation\xC2\xAE IRVO Desktop\n";
  }
  EXPECT_EQ(out.rdbuf(), outBuf);
  EXPECT_EQ(err.rdbuf(), errBuf);
  SetStdHandle(STD_OUTPUT_HANDLE, oldOut);
  SetStdHandle(STD_ERROR_HANDLE, oldErr);
  CloseHandle(file);
  DeleteFileW(path.c_str());

  EXPECT_EQ(screen.text(1), L"Calvestra Corporation\u00AE IRVO Desktop\n");
  EXPECT_EQ(outText.str(), "Calvestra Corporation\xC2\xAE IRVO Desktop\n");
  EXPECT_EQ(errText.str(), "");
}

// The real program, started with its error stream on a console screen
// buffer: the usage text must show the registered sign there.
TEST_F(ConsoleTest, ProgramUsageOnAConsole) {
  const char* exe = std::getenv("IRVO_DESKTOP_EXE");
  ASSERT_TRUE(exe != nullptr && *exe != '\0') << "IRVO_DESKTOP_EXE names the program to run";
  const Screen screen(true);
  ASSERT_NE(screen.handle(), INVALID_HANDLE_VALUE);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = screen.handle();
  si.hStdError = screen.handle();
  PROCESS_INFORMATION pi{};
  std::wstring line = L"\"" + base::widen(exe) + L"\" help";
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      << base::systemErrorText(GetLastError());
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
  const std::wstring shown = screen.text(1);
  EXPECT_EQ(shown.substr(0, shown.find(L'\n') + 1), L"Calvestra Corporation\u00AE IRVO Desktop\n");
}

}  // namespace
