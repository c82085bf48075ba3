// The tray's logic, driven through the headless window system: messages
// are posted to the hidden window from the test's thread while Run pumps
// them on its own, and the window-system calls and the controller's
// collaborators write one shared log.
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doubles.h"
#include "support/headless.h"

namespace {

using namespace std::chrono_literals;
using traytest::World;
using traytest::Headless;

constexpr auto kLimit = std::chrono::milliseconds(20000);

// The collaborators' calls only, without the window system's.
std::vector<std::string> modeCalls(const std::vector<traytest::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.ctx) out.push_back(e.name);
  }
  return out;
}

TEST(CommandID, MapsIdentifiersToWords) {
  const struct {
    std::uint16_t id;
    std::string_view word;
  } cases[] = {
      {1, "irvo"}, {2, "tor"}, {3, "off"}, {5, "quit"}, {0, "quit"}, {4, "quit"}, {6, "quit"}, {0xFFFF, "quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::commandID(c.id), c.word) << c.id;
}

TEST(ApplyCommand, AsksForTheWordsModeUnderTheGivenScope) {
  const struct {
    std::string word;
    std::vector<std::string> calls;  // starting from mode "tor"
    std::string mode;
  } cases[] = {
      {"irvo", {"Connect", "ApplyIrvo"}, "irvo"},
      {"tor", {"Inspect", "ApplyTor"}, "tor"},
      {"off", {"Clear"}, "off"},
      {"quit", {"Clear"}, "off"},
      {"", {}, "tor"},
      {"Quit", {}, "tor"},
      {"on", {}, "tor"},
      {"irvo ", {}, "tor"},
  };
  for (const auto& c : cases) {
    auto world = std::make_shared<World>();
    auto ctrl = traytest::makeController(world);
    ASSERT_TRUE(ctrl->SetMode(base::Context::Background(), "tor"));
    world->clear();

    auto scope = base::Context::WithCancel(base::Context::Background());
    tray::applyCommand(c.word, *ctrl, scope.ctx);
    const auto events = world->snapshot();
    EXPECT_EQ(modeCalls(events), c.calls) << "word \"" << c.word << "\"";
    EXPECT_EQ(ctrl->Status().Mode, c.mode) << "word \"" << c.word << "\"";
    scope.cancel();
    for (const auto& e : events) EXPECT_TRUE(e.ctx->done()) << e.name << " ran under another scope";
  }
}

TEST(ApplyCommand, RefusedChangeIsNotReported) {
  auto world = std::make_shared<World>();
  world->setFailure("Clear", "clear failed");
  auto ctrl = traytest::makeController(world);
  tray::applyCommand("off", *ctrl, base::Context::Background());
  EXPECT_EQ(modeCalls(world->snapshot()), std::vector<std::string>{"Clear"});
}

// Run on a thread of its own, against a headless window system whose
// trace goes into the same log as the controller's collaborators.
class TrayRun : public testing::Test {
 protected:
  void TearDown() override {
    if (runner.joinable()) {
      scope.cancel();
      // A loop that the run's end failed to stop is stopped here, so that a
      // failing test does not hang.
      if (!returned() && wnd != 0) ui->postMessage(wnd, tray::kWmDestroy, 0, 0);
      runner.join();
    }
  }

  // Starts Run and, unless told otherwise, waits until its loop waits for
  // messages.
  void start(Headless::Options opts = {}, bool waitForLoop = true) {
    ui = std::make_unique<Headless>(opts);
    ui->setTrace([w = world](std::string_view call) { w->add(std::string(call)); });
    std::promise<base::Result<void>> p;
    result = p.get_future();
    runner = std::thread([this, p = std::move(p)]() mutable {
      p.set_value(lookEvery.count() > 0 ? tray::Run(scope.ctx, *ctrl, *ui, tray::RunOptions{endSession, lookEvery})
                                        : tray::Run(scope.ctx, *ctrl, *ui, endSession));
    });
    runID = runner.get_id();
    if (!waitForLoop) return;
    ASSERT_TRUE(ui->waitIdle(kLimit)) << "the message loop never waited";
    wnd = ui->waitWindow(0ms);
  }

  // Posts to the hidden window and waits until the loop has handled it.
  void post(std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
    ASSERT_TRUE(ui->postMessage(wnd, msg, wParam, lParam));
    ASSERT_TRUE(ui->waitIdle(kLimit)) << "message " << msg << " was not handled";
  }

  bool returned(std::chrono::milliseconds limit = kLimit) {
    return result.wait_for(limit) == std::future_status::ready;
  }

  // Cancels the run and takes Run's result.
  base::Result<void> finish() {
    scope.cancel();
    if (!returned()) {
      ADD_FAILURE() << "Run did not return after its context ended";
      return base::fail("not returned");
    }
    runner.join();
    return result.get();
  }

  // Waits for Run to return by itself.
  base::Result<void> ended() {
    if (!returned()) {
      ADD_FAILURE() << "Run did not return";
      return base::fail("not returned");
    }
    runner.join();
    return result.get();
  }

  std::shared_ptr<World> world = std::make_shared<World>();
  std::unique_ptr<app::Controller> ctrl = traytest::makeController(world);
  base::Context::WithCancelResult scope = base::Context::WithCancel(base::Context::Background());
  std::unique_ptr<Headless> ui;
  std::thread runner;
  std::thread::id runID;  // Run's thread, also after it has ended
  std::function<void()> endSession;  // handed to Run
  std::chrono::milliseconds lookEvery{0};  // handed to Run when not zero
  std::future<base::Result<void>> result;
  tray::Handle wnd = 0;
};

TEST_F(TrayRun, CreatesHiddenWindowAndIconWithoutTouchingTheMode) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(wnd, 0u);

  EXPECT_EQ(world->names(),
            (std::vector<std::string>{"RegisterClassExW", "CreateWindowExW", "LoadIconW", "Shell_NotifyIconW 0"}));

  const auto classes = ui->classes();
  ASSERT_EQ(classes.size(), 1u);
  const auto& c = classes[0];
  EXPECT_EQ(c.className, u"CalvestraIrvoDesktop");
  EXPECT_EQ(c.style, 0u);
  EXPECT_TRUE(c.hasProc);
  EXPECT_EQ(c.clsExtra, 0);
  EXPECT_EQ(c.wndExtra, 0);
  EXPECT_NE(c.instance, 0u);
  EXPECT_EQ(c.icon, 0u);
  EXPECT_EQ(c.cursor, 0u);
  EXPECT_EQ(c.background, 0u);
  EXPECT_FALSE(c.hasMenuName);
  EXPECT_EQ(c.iconSm, 0u);

  const auto windows = ui->windows();
  ASSERT_EQ(windows.size(), 1u);
  const auto& w = windows[0];
  EXPECT_EQ(w.handle, wnd);
  EXPECT_EQ(w.className, u"CalvestraIrvoDesktop");
  EXPECT_EQ(w.title, u"IRVO Desktop");
  EXPECT_EQ(w.exStyle, 0u);
  EXPECT_EQ(w.style, 0u);
  EXPECT_EQ(w.x | w.y | w.width | w.height, 0);
  EXPECT_EQ(w.parent, 0u);
  EXPECT_EQ(w.menu, 0u);
  EXPECT_EQ(w.instance, c.instance) << "the window must come from the class's instance";
  EXPECT_FALSE(w.visible);

  const auto icons = ui->iconCalls();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].command, tray::kNimAdd);
  const tray::NotifyIcon& nid = icons[0].data;
  EXPECT_EQ(nid.size, 296u);
  EXPECT_EQ(nid.wnd, wnd);
  EXPECT_EQ(nid.id, 1u);
  EXPECT_EQ(nid.flags, 7u);
  EXPECT_EQ(nid.callbackMessage, 1025u);
  EXPECT_EQ(nid.icon, Headless::kShieldIcon) << "the icon must be the system's shield";
  const std::u16string tip = u"Calvestra Corporation\u00AE IRVO Desktop";
  EXPECT_EQ(std::u16string(nid.tip.data(), tip.size()), tip);
  EXPECT_TRUE(std::all_of(nid.tip.begin() + static_cast<std::ptrdiff_t>(tip.size()), nid.tip.end(),
                          [](char16_t u) { return u == 0; }))
      << "the tooltip must end in zeros";
  EXPECT_EQ(ui->iconsShown(), 1u);

  EXPECT_EQ(ctrl->Status().Mode, "off");
  ASSERT_TRUE(finish());
}

TEST_F(TrayRun, MenuCommandsSwitchModesUnderTheRunsContext) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    std::uint64_t wParam;
    std::vector<std::string> calls;
    std::string mode;
  } steps[] = {
      {2, {"Inspect", "ApplyTor"}, "tor"},
      {1, {"Connect", "ApplyIrvo"}, "irvo"},
      {3, {"Disconnect", "Clear"}, "off"},
      {0x10001, {"Connect", "ApplyIrvo"}, "irvo"},  // only the low 16 bits name the item
      {5, {"Disconnect", "Clear"}, "off"},          // "Quit"
      {0x20002, {"Inspect", "ApplyTor"}, "tor"},
      {4, {"Clear"}, "off"},  // unknown items act like "Quit"
      {2, {"Inspect", "ApplyTor"}, "tor"},
      {0, {"Clear"}, "off"},
      {1, {"Connect", "ApplyIrvo"}, "irvo"},
      {0xFFFF, {"Disconnect", "Clear"}, "off"},
  };
  std::vector<base::Context> scopes;
  for (const auto& s : steps) {
    world->clear();
    ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, s.wParam, 0));
    const auto events = world->snapshot();
    EXPECT_EQ(modeCalls(events), s.calls) << "wParam " << s.wParam;
    EXPECT_EQ(ctrl->Status().Mode, s.mode) << "wParam " << s.wParam;
    for (const auto& e : events) {
      if (!e.ctx) continue;
      scopes.push_back(*e.ctx);
      EXPECT_EQ(e.thread, runID) << "changes from the menu run on the window's thread";
    }
  }
  // "Quit" and its look-alikes leave the icon and the loop as they were.
  EXPECT_EQ(ui->iconsShown(), 1u);
  EXPECT_EQ(ui->iconCalls().size(), 1u);
  EXPECT_FALSE(returned(0ms));

  ASSERT_TRUE(finish());
  for (const auto& ctx : scopes) EXPECT_TRUE(ctx.done()) << "a menu change did not run under the run's context";
}

TEST_F(TrayRun, ReleasingEitherButtonOverTheIconOpensTheMenu) {
  ASSERT_NO_FATAL_FAILURE(start({.cursor = {321, -45}}));
  const struct {
    std::uint64_t lParam;
    bool opens;
  } notes[] = {
      {tray::kWmLButtonUp, true},       {tray::kWmRButtonUp, true},       {tray::kWmMouseMove, false},
      {tray::kWmLButtonDown, false},    {tray::kWmRButtonDown, false},    {tray::kWmLButtonDblClk, false},
      {tray::kWmRButtonDblClk, false},  {0, false},                       {0x400 + 514, false},
  };
  for (const auto& n : notes) {
    const auto before = ui->menus().size();
    world->clear();
    ASSERT_NO_FATAL_FAILURE(post(tray::kCallbackMessage, 1, n.lParam));
    ASSERT_EQ(ui->menus().size(), before + (n.opens ? 1 : 0)) << "lParam " << n.lParam;
    if (!n.opens) {
      EXPECT_TRUE(world->names().empty()) << "lParam " << n.lParam;
      continue;
    }
    EXPECT_EQ(world->names(),
              (std::vector<std::string>{"CreatePopupMenu", "AppendMenuW", "AppendMenuW", "AppendMenuW",
                                        "AppendMenuW", "AppendMenuW", "GetCursorPos", "SetForegroundWindow",
                                        "TrackPopupMenu", "DestroyMenu"}))
        << "lParam " << n.lParam;
    const auto m = ui->menus().back();
    ASSERT_EQ(m.items.size(), 5u);
    const struct {
      std::uint32_t flags;
      std::uint64_t id;
      bool hasText;
      std::u16string text;
    } want[] = {
        {0, 1, true, u"IRVO VPN"}, {0, 2, true, u"Tor"}, {0, 3, true, u"Off"}, {2048, 0, false, u""},
        {0, 5, true, u"Quit"},
    };
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(m.items[i].flags, want[i].flags) << "item " << i;
      EXPECT_EQ(m.items[i].id, want[i].id) << "item " << i;
      EXPECT_EQ(m.items[i].hasText, want[i].hasText) << "item " << i;
      EXPECT_EQ(m.items[i].text, want[i].text) << "item " << i;
    }
    EXPECT_TRUE(m.tracked);
    EXPECT_EQ(m.trackFlags, 0u);
    EXPECT_EQ(m.at.x, 321);
    EXPECT_EQ(m.at.y, -45);
    EXPECT_EQ(m.reserved, 0);
    EXPECT_EQ(m.owner, wnd);
    EXPECT_TRUE(m.destroyed);
  }
  // A dismissed menu changes nothing.
  EXPECT_TRUE(modeCalls(world->snapshot()).empty());
  EXPECT_EQ(ctrl->Status().Mode, "off");
  ASSERT_TRUE(finish());
}

TEST_F(TrayRun, ChosenItemArrivesThroughTheLoop) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    std::uint16_t choice;
    std::string mode;
  } cases[] = {{2, "tor"}, {1, "irvo"}, {5, "off"}, {2, "tor"}, {3, "off"}};
  for (const auto& c : cases) {
    ui->setMenuChoice(c.choice);
    const auto dispatchedBefore = ui->dispatched().size();
    ASSERT_NO_FATAL_FAILURE(post(tray::kCallbackMessage, 1, tray::kWmRButtonUp));
    EXPECT_EQ(ctrl->Status().Mode, c.mode) << "choice " << c.choice;
    const auto d = ui->dispatched();
    ASSERT_EQ(d.size(), dispatchedBefore + 2) << "the choice must come as its own message";
    EXPECT_EQ(d.back().message, tray::kWmCommand);
    EXPECT_EQ(d.back().wParam, c.choice);
  }
  EXPECT_EQ(ui->iconsShown(), 1u);
  EXPECT_FALSE(returned(0ms)) << "\"Quit\" must not end the loop";
  ASSERT_TRUE(finish());
}

TEST_F(TrayRun, MenuLooksTheSameInEveryMode) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    std::uint64_t item;
    std::string mode;
  } modes[] = {{1, "irvo"}, {2, "tor"}, {3, "off"}};
  for (const auto& m : modes) {
    ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, m.item, 0));
    ASSERT_EQ(ctrl->Status().Mode, m.mode);
    ASSERT_NO_FATAL_FAILURE(post(tray::kCallbackMessage, 1, tray::kWmLButtonUp));
  }
  const auto menus = ui->menus();
  ASSERT_EQ(menus.size(), 3u);
  for (std::size_t i = 1; i < menus.size(); ++i) {
    ASSERT_EQ(menus[i].items.size(), menus[0].items.size());
    for (std::size_t j = 0; j < menus[0].items.size(); ++j) {
      EXPECT_EQ(menus[i].items[j].flags, menus[0].items[j].flags) << "menu " << i << " item " << j;
      EXPECT_EQ(menus[i].items[j].id, menus[0].items[j].id);
      EXPECT_EQ(menus[i].items[j].text, menus[0].items[j].text);
    }
  }
  ASSERT_TRUE(finish());
}

TEST_F(TrayRun, FailedChangesLeaveNoTraceAndTheLastOneIsTheResult) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto uiCalls = ui->calls();

  world->setFailure("ApplyTor", "firewall said no");
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, 2, 0));
  world->setFailure("Clear", "clear failed");
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, 3, 0));
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, 5, 0));

  EXPECT_EQ(ui->calls(), uiCalls) << "a failed change must not touch the window system";
  EXPECT_EQ(ui->iconsShown(), 1u);
  EXPECT_FALSE(returned(0ms));

  // The cancellation task's error is dropped; the final change's is Run's.
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "clear failed");
  EXPECT_EQ(ui->iconsShown(), 0u) << "the icon must go even when the last change fails";
}

TEST_F(TrayRun, CancellingTheRunSetsOffEndsTheLoopAndRemovesTheIcon) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, 2, 0));
  ASSERT_EQ(ctrl->Status().Mode, "tor");
  world->clear();

  ASSERT_TRUE(finish());
  const auto events = world->snapshot();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "Clear");
  EXPECT_NE(events[0].thread, runID) << "the first \"off\" comes from the cancellation task";
  // The task cancels the window's modes (closing an open menu) before the quit.
  EXPECT_EQ(events[1].name, "DefWindowProcW");
  EXPECT_EQ(ui->defCalls().back().message, tray::kWmCancelMode);
  EXPECT_EQ(events[2].name, "Clear");
  EXPECT_EQ(events[2].thread, runID) << "the second \"off\" comes after the loop";
  EXPECT_EQ(events[3].name, "Shell_NotifyIconW 2") << "the icon goes after the last change";
  for (int i : {0, 2}) {
    EXPECT_FALSE(events[i].ctx->done()) << "the run's own \"off\" must not be cancellable";
  }
  EXPECT_EQ(ctrl->Status().Mode, "off");

  const auto icons = ui->iconCalls();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[1].command, tray::kNimDelete);
  const tray::NotifyIcon& added = icons[0].data;
  const tray::NotifyIcon& removed = icons[1].data;
  EXPECT_TRUE(removed.size == added.size && removed.wnd == added.wnd && removed.id == added.id &&
              removed.flags == added.flags && removed.callbackMessage == added.callbackMessage &&
              removed.icon == added.icon && removed.tip == added.tip)
      << "the icon is removed with the record it was added with";
  EXPECT_EQ(ui->iconsShown(), 0u);
}

TEST_F(TrayRun, RunEndsWhileTheMenuIsOpen) {
  // The run ends while the menu is tracked, and the menu's own loop takes
  // the cancellation task's quit.
  Headless::Options opts;
  opts.menuTakesQuit = true;
  opts.whileTracking = [this] {
    scope.cancel();
    EXPECT_TRUE(ui->waitQueued(tray::kWmQuit, kLimit));
  };
  ASSERT_NO_FATAL_FAILURE(start(opts));
  world->clear();
  ASSERT_TRUE(ui->postMessage(wnd, tray::kCallbackMessage, 1, tray::kWmLButtonUp));
  ASSERT_TRUE(ended());
  const auto names = world->names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "Shell_NotifyIconW 2");
  EXPECT_EQ(modeCalls(world->snapshot()), (std::vector<std::string>{"Clear", "Clear"}));
  EXPECT_EQ(ui->defCalls().back().message, tray::kWmCancelMode) << "the open menu must be cancelled";
  const auto menus = ui->menus();
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_TRUE(menus[0].destroyed);
}

TEST_F(TrayRun, ContextEndedBeforeTheLoopStillEndsIt) {
  scope.cancel();
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  ASSERT_TRUE(ended());
  EXPECT_EQ(modeCalls(world->snapshot()), (std::vector<std::string>{"Clear", "Clear"}));
  EXPECT_EQ(ui->iconsShown(), 0u);
}

TEST_F(TrayRun, AnEndingSessionRunsTheStopBeforeTheWindowAnswers) {
  std::vector<std::thread::id> stops;
  endSession = [&] { stops.push_back(std::this_thread::get_id()); };
  ASSERT_NO_FATAL_FAILURE(start());
  const auto before = ui->defCalls().size();
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmQueryEndSession, 0, 0));
  EXPECT_TRUE(stops.empty()) << "agreeing to end the session stops nothing yet";
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmEndSession, 0, 0));
  EXPECT_TRUE(stops.empty()) << "a session that goes on after all stops nothing";
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmEndSession, 1, 0));
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0], runID) << "the stop runs inside the window's answer";
  EXPECT_EQ(ui->defCalls().size(), before) << "neither message goes to the default procedure";
  EXPECT_FALSE(returned(0ms));
  EXPECT_TRUE(finish().has_value());
}

TEST_F(TrayRun, DestroyingTheWindowEndsTheRun) {
  const struct {
    const char* name;
    std::uint32_t message;
    std::vector<std::string> calls;
  } cases[] = {
      {"close", tray::kWmClose, {"DefWindowProcW", "PostQuitMessage", "Clear", "Shell_NotifyIconW 2"}},
      {"destroy", tray::kWmDestroy, {"PostQuitMessage", "Clear", "Shell_NotifyIconW 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<World>();
    ctrl = traytest::makeController(world);
    scope = base::Context::WithCancel(base::Context::Background());
    ASSERT_NO_FATAL_FAILURE(start());
    world->clear();
    ASSERT_TRUE(ui->postMessage(wnd, c.message, 0, 0));
    ASSERT_TRUE(ended());
    EXPECT_EQ(world->names(), c.calls);
    EXPECT_FALSE(scope.ctx.done());
    EXPECT_EQ(ui->iconsShown(), 0u);

    // The cancellation task went with the run: ending the context now
    // changes nothing.
    scope.cancel();
    EXPECT_EQ(world->names(), c.calls);
  }
}

TEST_F(TrayRun, FailedMessageFetchEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(start({.failGetMessage = true}, false));
  ASSERT_TRUE(ended());
  EXPECT_EQ(world->names(), (std::vector<std::string>{"RegisterClassExW", "CreateWindowExW", "LoadIconW",
                                                      "Shell_NotifyIconW 0", "Clear", "Shell_NotifyIconW 2"}));
  EXPECT_FALSE(scope.ctx.done());
}

TEST_F(TrayRun, WithoutWindowOrIconTheLoopRunsUntilCancelled) {
  const struct {
    const char* name;
    Headless::Options opts;
    bool window;
  } cases[] = {
      {"class", {.failRegisterClass = true}, false},
      {"window", {.failCreateWindow = true}, false},
      {"icon", {.failAddIcon = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world = std::make_shared<World>();
    ctrl = traytest::makeController(world);
    scope = base::Context::WithCancel(base::Context::Background());
    ASSERT_NO_FATAL_FAILURE(start(c.opts));
    EXPECT_EQ(wnd != 0, c.window);
    EXPECT_EQ(ui->iconsShown(), 0u);
    EXPECT_FALSE(returned(0ms)) << "the loop must wait for the run's context";

    ASSERT_TRUE(finish());
    EXPECT_EQ(modeCalls(world->snapshot()), (std::vector<std::string>{"Clear", "Clear"}));
    const auto icons = ui->iconCalls();
    ASSERT_EQ(icons.size(), 2u);
    EXPECT_EQ(icons[1].command, tray::kNimDelete) << "the removal is attempted all the same";
    EXPECT_EQ(icons[1].data.wnd, wnd);
  }
}

TEST_F(TrayRun, OtherMessagesGoToTheDefaultProcedure) {
  ASSERT_NO_FATAL_FAILURE(start({.defResult = 0x1234}));
  const struct {
    std::uint32_t message;
    std::uint64_t wParam;
    std::uint64_t lParam;
  } others[] = {
      {0xC123, 7, 9},                            // e.g. the taskbar's "created anew"
      {tray::kWmUser + 2, 0xFFFFFFFFFFFFFFFF, 1},
      {tray::kWmRButtonUp, 0, 0x00100020},       // a click on the window itself, not the icon
      {tray::kWmUser, 1, tray::kWmRButtonUp},
  };
  for (const auto& o : others) {
    ASSERT_NO_FATAL_FAILURE(post(o.message, o.wParam, o.lParam));
    const auto d = ui->defCalls();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back().wnd, wnd);
    EXPECT_EQ(d.back().message, o.message);
    EXPECT_EQ(d.back().wParam, o.wParam);
    EXPECT_EQ(d.back().lParam, o.lParam);
    EXPECT_EQ(ui->dispatched().back().result, 0x1234) << "the default procedure's answer is the result";
  }
  EXPECT_EQ(ui->defCalls().size(), std::size(others));
  EXPECT_TRUE(ui->menus().empty());
  EXPECT_EQ(ui->iconCalls().size(), 1u) << "the icon is added once";

  // The tray's own messages answer 0 and bypass the default procedure.
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, 3, 0));
  EXPECT_EQ(ui->dispatched().back().result, 0);
  ASSERT_NO_FATAL_FAILURE(post(tray::kCallbackMessage, 1, tray::kWmMouseMove));
  EXPECT_EQ(ui->dispatched().back().result, 0);
  EXPECT_EQ(ui->defCalls().size(), std::size(others));
  EXPECT_EQ(ui->translated(), ui->dispatched().size()) << "every message is translated before dispatch";
  ASSERT_TRUE(finish());
}

// The icon kept true to the controller's record, through the same
// window system: the window thread looks every 20 ms.
class TrayDisplay : public TrayRun {
 protected:
  TrayDisplay() { lookEvery = 20ms; }

  // The state whose icon a handle is, or none.
  std::optional<tray::Shield> shieldOf(tray::Handle h) const {
    for (const auto& m : ui->madeIcons()) {
      if (m.handle != h) continue;
      for (tray::Shield s : {tray::Shield::Protected, tray::Shield::Blocked, tray::Shield::Off}) {
        if (m.images == tray::iconImages(s).data()) return s;
      }
    }
    return std::nullopt;
  }

  // The changes after the add, in order.
  std::vector<Headless::IconCall> modifies() const {
    std::vector<Headless::IconCall> out;
    for (const auto& c : ui->iconCalls()) {
      if (c.command == tray::kNimModify) out.push_back(c);
    }
    return out;
  }

  static std::u16string tipOf(const tray::NotifyIcon& n) { return std::u16string(n.tip.data()); }

  // Waits until the icon's last change shows tip.
  ::testing::AssertionResult waitTip(const std::u16string& tip) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < end) {
      const auto m = modifies();
      if (!m.empty() && tipOf(m.back().data) == tip) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(5ms);
    }
    const auto m = modifies();
    std::string last = m.empty() ? "none" : std::string(tipOf(m.back().data).begin(), tipOf(m.back().data).end());
    return ::testing::AssertionFailure() << "the tooltip never came; last: " << last;
  }

  std::size_t balloons() const {
    std::size_t n = 0;
    for (const auto& c : modifies()) n += (c.data.flags & tray::kNifInfo) != 0 ? 1 : 0;
    return n;
  }
};

TEST_F(TrayDisplay, TheAddedIconAndTheMenuStayAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto icons = ui->iconCalls();
  ASSERT_GE(icons.size(), 2u);
  ASSERT_EQ(icons[0].command, tray::kNimAdd);
  const tray::NotifyIcon& nid = icons[0].data;
  EXPECT_FALSE(icons[0].whole);
  EXPECT_EQ(nid.size, 296u);
  EXPECT_EQ(nid.wnd, wnd);
  EXPECT_EQ(nid.id, 1u);
  EXPECT_EQ(nid.flags, 7u);
  EXPECT_EQ(nid.callbackMessage, 1025u);
  EXPECT_EQ(nid.icon, Headless::kShieldIcon);
  EXPECT_EQ(tipOf(nid), u"Calvestra Corporation\u00AE IRVO Desktop");
  const auto names = world->names();
  const std::vector<std::string> first(names.begin(), names.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::string>{"RegisterClassExW", "CreateWindowExW", "LoadIconW", "Shell_NotifyIconW 0"}))
      << "nothing comes before the icon is added";

  // Then at once the state, in the whole record.
  const auto& mod = icons[1];
  EXPECT_EQ(mod.command, tray::kNimModify);
  EXPECT_TRUE(mod.whole);
  EXPECT_TRUE(mod.result);
  EXPECT_EQ(mod.full.head.size, 976u);
  EXPECT_EQ(mod.data.wnd, wnd);
  EXPECT_EQ(mod.data.id, 1u);
  EXPECT_EQ(mod.data.flags, tray::kNifIcon | tray::kNifTip);
  EXPECT_EQ(shieldOf(mod.data.icon), tray::Shield::Off);
  EXPECT_EQ(tipOf(mod.data), u"Off \u2014 not protected");
  const auto timers = ui->timers();
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].wnd, wnd);
  EXPECT_EQ(timers[0].every, 20u);

  for (std::uint64_t item : {1, 2, 3}) {
    ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, item, 0));
    ASSERT_NO_FATAL_FAILURE(post(tray::kCallbackMessage, 1, tray::kWmRButtonUp));
  }
  const auto menus = ui->menus();
  ASSERT_EQ(menus.size(), 3u);
  for (const auto& m : menus) {
    ASSERT_EQ(m.items.size(), 5u);
    const struct {
      std::uint32_t flags;
      std::uint64_t id;
      std::u16string text;
    } want[] = {{0, 1, u"IRVO VPN"}, {0, 2, u"Tor"}, {0, 3, u"Off"}, {2048, 0, u""}, {0, 5, u"Quit"}};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(m.items[i].flags, want[i].flags) << "no item is marked, greyed or the default";
      EXPECT_EQ(m.items[i].id, want[i].id);
      EXPECT_EQ(m.items[i].text, want[i].text);
    }
  }
  ASSERT_TRUE(finish());
  // The icon goes with the record it was added with, then its images.
  const auto after = ui->iconCalls();
  EXPECT_EQ(after.back().command, tray::kNimDelete);
  EXPECT_FALSE(after.back().whole);
  EXPECT_EQ(tipOf(after.back().data), u"Calvestra Corporation\u00AE IRVO Desktop");
  EXPECT_EQ(after.back().data.icon, Headless::kShieldIcon);
  const auto calls = world->names();
  const auto del = std::find(calls.begin(), calls.end(), "Shell_NotifyIconW 2");
  ASSERT_NE(del, calls.end());
  EXPECT_EQ(std::vector<std::string>(del + 1, calls.end()),
            (std::vector<std::string>{"KillTimer", "DestroyIcon", "DestroyIcon", "DestroyIcon"}));
  for (const auto& m : ui->madeIcons()) EXPECT_TRUE(m.destroyed);
  EXPECT_TRUE(ui->timers().empty());
}

// The controller is driven from the test's thread, as the local API and
// the supervisor do; the window thread finds each state on its own.
TEST_F(TrayDisplay, EachStateShowsItsIconTooltipAndBalloon) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(waitTip(u"Off \u2014 not protected"));
  const auto bg = base::Context::Background();
  const struct {
    const char* name;
    std::function<void()> drive;
    tray::Shield shield;
    std::u16string tip;
    std::u16string balloon;  // empty: none
  } steps[] = {
      {"irvo", [&] { ASSERT_TRUE(ctrl->SetMode(bg, "irvo")); }, tray::Shield::Protected,
       u"IRVO VPN \u2014 protected", u""},
      {"tunnel down",
       [&] { ctrl->MarkTunnel(ctrl->CurrentTunnel().generation, false, "IRVO VPN: no handshake with the exit since 07:00"); },
       tray::Shield::Blocked, u"Blocked \u2014 IRVO VPN: no handshake with the exit since 07:00",
       u"Blocked \u2014 tunnel down"},
      {"tunnel back", [&] { ctrl->MarkTunnel(ctrl->CurrentTunnel().generation, true, "IRVO VPN"); },
       tray::Shield::Protected, u"IRVO VPN \u2014 protected", u"IRVO VPN \u2014 protected again"},
      {"renewal failed",
       [&] { ASSERT_TRUE(ctrl->Expire(bg, ctrl->CurrentTunnel().generation, "IRVO grant expired and could not be renewed: 503")); },
       tray::Shield::Blocked, u"Blocked \u2014 IRVO grant expired and could not be renewed: 503",
       u"Blocked \u2014 IRVO VPN could not be renewed"},
      {"tor", [&] { ASSERT_TRUE(ctrl->SetMode(bg, "tor")); }, tray::Shield::Protected, u"Tor \u2014 protected", u""},
      {"kill switch",
       [&] {
         world->setFailure("Connect", "503 busy");
         ASSERT_TRUE(ctrl->SetMode(bg, "irvo"));
       },
       tray::Shield::Blocked, u"Blocked \u2014 IRVO control plane refused the session: 503 busy",
       u"Blocked \u2014 kill switch"},
      {"off", [&] { ASSERT_TRUE(ctrl->SetMode(bg, "off")); }, tray::Shield::Off, u"Off \u2014 not protected", u""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto balloonsBefore = balloons();
    ASSERT_NO_FATAL_FAILURE(s.drive());
    ASSERT_TRUE(waitTip(s.tip));
    // Several more looks at the same state change nothing.
    std::this_thread::sleep_for(100ms);
    const auto m = modifies();
    const auto& last = m.back();
    EXPECT_EQ(shieldOf(last.data.icon), s.shield);
    EXPECT_TRUE(last.result);
    EXPECT_EQ(last.full.head.size, 976u);
    EXPECT_EQ(balloons(), balloonsBefore + (s.balloon.empty() ? 0 : 1)) << "one balloon per change at most";
    const Headless::IconCall* withBalloon = nullptr;
    for (const auto& c : m) {
      if ((c.data.flags & tray::kNifInfo) != 0) withBalloon = &c;
    }
    if (!s.balloon.empty()) {
      ASSERT_NE(withBalloon, nullptr);
      EXPECT_EQ(std::u16string(withBalloon->full.infoTitle.data()), s.balloon);
      EXPECT_EQ(withBalloon->full.infoFlags, s.shield == tray::Shield::Blocked ? tray::kNiifWarning : tray::kNiifInfo);
    }
  }
  // Every change of the icon came from the window's thread.
  for (const auto& e : world->snapshot()) {
    if (e.name == "Shell_NotifyIconW 1") {
      EXPECT_EQ(e.thread, runID);
    }
  }
  ASSERT_TRUE(finish());
}

TEST_F(TrayDisplay, AChangeInProgressShowsBlockedWithoutHoldingTheWindow) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  world->setHook("ApplyIrvo", [&entered, released] {
    entered.set_value();
    released.wait_for(30s);
  });
  ASSERT_NO_FATAL_FAILURE(start());
  auto change = std::async(std::launch::async, [&] { return ctrl->SetMode(base::Context::Background(), "irvo"); });
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(waitTip(u"Blocked \u2014 switching to IRVO VPN"));
  EXPECT_EQ(shieldOf(modifies().back().data.icon), tray::Shield::Blocked);
  // The window still answers while the change runs.
  ASSERT_NO_FATAL_FAILURE(post(tray::kCallbackMessage, 1, tray::kWmMouseMove));
  release.set_value();
  ASSERT_EQ(change.wait_for(kLimit), std::future_status::ready);
  ASSERT_TRUE(change.get());
  ASSERT_TRUE(waitTip(u"IRVO VPN \u2014 protected"));
  ASSERT_TRUE(finish());
}

TEST_F(TrayDisplay, TheMenusOwnChangeShowsBeforeItRuns) {
  ASSERT_NO_FATAL_FAILURE(start());
  world->setFailure("ApplyTor", "firewall said no");
  world->clear();
  ASSERT_NO_FATAL_FAILURE(post(tray::kWmCommand, 2, 0));
  std::vector<std::string> order;
  for (const auto& n : world->names()) {
    if (n == "Shell_NotifyIconW 1" || n == "ApplyTor" || n == "Blackhole") order.push_back(n);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Shell_NotifyIconW 1", "ApplyTor", "Blackhole", "Shell_NotifyIconW 1"}));
  const auto m = modifies();
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(tipOf(m[m.size() - 2].data), u"Blocked \u2014 switching to Tor");
  EXPECT_EQ(tipOf(m.back().data), u"Blocked \u2014 firewall said no");
  EXPECT_EQ(std::u16string(m.back().full.infoTitle.data()), u"Blocked \u2014 kill switch");
  ASSERT_TRUE(finish());
}

TEST_F(TrayDisplay, LockdownHoldingAtStartIsAnnounced) {
  ASSERT_TRUE(ctrl->Hold(base::Context::Background(), "Lockdown from an earlier run blocks all traffic until a mode is chosen."));
  ASSERT_NO_FATAL_FAILURE(start());
  const auto m = modifies();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(shieldOf(m[0].data.icon), tray::Shield::Blocked);
  EXPECT_EQ(m[0].data.flags, tray::kNifIcon | tray::kNifTip | tray::kNifInfo);
  EXPECT_EQ(std::u16string(m[0].full.infoTitle.data()), u"Blocked \u2014 lockdown");
  EXPECT_EQ(std::u16string(m[0].full.info.data()),
            u"Lockdown from an earlier run blocks all traffic until a mode is chosen.");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(balloons(), 1u);
  ASSERT_TRUE(finish());
}

}  // namespace
