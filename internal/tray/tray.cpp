#include "tray/tray.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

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
void showMenu(UI& ui, Handle wnd, const base::Context& ctx) {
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
  // The menu runs a message loop of its own, which may have taken the quit
  // that the cancellation task posted; ask for it again so the run ends.
  if (ctx.done()) ui.postQuitMessage(0);
}

LResult windowProc(UI& ui, app::Controller& ctrl, const base::Context& ctx, const std::function<void()>& endSession,
                   Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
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
      if (lParam == kWmRButtonUp || lParam == kWmLButtonUp) showMenu(ui, wnd, ctx);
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
  std::string_view mode;
  if (word == "irvo" || word == "tor" || word == "off") {
    mode = word;
  } else if (word == "quit") {
    mode = "off";
  } else {
    return;
  }
  // A refused or failed change is the controller's to record; the tray
  // looks the same either way.
  (void)ctrl.SetMode(ctx, mode);
}

base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, std::function<void()> endSession) {
  auto ui = systemUI();
  if (!ui) return std::unexpected(ui.error());
  return Run(ctx, ctrl, **ui, std::move(endSession));
}

base::Result<void> Run(const base::Context& ctx, app::Controller& ctrl, UI& ui, std::function<void()> endSession) {
  // The window and class results are not checked: without them the loop
  // still runs, and ends with the run's context.
  const Handle instance = ui.instance();
  WindowClass wc;
  wc.proc = [&ui, &ctrl, ctx, &endSession](Handle wnd, std::uint32_t msg, std::uint64_t wParam,
                                           std::uint64_t lParam) {
    return windowProc(ui, ctrl, ctx, endSession, wnd, msg, wParam, lParam);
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
