#include "options.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempFile;

// Every case runs with the token variables and the control URL unset, so
// only what the case sets is in play.
class ParseOptions : public ::testing::Test {
 protected:
  ScopedEnv control_{"IRVO_CONTROL_URL", std::nullopt};
  ScopedEnv token_{"IRVO_MID_TOKEN", std::nullopt};
  ScopedEnv tokenFile_{"IRVO_MID_TOKEN_FILE", std::nullopt};
};

TEST_F(ParseOptions, Defaults) {
  auto o = cmd::parseOptions({});
  EXPECT_EQ(o.control, "https://control.irvo.calvestra.com");
  EXPECT_EQ(o.token, "");
  EXPECT_EQ(o.tokenFile, "");
  EXPECT_EQ(o.server, "iad-1");
  EXPECT_EQ(o.socks, "127.0.0.1:9050");
}

TEST_F(ParseOptions, SyntaxTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string server;
    std::string socks;
  };
  const Case cases[] = {
      {"one dash, next argument", {"-server", "fra-2"}, "fra-2", "127.0.0.1:9050"},
      {"two dashes, equals", {"--server=fra-2"}, "fra-2", "127.0.0.1:9050"},
      {"one dash, equals", {"-server=fra-2"}, "fra-2", "127.0.0.1:9050"},
      {"empty value", {"-server="}, "", "127.0.0.1:9050"},
      {"empty value as next argument", {"-server", ""}, "", "127.0.0.1:9050"},
      {"value may start with a dash", {"-server", "-x"}, "-x", "127.0.0.1:9050"},
      {"value keeps further equals signs", {"--server=a=b"}, "a=b", "127.0.0.1:9050"},
      {"last one wins", {"-server", "a", "--server", "b"}, "b", "127.0.0.1:9050"},
      {"both options", {"-tor-socks", "127.0.0.1:9150", "-server", "x"}, "x", "127.0.0.1:9150"},
      {"stops at first non-option", {"-server", "a", "extra", "-tor-socks", "h:1"}, "a", "127.0.0.1:9050"},
      {"stops after --", {"--", "-server", "a"}, "iad-1", "127.0.0.1:9050"},
      {"single dash is a non-option", {"-", "-server", "a"}, "iad-1", "127.0.0.1:9050"},
      {"help request keeps defaults", {"-h", "-server", "a"}, "iad-1", "127.0.0.1:9050"},
      {"--help keeps defaults", {"--help"}, "iad-1", "127.0.0.1:9050"},
      {"undefined option ends parsing", {"-bogus", "x", "-server", "a"}, "iad-1", "127.0.0.1:9050"},
      {"earlier values survive an error", {"-server", "a", "-bogus", "-tor-socks", "h:1"}, "a", "127.0.0.1:9050"},
      {"missing value is an error", {"-tor-socks", "h:1", "-server"}, "iad-1", "h:1"},
      {"three dashes is bad syntax", {"---server", "a"}, "iad-1", "127.0.0.1:9050"},
      {"dash equals is bad syntax", {"-=a", "-server", "b"}, "iad-1", "127.0.0.1:9050"},
      {"names are case-sensitive", {"-Server", "a"}, "iad-1", "127.0.0.1:9050"},
  };
  for (const auto& c : cases) {
    auto o = cmd::parseOptions(c.args);
    EXPECT_EQ(o.server, c.server) << c.name;
    EXPECT_EQ(o.socks, c.socks) << c.name;
  }
}

TEST_F(ParseOptions, Lockdown) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lockdown;
    std::string error;  // empty: usable
  };
  const std::string bad = "irvo-desktop: -lockdown takes on or off, not ";
  const Case cases[] = {
      {"default is off", {}, "off", ""},
      {"on as the next argument", {"--lockdown", "on"}, "on", ""},
      {"on after an equals sign, one dash", {"-lockdown=on"}, "on", ""},
      {"off", {"-lockdown", "off"}, "off", ""},
      {"beside the other options", {"-server", "fra-2", "--lockdown=on", "-tor-socks", "h:1"}, "on", ""},
      {"other words are refused", {"--lockdown", "yes"}, "yes", bad + "\"yes\""},
      {"values are case-sensitive", {"--lockdown=ON"}, "ON", bad + "\"ON\""},
      {"empty value is refused", {"--lockdown="}, "", bad + "\"\""},
      {"missing value is refused, not taken as off", {"-server", "a", "--lockdown"}, "", bad + "\"\""},
      {"after a non-option it is not read", {"extra", "--lockdown", "on"}, "off", ""},
      {"after an undefined option it is not read", {"-bogus", "--lockdown", "on"}, "off", ""},
  };
  for (const auto& c : cases) {
    auto o = cmd::parseOptions(c.args);
    EXPECT_EQ(o.lockdown, c.lockdown) << c.name;
    EXPECT_EQ(cmd::optionsError(o), c.error) << c.name;
  }
}

TEST_F(ParseOptions, ControlDefaultComesFromTheEnvironmentTrimmed) {
  {
    ScopedEnv env("IRVO_CONTROL_URL", " \thttps://cp.test.invalid/base \n");
    EXPECT_EQ(cmd::parseOptions({}).control, "https://cp.test.invalid/base");
    EXPECT_EQ(cmd::parseOptions({"-control", "https://other.invalid"}).control, "https://other.invalid");
  }
  {
    ScopedEnv env("IRVO_CONTROL_URL", "   ");
    EXPECT_EQ(cmd::parseOptions({}).control, "https://control.irvo.calvestra.com");
  }
}

TEST_F(ParseOptions, TokenPrecedence) {
  TempFile optionFile("  from-option-file \r\n");
  TempFile envFile("\tfrom-env-file\n");
  struct Case {
    const char* name;
    std::optional<std::string> envToken;
    std::optional<std::string> envFile;
    std::vector<std::string> args;
    std::string token;
    std::string tokenFile;
  };
  const Case cases[] = {
      {"option wins over all", "env ", envFile.path(), {"-token", "opt", "-token-file", optionFile.path()}, "opt",
       optionFile.path()},
      {"environment token, untrimmed", "env ", envFile.path(), {}, "env ", envFile.path()},
      {"environment token wins over an option file", "env", std::nullopt, {"-token-file", optionFile.path()}, "env",
       optionFile.path()},
      {"option file, trimmed", std::nullopt, envFile.path(), {"-token-file", optionFile.path()}, "from-option-file",
       optionFile.path()},
      {"environment file is the default file", std::nullopt, envFile.path(), {}, "from-env-file", envFile.path()},
      {"empty environment token falls through", "", envFile.path(), {}, "from-env-file", envFile.path()},
      {"unreadable file leaves the token empty", std::nullopt, std::nullopt, {"-token-file", optionFile.path() + ".missing"},
       "", optionFile.path() + ".missing"},
      {"empty option token falls through", "env", std::nullopt, {"-token="}, "env", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv t("IRVO_MID_TOKEN", c.envToken);
    ScopedEnv f("IRVO_MID_TOKEN_FILE", c.envFile);
    auto o = cmd::parseOptions(c.args);
    EXPECT_EQ(o.token, c.token) << c.name;
    EXPECT_EQ(o.tokenFile, c.tokenFile) << c.name;
  }
}

TEST_F(ParseOptions, TokenFileVariableIsUntrimmed) {
  TempFile file("tok\n");
  std::string withBlank = " ";
  withBlank += file.path();
  ScopedEnv f("IRVO_MID_TOKEN_FILE", withBlank);
  auto o = cmd::parseOptions({});
  EXPECT_EQ(o.tokenFile, withBlank);
  EXPECT_EQ(o.token, "") << "a path with a leading blank names another file";
}

}  // namespace
