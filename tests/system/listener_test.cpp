// The program behind a listener: a real listener of this very process, so
// the lookup must come back with this test's own program.
#include "system/listener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "connectproxy/stream.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string ownProgram() {
#ifdef _WIN32
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  std::wstring w(buf, n);
  return std::string(w.begin(), w.end());  // the test's folder is ASCII
#else
  return std::filesystem::read_symlink("/proc/self/exe").string();
#endif
}

TEST(ListenerProgram, IsTheProcessThatListens) {
  auto l = connectproxy::Listener::listenLoopback();
  ASSERT_TRUE(l.has_value()) << l.error().text;
  auto found = sys::programListeningOn("127.0.0.1", l->port());
  ASSERT_TRUE(found.has_value()) << found.error().text;
#ifdef _WIN32
  EXPECT_EQ(CompareStringOrdinal(std::wstring(found->begin(), found->end()).c_str(), -1,
                                 std::wstring(ownProgram().begin(), ownProgram().end()).c_str(), -1, TRUE),
            CSTR_EQUAL)
      << *found << " vs " << ownProgram();
#else
  EXPECT_EQ(*found, ownProgram());
#endif
}

TEST(ListenerProgram, NoListenerIsAnError) {
  std::uint16_t port = 0;
  {
    auto l = connectproxy::Listener::listenLoopback();
    ASSERT_TRUE(l.has_value());
    port = l->port();
  }  // closed: nothing listens there any more
  auto found = sys::programListeningOn("127.0.0.1", port);
  ASSERT_FALSE(found.has_value()) << *found;
  EXPECT_EQ(found.error().text, "no program listens on 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(sys::programListeningOn("localhost", port).has_value());
}

#ifndef _WIN32
// Who may write a program or its folder, by owner and mode bits.
TEST(ListenerProgram, WritableByOrdinaryUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own files as root";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("irvo-listener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    mode_t folder, file;
    bool open;
  };
  const Case cases[] = {
      {0755, 0755, false},
      {0775, 0755, true},   // the group may add files beside it
      {0757, 0755, true},
      {0755, 0775, true},   // ... or change the program itself
      {0755, 0757, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.folder) + "/" + std::to_string(c.file));
    const fs::path folder = dir / "tor";
    fs::create_directories(folder);
    const fs::path program = folder / "tor";
    { std::FILE* f = std::fopen(program.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ::chmod(folder.c_str(), c.folder);
    ::chmod(program.c_str(), c.file);
    EXPECT_EQ(sys::writableByOrdinaryUsers(program.string()), c.open);
    fs::remove_all(folder);
  }
  // Owned by another user, or gone: not known to be safe.
  const fs::path program = dir / "other";
  { std::FILE* f = std::fopen(program.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ::chmod(program.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  EXPECT_FALSE(sys::writableByOrdinaryUsers(program.string()));
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(sys::writableByOrdinaryUsers(program.string()));
  EXPECT_TRUE(sys::writableByOrdinaryUsers((dir / "missing").string()));
  fs::remove_all(dir);
}
#endif

}  // namespace
