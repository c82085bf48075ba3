// The tray on the real Win32 window system (under Wine, on a private X
// server): the hidden window exists, commands posted to it change the
// mode, and closing it or ending the run's context ends Run.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doubles.h"
#include "tray/tray.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using traytest::World;

constexpr auto kLimit = 60s;  // Wine may have to start its desktop first
constexpr auto kPoll = 20ms;

std::set<HWND> trayWindows() {
  std::set<HWND> out;
  HWND h = nullptr;
  for (int i = 0; i < 1000; ++i) {
    h = FindWindowExW(nullptr, h, L"CalvestraIrvoDesktop", L"IRVO Desktop");
    if (h == nullptr) break;
    out.insert(h);
  }
  return out;
}

// Run on a thread of its own with the system's window system.
class Win32Tray : public testing::Test {
 protected:
  void TearDown() override {
    if (runner.joinable()) {
      scope.cancel();
      runner.join();
    }
  }

  // Starts Run and waits for its hidden window to appear.
  void start() {
    const auto before = trayWindows();
    std::promise<base::Result<void>> p;
    result = p.get_future();
    runner = std::thread([this, p = std::move(p)]() mutable {
      runThread = GetCurrentThreadId();
      p.set_value(tray::Run(scope.ctx, *ctrl));
    });
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end && wnd == nullptr) {
      for (HWND h : trayWindows()) {
        if (!before.contains(h)) wnd = h;
      }
      if (result.wait_for(0ms) == std::future_status::ready) break;
      if (wnd == nullptr) std::this_thread::sleep_for(kPoll);
    }
    ASSERT_NE(wnd, nullptr) << "no hidden window appeared";
  }

  bool waitMode(const std::string& mode) {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      if (ctrl->Status().Mode == mode) return true;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

  base::Result<void> take() {
    if (result.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      return base::fail("not returned");
    }
    runner.join();
    return result.get();
  }

  std::shared_ptr<World> world = std::make_shared<World>();
  std::unique_ptr<app::Controller> ctrl = traytest::makeController(world);
  base::Context::WithCancelResult scope = base::Context::WithCancel(base::Context::Background());
  std::thread runner;
  std::atomic<DWORD> runThread{0};
  std::future<base::Result<void>> result;
  HWND wnd = nullptr;
};

TEST_F(Win32Tray, HiddenWindowTakesMenuCommands) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(IsWindow(wnd));
  EXPECT_FALSE(IsWindowVisible(wnd)) << "the window is never shown";
  EXPECT_EQ(GetWindowThreadProcessId(wnd, nullptr), runThread.load()) << "the window belongs to Run's thread";
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  EXPECT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"CalvestraIrvoDesktop", &wc))
      << "the class is registered under the program's instance";

  const struct {
    WPARAM item;
    std::string mode;
    std::string call;  // the collaborator call that proves it
  } steps[] = {
      {2, "tor", "ApplyTor"}, {1, "irvo", "ApplyIrvo"}, {3, "off", "Clear"}, {2, "tor", "ApplyTor"},
      {5, "off", "Clear"},  // "Quit" sets "off" and leaves the loop running
  };
  for (const auto& s : steps) {
    world->clear();
    ASSERT_TRUE(PostMessageW(wnd, WM_COMMAND, s.item, 0));
    ASSERT_TRUE(waitMode(s.mode)) << "item " << s.item << " left the mode at " << ctrl->Status().Mode;
    const auto names = world->names();
    EXPECT_NE(std::find(names.begin(), names.end(), s.call), names.end()) << "item " << s.item;
  }
  // Mouse notifications other than a button release open nothing.
  ASSERT_TRUE(PostMessageW(wnd, tray::kCallbackMessage, 1, WM_MOUSEMOVE));
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout) << "\"Quit\" must not end Run";
  EXPECT_TRUE(IsWindow(wnd));

  world->clear();
  scope.cancel();
  ASSERT_TRUE(take());
  const auto events = world->snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "Clear");
  EXPECT_EQ(events[1].name, "Clear");
  EXPECT_EQ(ctrl->Status().Mode, "off");
}

TEST_F(Win32Tray, ButtonReleaseOverTheIconOpensTheMenuAndTheRunsEndClosesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(PostMessageW(wnd, tray::kCallbackMessage, 1, WM_RBUTTONUP));
  // A popup menu is a window of the system class "#32768"; the window may
  // exist a moment before it is shown.
  HWND menu = nullptr;
  const auto end = Clock::now() + kLimit;
  while (Clock::now() < end) {
    menu = FindWindowW(L"#32768", nullptr);
    if (menu != nullptr && IsWindowVisible(menu)) break;
    std::this_thread::sleep_for(kPoll);
  }
  ASSERT_NE(menu, nullptr) << "no popup menu appeared";
  ASSERT_TRUE(IsWindowVisible(menu)) << "the popup menu was never shown";
  EXPECT_EQ(GetWindowThreadProcessId(menu, nullptr), runThread.load());

  // Ending the run closes the menu and ends the loop.
  scope.cancel();
  ASSERT_TRUE(take());
  EXPECT_EQ(world->names(), (std::vector<std::string>{"Clear", "Clear"}));
  EXPECT_FALSE(IsWindow(menu) && IsWindowVisible(menu));
}

TEST_F(Win32Tray, ClosingTheWindowEndsRun) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(PostMessageW(wnd, WM_COMMAND, 2, 0));
  ASSERT_TRUE(waitMode("tor"));
  world->clear();

  ASSERT_TRUE(PostMessageW(wnd, WM_CLOSE, 0, 0));
  ASSERT_TRUE(take());
  EXPECT_FALSE(scope.ctx.done());
  EXPECT_EQ(world->names(), std::vector<std::string>{"Clear"});
  EXPECT_EQ(ctrl->Status().Mode, "off");
  EXPECT_FALSE(IsWindow(wnd)) << "closing destroys the window";
}

TEST_F(Win32Tray, RunsAgainInTheSameProcess) {
  // The class is already registered by an earlier run; a new window still
  // reaches this run's controller.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    world = std::make_shared<World>();
    ctrl = traytest::makeController(world);
    scope = base::Context::WithCancel(base::Context::Background());
    wnd = nullptr;
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(PostMessageW(wnd, WM_COMMAND, 1, 0));
    ASSERT_TRUE(waitMode("irvo"));
    scope.cancel();
    ASSERT_TRUE(take());
    EXPECT_EQ(ctrl->Status().Mode, "off");
  }
}

}  // namespace
