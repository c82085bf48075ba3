#include <gtest/gtest.h>

#include <filesystem>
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
TEST_F(RuntimeFile, FallsBackToTheTempDir) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", root_.string());
  EXPECT_EQ(fs::path(cmd::runtimePath()), root_ / "calvestra" / "irvo-desktop" / "local.json");
}
#endif

}  // namespace
