#include "tray/tray.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tray/state.h"

namespace tray {

namespace {

constexpr char16_t kClassName[] = u"CalvestraIrvoDesktop";
constexpr char16_t kTitle[] = u"IRVO Desktop";
constexpr char16_t kTip[] = u"Calvestra Corporation\u00AE IRVO Desktop";
constexpr std::uint32_t kIconID = 1;

// Menu identifiers.
constexpr std::uint16_t kItemIrvo = 1;
constexpr std::uint16_t kItemTor = 2;
constexpr std::uint16_t kItemOff = 3;
constexpr std::uint16_t kItemQuit = 5;

// The icon record: the hidden window's icon 1, reporting mouse events with
// the callback message, with the shield and the product's name as tooltip.
NotifyIcon iconRecord(Handle wnd, Handle icon) {
  NotifyIcon nid;
  nid.size = sizeof(NotifyIcon);
  nid.wnd = wnd;
  nid.id = kIconID;
  nid.flags = kNifMessage | kNifIcon | kNifTip;
  nid.callbackMessage = kCallbackMessage;
  nid.icon = icon;
  // At most the tooltip's 128 units, the terminating zero included; the
  // record starts zeroed, so a shortened text still ends in zero.
  const std::u16string_view tip(kTip);
  const std::size_t n = std::min(tip.size(), nid.tip.size() - 1);
  std::copy_n(tip.begin(), n, nid.tip.begin());
  return nid;
}

void appendItem(UI& ui, Handle menu, std::uint16_t id, const char16_t* text) {
  (void)ui.appendMenu(menu, kMfString, id, text);
}

// The popup menu at the cursor. The chosen item comes back afterwards as a
// WM_COMMAND through the message loop, so TrackPopupMenu's result is unused.
void showMenu(UI& ui, Handle wnd) {
  const Handle menu = ui.createPopupMenu();
  struct MenuGuard {
    UI& ui;
    Handle menu;
    ~MenuGuard() { (void)ui.destroyMenu(menu); }
  } guard{ui, menu};

  appendItem(ui, menu, kItemIrvo, u"IRVO VPN");
  appendItem(ui, menu, kItemTor, u"Tor");
  appendItem(ui, menu, kItemOff, u"Off");
  (void)ui.appendMenu(menu, kMfSeparator, 0, nullptr);
  appendItem(ui, menu, kItemQuit, u"Quit");

  Point pt;
  (void)ui.getCursorPos(pt);
  // Without this the menu would not close when the user clicks elsewhere.
  (void)ui.setForegroundWindow(wnd);
  (void)ui.trackPopupMenu(menu, 0, pt.x, pt.y, 0, wnd);
}

// Keeps the icon true to the controller's record after it was added: the
// state's icon and tooltip through NIM_MODIFY, with a balloon when the
// state changed in a way that needs one. Lives on the window's thread and
// reads the record without waiting for a change in progress.
class Display {
 public:
  Display(UI& ui, app::Controller& ctrl, const NotifyIcon& added, std::chrono::milliseconds every)
      : ui_(ui), ctrl_(ctrl) {
    for (Shield s : {Shield::Protected, Shield::Blocked, Shield::Off}) {
      icons_[static_cast<std::size_t>(s)] = ui_.createIcon(iconImages(s));
    }
    rec_.head = added;
    rec_.head.size = sizeof(NotifyIconData);
    const auto ms = std::clamp<std::int64_t>(every.count(), 1, 0x7FFFFFFF);
    timer_ = added.wnd != 0 && ui_.setTimer(added.wnd, kLookTimer, static_cast<std::uint32_t>(ms));
    look();
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  // After the icon is gone: the shell may draw a handle until then.
  ~Display() {
    if (timer_) (void)ui_.killTimer(rec_.head.wnd, kLookTimer);
    for (Handle h : icons_) {
      if (h != 0) (void)ui_.destroyIcon(h);
    }
  }

  void look() { show(view_.next(ctrl_.Look())); }
  void changing(std::string_view mode) { show(view_.changing(mode)); }

 private:
  void show(const Shown& s) {
    const Handle icon = icons_[static_cast<std::size_t>(s.shield)];
    if (!s.balloon && shown_ && icon == rec_.head.icon && s.tip == shownTip_) return;
    rec_.head.flags = kNifIcon | kNifTip;
    rec_.head.icon = icon;
    rec_.head.tip.fill(0);
    std::copy_n(s.tip.begin(), std::min(s.tip.size(), rec_.head.tip.size() - 1), rec_.head.tip.begin());
    rec_.info.fill(0);
    rec_.infoTitle.fill(0);
    rec_.infoFlags = 0;
    if (s.balloon) {
      rec_.head.flags |= kNifInfo;
      std::copy_n(s.balloon->text.begin(), std::min(s.balloon->text.size(), rec_.info.size() - 1),
                  rec_.info.begin());
      std::copy_n(s.balloon->title.begin(), std::min(s.balloon->title.size(), rec_.infoTitle.size() - 1),
                  rec_.infoTitle.begin());
      rec_.infoFlags = s.balloon->warning ? kNiifWarning : kNiifInfo;
    }
    (void)ui_.notifyIcon(kNimModify, rec_);
    shown_ = true;
    shownTip_ = s.tip;
  }

  UI& ui_;
  app::Controller& ctrl_;
  std::array<Handle, 3> icons_{};
  NotifyIconData rec_;
  bool timer_ = false;
  bool shown_ = false;
  std::u16string shownTip_;
  StateView view_;
};

// The mode a menu command asks for, or none.
std::optional<std::string_view> commandMode(std::string_view word) {
  if (word == "irvo" || word == "tor" || word == "off") return word;
  if (word == "quit") return "off";
  return std::nullopt;
}

LResult windowProc(UI& ui, app::Controller& ctrl, const base::Context& ctx, const std::function<void()>& endSession,
                   Display* display, Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
  if (display != nullptr) {
    if (msg == kWmTimer && wParam == kLookTimer) {
      display->look();
      return 0;
    }
    if (msg == kWmCommand) {
      // The change blocks this thread: say so before it starts.
      const std::string_view word = commandID(static_cast<std::uint16_t>(wParam & 0xFFFF));
      if (auto mode = commandMode(word)) display->changing(*mode);
      applyCommand(word, ctrl, ctx);
      display->look();
      return 0;
    }
  }
  switch (msg) {
    case kWmQueryEndSession:
      return 1;  // agreed: the stop runs on WM_ENDSESSION
    case kWmEndSession:
      if (wParam != 0 && endSession) endSession();
      return 0;
    case kWmDestroy:
      ui.postQuitMessage(0);
      return 0;
    case kWmCommand:
      applyCommand(commandID(static_cast<std::uint16_t>(wParam & 0xFFFF)), ctrl, ctx);
      return 0;
    case kCallbackMessage:
      if (lParam == kWmRButtonUp || lParam == kWmLButtonUp) showMenu(ui, wnd);
      return 0;
    default:
      return ui.defWindowProc(wnd, msg, wParam, lParam);
  }
}

// The tray's one other thread: once the run's context ends it sets the
// mode to "off" and then ends the message loop by posting a quit to the
// loop's thread. Stopping it before the context ends lets it go without
// doing anything, so Run never leaves a thread behind.
//
// An open popup menu would hold the loop in its own modal loop until the
// user dismisses it, so the task first cancels the window's modes (which
// closes the menu) and only then posts the quit.
class CancellationTask {
 public:
  CancellationTask(const base::Context& ctx, app::Controller& ctrl, UI& ui, Handle wnd, ThreadID loop) {
    reg_ = ctx.onDone([this] {
      {
        std::lock_guard lk(mu_);
        cancelled_ = true;
      }
      cv_.notify_all();
    });
    thread_ = std::thread([this, &ctrl, &ui, wnd, loop] {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return cancelled_ || stopped_; });
        if (stopped_) return;
      }
      (void)ctrl.SetMode(base::Context::Background(), "off");
      std::lock_guard lk(mu_);
      if (stopped_) return;
      if (wnd != 0) (void)ui.postMessage(wnd, kWmCancelMode, 0, 0);
      (void)ui.postThreadQuit(loop);
    });
  }
  CancellationTask(const CancellationTask&) = delete;
  CancellationTask& operator=(const CancellationTask&) = delete;
  ~CancellationTask() { stop(); }

  // Waits for a change in progress to finish.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
    reg_ = base::Context::Registration();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool stopped_ = false;
  base::Context::Registration reg_;
  std::thread thread_;
};

// Removes the icon on every way out of Run.
class IconGuard {
 public:
  IconGuard(UI& ui, const NotifyIcon& nid) : ui_(ui), nid_(nid) {}
  IconGuard(const IconGuard&) = delete;
  IconGuard& operator=(const IconGuard&) = delete;
  ~IconGuard() { (void)ui_.notifyIcon(kNimDelete, nid_); }

 private:
  UI& ui_;
  const NotifyIcon& nid_;
};

}  // namespace

std::string_view commandID(std::uint16_t id) {
  switch (id) {
    case kItemIrvo:
      return "irvo";
    case kItemTor:
      return "tor";
    case kItemOff:
      return "off";
    default:
      return "quit";
  }
}

void applyCommand(std::string_view word, app::Controller& ctrl, const base::Context& ctx) {
  const auto mode = commandMode(word);
  if (!mode) return;
  // A refused or failed change is the controller's to record; the menu
  // looks the same either way.
  (void)ctrl.SetMode(ctx, *mode);
}

base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, UI& ui, std::function<void()> endSession) {
  return Run(ctx, ctrl, ui, RunOptions{std::move(endSession), {}});
}

base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, UI& ui, RunOptions options) {
  const std::function<void()>& endSession = options.endSession;
  // Made once the icon is added; the window procedure only uses it then.
  std::optional<Display> display;
  // The window and class results are not checked: without them the loop
  // still runs, and ends with the run's context.
  const Handle instance = ui.instance();
  WindowClass wc;
  wc.proc = [&ui, &ctrl, ctx, &endSession, &display](Handle wnd, std::uint32_t msg, std::uint64_t wParam,
                                                      std::uint64_t lParam) {
    return windowProc(ui, ctrl, ctx, endSession, display ? &*display : nullptr, wnd, msg, wParam, lParam);
  };
  wc.instance = instance;
  wc.className = kClassName;
  (void)ui.registerClass(wc);

  WindowParams params;
  params.className = kClassName;
  params.title = kTitle;
  params.instance = instance;
  const Handle wnd = ui.createWindow(params);

  const Handle icon = ui.loadIcon(0, kIdiShield);
  const NotifyIcon nid = iconRecord(wnd, icon);
  (void)ui.notifyIcon(kNimAdd, nid);
  if (options.lookEvery.count() > 0) display.emplace(ui, ctrl, nid, options.lookEvery);
  // Removes the icon before the display's icons go.
  const IconGuard iconGuard(ui, nid);

  {
    CancellationTask task(ctx, ctrl, ui, wnd, ui.loopThread());
    // Every message of the thread; WM_QUIT (0) and failure (-1) end it.
    Message m;
    while (ui.getMessage(m, 0, 0, 0) > 0) {
      (void)ui.translateMessage(m);
      (void)ui.dispatchMessage(m);
    }
    task.stop();
  }
  return ctrl.SetMode(base::Context::Background(), "off");
}

}  // namespace tray
