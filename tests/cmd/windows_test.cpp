// The Windows side of the service: how a closing console waits for the
// clean-up, and the access list of the runtime file and its folders.
#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <vector>

#include "base/wintext.h"
#include "service.h"
#include "support/env.h"

namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, InterruptCancelsAtOnceAndCloseWaitsForTheCleanup) {
  {
    cmd::SignalWatch w;
    EXPECT_TRUE(cmd::platform::consoleEvent(CTRL_C_EVENT));
    EXPECT_TRUE(w.context().done());
  }
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    cmd::SignalWatch w;
    auto handled = std::async(std::launch::async, [event] { return cmd::platform::consoleEvent(event); });
    ASSERT_TRUE(w.context().waitFor(10s)) << event;
    // Stopping the watch is the first clean-up step, not the last: the
    // handler still holds the process.
    w.stop();
    EXPECT_EQ(handled.wait_for(200ms), std::future_status::timeout) << "returned before the clean-up, event " << event;
    w.finish();
    ASSERT_EQ(handled.wait_for(10s), std::future_status::ready) << event;
    EXPECT_TRUE(handled.get()) << event;
  }
  // No watch: the system's default handling.
  EXPECT_FALSE(cmd::platform::consoleEvent(CTRL_CLOSE_EVENT));
}

// The SIDs that the access list of path allows, and whether it is
// protected from inheritance.
struct Access {
  std::vector<std::string> sids;
  bool protectedList = false;
};

Access accessOf(const std::string& path) {
  Access a;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(base::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return a;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  a.protectedList = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      a.sids.push_back("not an allow entry");
      continue;
    }
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
      a.sids.push_back(base::narrow(text));
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return a;
}

// Wine keeps the entries of the access list a file is created with (not
// always its protection flag), but reports a list made from the Unix
// permissions for a folder whose list was set afterwards.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(RuntimeAccess, FileAndFoldersAreForTheUserAndSystemAlone) {
  namespace fs = std::filesystem;
  std::random_device rd;
  fs::path root = fs::temp_directory_path() / ("irvo-acl-" + std::to_string(rd()));
  fs::create_directories(root / "calvestra");  // an existing folder gets the list too
  testsupport::ScopedEnv env("AppData", root.string());
  ASSERT_TRUE(cmd::writeRuntime("127.0.0.1:9", std::string(64, 'f')).has_value());
  const fs::path app = root / "calvestra" / "irvo-desktop";
  std::vector<fs::path> checked = {app / "local.json"};
  if (!underWine()) {
    checked.push_back(app);
    checked.push_back(root / "calvestra");
  }
  for (const auto& p : checked) {
    Access a = accessOf(p.string());
    if (!underWine()) {
      EXPECT_TRUE(a.protectedList) << p;
    }
    ASSERT_EQ(a.sids.size(), 2u) << p;
    EXPECT_EQ(a.sids[0], "S-1-5-18") << p;  // SYSTEM
    EXPECT_NE(a.sids[1], "S-1-1-0") << p;   // not Everyone
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
#endif
