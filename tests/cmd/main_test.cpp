#include "main.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/env.h"

namespace {

const char kUsage[] =
    "Calvestra Corporation\xC2\xAE IRVO Desktop\n"
    "\n"
    "  irvo-desktop selftest\n"
    "  irvo-desktop run --control https://control.irvo.calvestra.com --token-file session\n"
    "  irvo-desktop daemon --control https://control.irvo.calvestra.com --token-file session\n"
    "  irvo-desktop status\n"
    "  irvo-desktop mode irvo|tor|off\n"
    "\n"
    "Default mode is IRVO VPN. Tor uses a local Tor client and does not call Calvestra.\n"
    "The browser extension remains browser-only. This process is the device-wide client.\n";

struct Run {
  int code;
  std::string out;
  std::string err;
};

Run run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = cmd::dispatch(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Dispatch, UsageCases) {
  testsupport::ScopedEnv env("IRVO_CONTROL_URL", std::nullopt);
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{}, 2},
      {{"help"}, 0},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"help", "extra", "args"}, 0},
      {{"Run"}, 2},
      {{"HELP"}, 2},
      {{"bogus"}, 2},
      {{""}, 2},
      {{"-help"}, 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.err, kUsage) << label;
    EXPECT_EQ(r.out, "") << label;
  }
}

TEST(Dispatch, UsageShowsTheBuiltInControlURLWhateverTheEnvironmentSays) {
  testsupport::ScopedEnv env("IRVO_CONTROL_URL", " https://cp.test.invalid ");
  auto r = run({"help"});
  EXPECT_EQ(r.err, kUsage);
  EXPECT_EQ(r.err.find("cp.test.invalid"), std::string::npos);
}

TEST(Dispatch, ClientCommandsGoToTheClient) {
  // An empty config folder: no runtime file, so no request is sent.
  testsupport::TempFile marker("");
  std::string dir = marker.path() + ".d";
#ifdef _WIN32
  testsupport::ScopedEnv env("AppData", dir);
#else
  testsupport::ScopedEnv env("XDG_CONFIG_HOME", dir);
#endif
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"mode", "off"}, {"mode", "bogus"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "IRVO Desktop daemon is not running\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatch, SelftestWritesItsReportAndExitsByIt) {
  auto r = run({"selftest", "ignored"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "userspace irvo-wireguard carried irvo-tunnel-ok and blocked a dial after Down\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
