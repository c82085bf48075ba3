#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>

#include "base/platform.h"
#include "service.h"
#include "support/env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

class RuntimeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("irvo-rt-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
#ifdef _WIN32
  const char* configVar_ = "AppData";
#else
  const char* configVar_ = "XDG_CONFIG_HOME";
#endif
};

TEST_F(RuntimeFile, PathUnderTheConfigDir) {
  ScopedEnv env(configVar_, root_.string());
  fs::path want = root_ / "calvestra" / "irvo-desktop" / "local.json";
  EXPECT_EQ(fs::path(cmd::runtimePath()), want);
}

TEST_F(RuntimeFile, ExactBytesAndPermissions) {
  ScopedEnv env(configVar_, root_.string());
  const std::string token(64, 'a');
  ASSERT_TRUE(cmd::writeRuntime("127.0.0.1:43210", token).has_value());
  auto data = base::readFile(cmd::runtimePath());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "{\"token\":\"" + token + "\",\"url\":\"http://127.0.0.1:43210\"}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(cmd::runtimePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "calvestra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "calvestra" / "irvo-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(RuntimeFile, SecondWriteTruncatesAndKeepsItPrivate) {
  ScopedEnv env(configVar_, root_.string());
  ASSERT_TRUE(cmd::writeRuntime("127.0.0.1:1", std::string(64, 'b') + "extra-long-first").has_value());
#ifndef _WIN32
  ::chmod(cmd::runtimePath().c_str(), 0644);
#endif
  ASSERT_TRUE(cmd::writeRuntime("127.0.0.1:2", std::string(64, 'c')).has_value());
  auto data = base::readFile(cmd::runtimePath());
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "{\"token\":\"" + std::string(64, 'c') + "\",\"url\":\"http://127.0.0.1:2\"}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(cmd::runtimePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a token file must never stay readable by others";
#endif
}

TEST_F(RuntimeFile, FolderThatCannotBeCreatedIsAnError) {
  // A plain file where the "calvestra" folder should be.
  { std::ofstream(root_ / "calvestra") << "x"; }
  ScopedEnv env(configVar_, root_.string());
  auto r = cmd::writeRuntime("127.0.0.1:1", std::string(64, 'd'));
  EXPECT_FALSE(r.has_value());
}

#ifndef _WIN32
// What another local user or program may have left on the way to the file.
TEST_F(RuntimeFile, HostileFoldersAndLinksAreRefusedOrReplacedNeverFollowed) {
  const fs::path victim = root_ / "victim";
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path base = root_ / "config";
  const fs::path app = base / "calvestra" / "irvo-desktop";
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;  // empty: written, as a plain file of its own
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"file is a link to a victim", [&] { fs::create_symlink(victim, app / "local.json"); }, ""},
      {"file is a dangling link", [&] { fs::create_symlink(root_ / "nowhere", app / "local.json"); }, ""},
      {"folder is a link", [&] {
         fs::remove(app);
         fs::create_symlink(elsewhere, app);
       }, "configuration folder " + app.string() + " is a link"},
      {"own folder writable by others", [&] { ::chmod((base / "calvestra").c_str(), 0777); },
       "configuration folder " + (base / "calvestra").string() + " is writable by others"},
      {"own folder writable by the group", [&] { ::chmod(app.c_str(), 0770); },
       "configuration folder " + app.string() + " is writable by others"},
      {"base writable by all", [&] { ::chmod(base.c_str(), 0777); },
       "configuration folder " + base.string() + " is writable by others"},
      {"base writable by all, owners delete only", [&] { ::chmod(base.c_str(), 01777); }, ""},
      {"own folder of another user", [&] { (void)!::chown(app.c_str(), kOtherUser, kOtherUser); },
       "configuration folder " + app.string() + " belongs to another user", true},
      {"base of another user", [&] { (void)!::chown(base.c_str(), kOtherUser, kOtherUser); },
       "configuration folder " + base.string() + " belongs to another user", true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    fs::remove_all(base);
    fs::remove_all(elsewhere);
    fs::create_directories(app);
    fs::create_directories(elsewhere);
    ::chmod(base.c_str(), 0700);
    for (const auto& d : {base / "calvestra", app, elsewhere}) ::chmod(d.c_str(), 0700);
    { std::ofstream(victim, std::ios::trunc) << "victim's bytes"; }
    ::chmod(victim.c_str(), 0644);
    c.plant();

    ScopedEnv env("XDG_CONFIG_HOME", base.string());
    auto r = cmd::writeRuntime("127.0.0.1:7", std::string(64, 'e'));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_FALSE(fs::is_symlink(app / "local.json")) << c.name;
      auto data = base::readFile((app / "local.json").string());
      ASSERT_TRUE(data) << c.name;
      EXPECT_EQ(*data, "{\"token\":\"" + std::string(64, 'e') + "\",\"url\":\"http://127.0.0.1:7\"}") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
      EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
    }
    // Nothing was written or changed through a link, and no temporary file stays.
    EXPECT_EQ(base::readFile(victim.string()).value_or(""), "victim's bytes") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    if (fs::is_directory(app) && !fs::is_symlink(app)) {
      for (const auto& e : fs::directory_iterator(app)) {
        EXPECT_EQ(e.path().filename(), "local.json") << c.name;
      }
    }
  }
}

TEST_F(RuntimeFile, FallsBackToTheTempDir) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", root_.string());
  EXPECT_EQ(fs::path(cmd::runtimePath()), root_ / "calvestra" / "irvo-desktop" / "local.json");
}
#endif

}  // namespace
