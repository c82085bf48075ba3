/*
 * Checks how a child program is started and what comes back from it: the quoting of its command
 * line, the text of a failure, the places searched for the program, and the end of a cancelled
 * run. Most tests use RunTest, which copies the helper irvo_echoargs into a folder that is the
 * whole PATH and passes steps such as "out:", "err:", "sleep:", "touch:" and "exit:" as its
 * arguments. What the helper prints, and marker files in a second folder, show whether it ran,
 * which copy ran and how far it got.
 */
#include "sys/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "fakes.h"

namespace {

using namespace std::chrono_literals;
using systest::fs::path;

TEST(ComposeCommandLine, QuotesByTheArgvRules) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "prog"},
      {{"a", "b"}, "prog a b"},
      {{""}, R"(prog "")"},
      {{"", ""}, R"(prog "" "")"},
      {{"two words"}, R"(prog "two words")"},
      {{"tab\there"}, "prog \"tab\there\""},
      {{"vt\vhere"}, "prog \"vt\vhere\""},
      {{"q\"uote"}, R"(prog "q\"uote")"},
      {{"\""}, R"(prog "\"")"},
      {{R"(a\b\c)"}, R"(prog a\b\c)"},
      {{R"(trailing\)"}, R"(prog trailing\)"},
      {{R"(\\server\share\)"}, R"(prog \\server\share\)"},
      {{R"(blank and trailing\)"}, R"(prog "blank and trailing\\")"},
      {{R"(two trailing\\)"}, R"(prog "two trailing\\\\")"},
      {{R"(back\"quote)"}, R"(prog "back\\\"quote")"},
      {{R"(\\")"}, R"(prog "\\\\\"")"},
      {{"name=IRVO block UDP/53 8.8.8.8"}, R"(prog "name=IRVO block UDP/53 8.8.8.8")"},
      {{R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)"},
       R"(prog "HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings")"},
      {{"socks=[::1]:9050", "%PATH%", "a&b|c"}, "prog socks=[::1]:9050 %PATH% a&b|c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys::composeCommandLine("prog", c.args), c.want) << c.want;
  }
  // The program's own name is quoted by the same rule, or my prog would be read as the program my
  // with a first argument prog.
  EXPECT_EQ(sys::composeCommandLine("my prog", {"x"}), R"("my prog" x)");
}

// The helper program copied alone into a folder that is the whole PATH.
class RunTest : public ::testing::Test {
 protected:
  RunTest() : pathEnv_("PATH", bin_.str()) {
    systest::copyProgram(systest::helper("irvo_echoargs"), bin_.path() / echoFile());
  }
  static std::string echoFile() { return std::string("irvo_echoargs") + systest::kExe; }

  // Stands before pathEnv_ because members are initialised in the order of their declaration and
  // pathEnv_ takes bin_.str(). Destruction goes the other way, so pathEnv_ ends before the folder
  // it names does.
  systest::TempDir bin_;
  systest::TempDir scratch_;
  testsupport::ScopedEnv pathEnv_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RunTest, EveryArgumentArrivesAsOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain"},
      {"two words"},
      {""},
      {"", "", ""},
      {"quote\"inside"},
      {"\""},
      {"\"\""},
      {R"(trailing\)"},
      {R"(two trailing\\)"},
      {R"(blank and trailing \)"},
      {R"(back\"quote)"},
      {R"(\\")"},
      {R"(\\server\share\)"},
      {"tab\there"},
      {"\t"},
      {" leading and trailing "},
      {"name=IRVO block TCP/853 9.9.9.9", "dir=out", "remoteport=853"},
      {R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)"},
      {"socks=[::1]:9050"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {R"(a\\b)", "c d", "", "e\"f\"g", R"(h\)"},
      // A shell would expand or split these; no shell is involved.
      {"*", "?", "$HOME", "%PATH%", "`id`", ";", "a|b", "a&b", "a>b", "'", "^"},
  };
  for (const auto& args : cases) {
    // The helper's reply is expected to have no line for the leading "--", just one bracketed line
    // for each argument after it. The brackets keep empty arguments and outer blanks visible: {"",
    // "", ""} must come back as three lines of <>.
    std::vector<std::string> full = {"--"};
    full.insert(full.end(), args.begin(), args.end());
    std::string want;
    for (const auto& a : args) want += "<" + a + ">\n";
    auto got = sys::runOutput(ctx_, "irvo_echoargs", full);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, want);
  }
}

TEST_F(RunTest, FailureTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::optional<std::string> want;  // nullopt: success
  };
  // The error text is the output of both streams in the order written, with the white space at
  // both ends cut off; the exit status stands in only when nothing is left. In the last case but
  // one, blanks and a tab are written, nothing remains of them, and the text is "exit status 7".
  const std::vector<Case> cases = {
      {"success drops the output", {"out:all fine", "err:warning"}, std::nullopt},
      {"one line between blanks", {"out:  \t The object already exists.  \t", "exit:1"}, "The object already exists."},
      {"blank lines around", {"out:", "err:  ", "out:\tmessage\t", "err:", "exit:2"}, "message"},
      {"output and error in order",
       {"out:one", "err:two", "out:three", "err:four", "exit:1"},
       "one\ntwo\nthree\nfour"},
      {"exit status not reported when output", {"err:denied", "exit:5"}, "denied"},
      {"nothing written", {"exit:3"}, "exit status 3"},
      {"only white space written", {"out:   ", "err:\t", "exit:7"}, "exit status 7"},
      {"standard input is empty", {"stdin", "exit:1"}, "stdin:0"},
  };
  for (const auto& c : cases) {
    auto got = sys::run(ctx_, "irvo_echoargs", c.steps);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, *c.want) << c.name;
  }
}

TEST_F(RunTest, MissingProgram) {
  auto got = sys::run(ctx_, "irvo_no_such_tool", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("\"irvo_no_such_tool\": executable file not found"), std::string::npos)
      << got.error().text;
  auto out = sys::runOutput(ctx_, "irvo_no_such_tool", {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text, got.error().text);
}

TEST_F(RunTest, NeverRunsFromTheCurrentDirectory) {
  // The current directory holds a program found nowhere on PATH, one under
  // the same name as the one on PATH, and both again in a subfolder; PATH
  // also names the current directory in every relative way.
  systest::TempDir cwd;
  systest::fs::create_directories(cwd.path() / "sub");
  for (const auto& dir : {cwd.path(), cwd.path() / "sub"}) {
    systest::copyProgram(systest::helper("irvo_echoargs"), dir / (std::string("irvo_planted") + systest::kExe));
    systest::copyProgram(systest::helper("irvo_echoargs"), dir / echoFile());
  }
  std::string sep(1, systest::kPathSep);
  // With a semicolon as separator this reads .;;sub; then bin_, then ;sub/;.. and so has an empty
  // entry too. Relative entries stand before bin_, so a lookup that honoured them would meet the
  // planted copy of the helper first.
  testsupport::ScopedEnv relative("PATH", "." + sep + sep + "sub" + sep + bin_.str() + sep + "sub/" + sep + ".." );
  systest::ScopedCwd inside(cwd.path());

  // The planted program would create this file, so its absence shows that nothing ran, which the
  // error text alone would not.
  path marker = scratch_.path() / "planted-ran";
  auto planted = sys::run(ctx_, "irvo_planted", {"touch:" + marker.string()});
  ASSERT_FALSE(planted.has_value());
  EXPECT_NE(planted.error().text.find("executable file not found"), std::string::npos) << planted.error().text;
  EXPECT_FALSE(systest::fs::exists(marker));

  // Other copies carry this name, so the child has to say which one it is; equivalent compares the
  // files themselves, so another spelling of the same path still passes.
  auto who = sys::runOutput(ctx_, "irvo_echoargs", {"whoami"});
  ASSERT_TRUE(who.has_value()) << who.error().text;
  path ran(std::string(base::trimSpace(*who)));
  EXPECT_TRUE(systest::fs::equivalent(ran, bin_.path() / echoFile())) << ran.string();
}

TEST_F(RunTest, NeverRunsFromTheApplicationDirectory) {
  // The test's own folder holds the helper; it is also the current
  // directory, and PATH names only an empty folder.
  systest::TempDir empty;
  // Takes the place of the fixture's PATH. Windows' own search for a bare program name tries the
  // application's folder and the current directory before PATH, and here that one folder holds the
  // helper.
  testsupport::ScopedEnv only("PATH", empty.str());
  systest::ScopedCwd inside(systest::selfDir());
  path marker = scratch_.path() / "app-dir-ran";
  auto got = sys::run(ctx_, "irvo_echoargs", {"touch:" + marker.string()});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("executable file not found"), std::string::npos) << got.error().text;
  EXPECT_FALSE(systest::fs::exists(marker));
}

#ifdef _WIN32
TEST_F(RunTest, WindowsToolsComeFromTheSystemFolderOnly) {
  // A netsh, route and reg of someone else's first on PATH are never taken;
  // the fakes stand in the system folder.
  systest::FakeTools tools;
  testsupport::ScopedEnv onPath("PATH", bin_.str());
  for (const char* name : {"netsh", "route", "reg"}) {
    systest::copyProgram(systest::helper("irvo_echoargs"), bin_.path() / (std::string(name) + ".exe"));
  }
  wchar_t buf[MAX_PATH];
  const path system(std::wstring(buf, GetSystemDirectoryW(buf, MAX_PATH)));
  for (const char* name : {"netsh", "route", "reg", "NETSH.EXE"}) {
    const std::string got = sys::lookPath(name);
    ASSERT_FALSE(got.empty()) << name;
    EXPECT_TRUE(systest::fs::equivalent(path(got).parent_path(), system)) << name << ": " << got;
  }
  EXPECT_TRUE(systest::fs::equivalent(path(sys::lookPath(echoFile())).parent_path(), bin_.path()))
      << "other programs still come from PATH";
}

TEST_F(RunTest, BatchFilesAreNotRun) {
  // cmd.exe would read the command line by rules of its own.
  systest::writeText(bin_.path() / "irvo_batch.bat", "@echo ran\r\n@exit /b 3\r\n");
  testsupport::ScopedEnv ext("PATHEXT", ".BAT;.CMD;.COM;.EXE");
  auto got = sys::run(ctx_, "irvo_batch", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("executable file not found"), std::string::npos) << got.error().text;
}
#endif

TEST_F(RunTest, CancellationKillsTheChild) {
  struct Case {
    const char* name;
    bool outputForm;   // the gateway-discovery form instead of run
    bool deadline;     // a deadline ends the scope instead of a cancel
    std::vector<std::string> steps;
    std::string want;
  };
  // The file tells the canceller that the child is running; a cancel before that would start
  // nothing. In the second and fourth case it comes after "out:partial", so the output has been
  // written by the time of the cancel: run then reports "partial", while the output form reports
  // the cancel.
  const std::string touch = "touch:" + (scratch_.path() / "started").string();
  const std::vector<Case> cases = {
      {"cancelled while sleeping", false, false, {touch, "sleep:120000"}, "context canceled"},
      {"output written before the cancel wins", false, false, {"out:partial", touch, "sleep:120000"}, "partial"},
      {"deadline passes while sleeping", false, true, {"sleep:120000"}, "context deadline exceeded"},
      {"output form cancelled", true, false, {"out:partial", touch, "sleep:120000"}, "context canceled"},
  };
  for (const auto& c : cases) {
    // A file left by the case before would let the canceller fire before this case's child is up.
    systest::fs::remove(scratch_.path() / "started");
    auto scope = c.deadline ? base::Context::WithTimeout(ctx_, 300ms) : base::Context::WithCancel(ctx_);
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&, cancel = scope.cancel] {
        systest::waitForFile(scratch_.path() / "started");
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    std::string text;
    if (c.outputForm) {
      auto got = sys::runOutput(scope.ctx, "irvo_echoargs", c.steps);
      ASSERT_FALSE(got.has_value()) << c.name;
      text = got.error().text;
    } else {
      auto got = sys::run(scope.ctx, "irvo_echoargs", c.steps);
      ASSERT_FALSE(got.has_value()) << c.name;
      text = got.error().text;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(text, c.want) << c.name;
    // The runner waits for the child's exit, so returning long before the
    // child's sleep ends means it was killed.
    EXPECT_LT(elapsed, 60s) << c.name;
  }
}

TEST_F(RunTest, EndedScopeStartsNothing) {
  auto scope = base::Context::WithCancel(ctx_);
  scope.cancel();
  path marker = scratch_.path() / "ran";
  auto got = sys::run(scope.ctx, "irvo_echoargs", {"touch:" + marker.string()});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "context canceled");
  EXPECT_FALSE(systest::fs::exists(marker));
}

TEST_F(RunTest, IgnoredFormWaitsWhateverTheOutcome) {
  path marker = scratch_.path() / "done";
  // The touch step comes after a sleep of 200 ms, so the marker exists on return only if the call
  // waited. The second call names a program that does not exist and must simply return.
  sys::runIgnored("irvo_echoargs", {"out:dropped", "sleep:200", "touch:" + marker.string(), "exit:9"});
  EXPECT_TRUE(systest::fs::exists(marker)) << "returns only after the child exited";
  sys::runIgnored("irvo_no_such_tool", {"x"});
}

TEST_F(RunTest, OutputFormReadsStandardOutputOnly) {
  auto got = sys::runOutput(ctx_, "irvo_echoargs", {"out:a", "err:dropped", "out:c"});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, "a\nc\n");
  // On a failure the output form gives the status, not what was written; run would report "table"
  // for the same steps.
  auto failed = sys::runOutput(ctx_, "irvo_echoargs", {"out:table", "exit:5"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "exit status 5");
}

}  // namespace
