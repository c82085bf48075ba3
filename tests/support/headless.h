// A window system without a screen for the tray's tests: the tray's calls
// with their Win32 meaning, over per-thread message queues, so that tests
// drive the tray by posting messages and read back what the tray asked of
// the window system. Portable: it builds on every platform.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tray/ui.h"

namespace traytest {

using tray::Handle;
using tray::IconImage;
using tray::LResult;
using tray::Message;
using tray::NotifyIcon;
using tray::NotifyIconData;
using tray::Point;
using tray::ThreadID;
using tray::WindowClass;
using tray::WindowParams;
using tray::WindowProc;

class Headless : public tray::UI {
 public:
  // The fixed handles the stand-in gives out.
  static constexpr Handle kInstance = 0x400000;
  static constexpr Handle kShieldIcon = 0x7F06;

  struct Options {
    bool failRegisterClass = false;
    bool failCreateWindow = false;
    bool failAddIcon = false;
    bool failGetMessage = false;
    // Where GetCursorPos puts the cursor.
    Point cursor;
    // The item "chosen" when a menu is tracked; 0 dismisses the menu.
    std::uint16_t menuChoice = 0;
    // What DefWindowProc returns for messages it does not act on.
    LResult defResult = 0;
    // Called on the loop's thread while a menu is tracked.
    std::function<void()> whileTracking;
    // Whether tracking a menu runs a modal loop of its own that, like some
    // window systems' menus, dispatches whatever the thread's queue holds,
    // a posted quit included; as the seam requires, such a quit is asked
    // for again once the menu is done.
    bool menuTakesQuit = false;
  };

  struct ClassRecord {
    std::uint32_t style = 0;
    bool hasProc = false;
    std::int32_t clsExtra = 0;
    std::int32_t wndExtra = 0;
    Handle instance = 0;
    Handle icon = 0;
    Handle cursor = 0;
    Handle background = 0;
    bool hasMenuName = false;
    std::u16string className;
    Handle iconSm = 0;
  };
  struct WindowRecord {
    Handle handle = 0;
    std::uint32_t exStyle = 0;
    std::u16string className;
    std::u16string title;
    std::uint32_t style = 0;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    Handle parent = 0;
    Handle menu = 0;
    Handle instance = 0;
    bool alive = true;
    bool visible = false;  // nothing here ever shows a window
  };
  struct IconCall {
    std::uint32_t command = 0;
    NotifyIcon data;  // the head of the whole record, when it came whole
    bool result = false;
    bool whole = false;  // came as the whole NOTIFYICONDATAW
    NotifyIconData full;
  };
  // An icon made with createIcon.
  struct MadeIcon {
    Handle handle = 0;
    const IconImage* images = nullptr;  // the first of the images it was made from
    bool destroyed = false;
  };
  struct Timer {
    Handle wnd = 0;
    std::uint64_t id = 0;
    std::uint32_t every = 0;
  };
  struct MenuItem {
    std::uint32_t flags = 0;
    std::uint64_t id = 0;
    bool hasText = false;
    std::u16string text;
  };
  struct MenuRecord {
    Handle handle = 0;
    std::vector<MenuItem> items;
    bool tracked = false;
    std::uint32_t trackFlags = 0;
    Point at;
    std::int32_t reserved = 0;
    Handle owner = 0;
    bool destroyed = false;
  };
  struct WindowCall {
    Handle wnd = 0;
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::uint64_t lParam = 0;
    LResult result = 0;
  };

  Headless() : Headless(Options{}) {}
  explicit Headless(Options o) : opts_(o) {}
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // UI.
  Handle instance() override;
  bool registerClass(const WindowClass& wc) override;
  Handle createWindow(const WindowParams& params) override;
  LResult defWindowProc(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) override;
  Handle loadIcon(Handle instance, std::uint64_t id) override;
  bool notifyIcon(std::uint32_t command, const NotifyIcon& data) override;
  bool notifyIcon(std::uint32_t command, const NotifyIconData& data) override;
  Handle createIcon(std::span<const IconImage> images) override;
  bool destroyIcon(Handle icon) override;
  // A timer's WM_TIMER is queued each time `every` has passed while the
  // thread waits for messages.
  bool setTimer(Handle wnd, std::uint64_t id, std::uint32_t every) override;
  bool killTimer(Handle wnd, std::uint64_t id) override;
  Handle createPopupMenu() override;
  bool appendMenu(Handle menu, std::uint32_t flags, std::uint64_t id, const char16_t* text) override;
  bool getCursorPos(Point& pt) override;
  bool setForegroundWindow(Handle wnd) override;
  std::int32_t trackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                              std::int32_t reserved, Handle owner) override;
  bool destroyMenu(Handle menu) override;
  // Only the unfiltered form (wnd, min and max all 0); a filter fails with -1.
  std::int32_t getMessage(Message& m, Handle wnd, std::uint32_t min, std::uint32_t max) override;
  bool translateMessage(const Message& m) override;
  LResult dispatchMessage(const Message& m) override;
  void postQuitMessage(std::int32_t exitCode) override;
  bool postMessage(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) override;
  ThreadID loopThread() override;
  bool postThreadQuit(ThreadID thread) override;

  // Changing the stand-in while it runs.
  void setMenuChoice(std::uint16_t id);
  void setCursor(Point pt);
  // Called, in order and under the stand-in's lock, with the name of every
  // window-system call the tray makes other than the message loop's own
  // ("Shell_NotifyIconW 0", "TrackPopupMenu", ...). It must not call back.
  void setTrace(std::function<void(std::string_view)> fn);

  // Waiting for the tray, each for at most limit.
  // The first window created, or 0.
  Handle waitWindow(std::chrono::milliseconds limit) const;
  // Whether some thread now waits in GetMessage with nothing queued, that
  // is, everything posted so far has been handled.
  bool waitIdle(std::chrono::milliseconds limit) const;
  // Whether some thread's queue holds a message with this number.
  bool waitQueued(std::uint32_t msg, std::chrono::milliseconds limit) const;

  // What the tray asked for.
  std::vector<std::string> calls() const;
  std::vector<ClassRecord> classes() const;
  std::vector<WindowRecord> windows() const;
  std::vector<IconCall> iconCalls() const;
  std::vector<MadeIcon> madeIcons() const;
  std::vector<Timer> timers() const;  // those running now
  std::vector<MenuRecord> menus() const;
  std::vector<WindowCall> defCalls() const;
  std::vector<WindowCall> dispatched() const;
  // The icons the notification area holds now, by (window, id).
  std::size_t iconsShown() const;
  std::size_t translated() const;

 private:
  struct Queue {
    std::deque<Message> posted;
    bool quit = false;
    std::int32_t quitCode = 0;
    bool waiting = false;
  };
  struct Window {
    WindowRecord rec;
    ThreadID owner = 0;
  };

  void traceLocked(std::string_view what);
  bool notifyLocked(std::uint32_t command, const NotifyIcon& head, std::uint32_t minSize);
  ThreadID threadLocked();
  bool postLocked(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam);
  WindowProc procLocked(Handle wnd) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Options opts_;
  std::function<void(std::string_view)> trace_;
  std::vector<std::string> calls_;

  std::map<std::thread::id, ThreadID> threadIDs_;
  std::map<ThreadID, Queue> queues_;
  ThreadID nextThread_ = 1;

  Handle nextHandle_ = 0x10000;
  std::map<std::u16string, WindowClass> classProcs_;
  std::vector<ClassRecord> classes_;
  std::map<Handle, Window> windows_;
  std::vector<Handle> windowOrder_;
  std::vector<IconCall> iconCalls_;
  std::map<std::pair<Handle, std::uint32_t>, bool> icons_;
  std::vector<MadeIcon> made_;
  struct RunningTimer {
    std::uint32_t every = 0;
    std::chrono::steady_clock::time_point due;
  };
  std::map<std::pair<Handle, std::uint64_t>, RunningTimer> timers_;
  std::map<Handle, MenuRecord> menus_;
  std::vector<Handle> menuOrder_;
  std::vector<WindowCall> defCalls_;
  std::vector<WindowCall> dispatched_;
  std::size_t translated_ = 0;
};

}  // namespace traytest
