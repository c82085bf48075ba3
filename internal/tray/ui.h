// The narrow window-system seam the tray is written against: the handful
// of user32/shell32 calls it makes, with their Win32 meaning. Windows gets
// the real calls; elsewhere a headless stand-in with per-thread message
// queues takes their place (see headless.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace tray {

// A window, menu, icon or module handle; 0 is none.
using Handle = std::uint64_t;
// What a window procedure returns.
using LResult = std::int64_t;
// A thread whose message queue can be told to quit.
using ThreadID = std::uint32_t;

// Message numbers and flag values, as Windows defines them.
inline constexpr std::uint32_t kWmDestroy = 2;
inline constexpr std::uint32_t kWmClose = 16;
inline constexpr std::uint32_t kWmQueryEndSession = 17;
inline constexpr std::uint32_t kWmQuit = 18;
inline constexpr std::uint32_t kWmEndSession = 22;
inline constexpr std::uint32_t kWmCancelMode = 31;
inline constexpr std::uint32_t kWmCommand = 273;
inline constexpr std::uint32_t kWmMouseMove = 512;
inline constexpr std::uint32_t kWmLButtonDown = 513;
inline constexpr std::uint32_t kWmLButtonUp = 514;
inline constexpr std::uint32_t kWmLButtonDblClk = 515;
inline constexpr std::uint32_t kWmRButtonDown = 516;
inline constexpr std::uint32_t kWmRButtonUp = 517;
inline constexpr std::uint32_t kWmRButtonDblClk = 518;
inline constexpr std::uint32_t kWmUser = 1024;

inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNifMessage = 1;
inline constexpr std::uint32_t kNifIcon = 2;
inline constexpr std::uint32_t kNifTip = 4;

inline constexpr std::uint32_t kMfString = 0;
inline constexpr std::uint32_t kMfSeparator = 2048;

inline constexpr std::uint64_t kIdiShield = 32518;

// POINT.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// MSG, member for member (64-bit Windows).
struct Message {
  Handle wnd = 0;
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::uint64_t lParam = 0;
  std::uint32_t time = 0;
  Point pt;
};

// The leading members of NOTIFYICONDATAW up to and including the tooltip:
// everything the tray sets. Shell_NotifyIconW reads no further than size.
struct NotifyIcon {
  std::uint32_t size = 0;
  Handle wnd = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callbackMessage = 0;
  Handle icon = 0;
  std::array<char16_t, 128> tip{};
};
static_assert(sizeof(NotifyIcon) == 296, "the notify-icon record must keep Windows' layout");
static_assert(offsetof(NotifyIcon, tip) == 40, "the notify-icon record must keep Windows' layout");

// A window procedure: window, message, wParam, lParam.
using WindowProc = std::function<LResult(Handle, std::uint32_t, std::uint64_t, std::uint64_t)>;

// What RegisterClassExW is given. The UI fills in the record's size and
// routes the class's messages to proc.
struct WindowClass {
  std::uint32_t style = 0;
  WindowProc proc;
  std::int32_t clsExtra = 0;
  std::int32_t wndExtra = 0;
  Handle instance = 0;
  Handle icon = 0;
  Handle cursor = 0;
  Handle background = 0;
  const char16_t* menuName = nullptr;
  const char16_t* className = nullptr;
  Handle iconSm = 0;
};

// What CreateWindowExW is given (no creation parameter).
struct WindowParams {
  std::uint32_t exStyle = 0;
  const char16_t* className = nullptr;
  const char16_t* title = nullptr;
  std::uint32_t style = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Handle parent = 0;
  Handle menu = 0;
  Handle instance = 0;
};

// The calls, each with the meaning of the Win32 function it is named after.
// Everything except postMessage and postThreadQuit must be called on the
// thread that owns the window (the one running the message loop).
class UI {
 public:
  virtual ~UI() = default;

  // The module handle that classes and windows are registered under.
  virtual Handle instance() = 0;

  virtual bool registerClass(const WindowClass& wc) = 0;                   // RegisterClassExW
  virtual Handle createWindow(const WindowParams& params) = 0;                  // CreateWindowExW
  virtual LResult defWindowProc(Handle wnd, std::uint32_t msg, std::uint64_t wParam,
                                std::uint64_t lParam) = 0;                  // DefWindowProcW
  virtual Handle loadIcon(Handle instance, std::uint64_t id) = 0;           // LoadIconW
  virtual bool notifyIcon(std::uint32_t command, const NotifyIcon& data) = 0;  // Shell_NotifyIconW

  virtual Handle createPopupMenu() = 0;                                     // CreatePopupMenu
  // text may be null (separator).
  virtual bool appendMenu(Handle menu, std::uint32_t flags, std::uint64_t id,
                          const char16_t* text) = 0;                        // AppendMenuW
  virtual bool getCursorPos(Point& pt) = 0;                                 // GetCursorPos
  virtual bool setForegroundWindow(Handle wnd) = 0;                         // SetForegroundWindow
  // Always without a rectangle.
  virtual std::int32_t trackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                      std::int32_t reserved, Handle owner) = 0;  // TrackPopupMenu
  virtual bool destroyMenu(Handle menu) = 0;                                // DestroyMenu

  // Blocks for the calling thread's next message: > 0 a message, 0 WM_QUIT,
  // -1 failure. wnd, min and max filter as in Win32; 0 takes everything.
  virtual std::int32_t getMessage(Message& m, Handle wnd, std::uint32_t min, std::uint32_t max) = 0;
  virtual bool translateMessage(const Message& m) = 0;                      // TranslateMessage
  virtual LResult dispatchMessage(const Message& m) = 0;                    // DispatchMessageW
  virtual void postQuitMessage(std::int32_t exitCode) = 0;                  // PostQuitMessage

  // Any thread: post to a window's queue (PostMessageW).
  virtual bool postMessage(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) = 0;
  // The calling thread, with its message queue created, so that a quit
  // posted from elsewhere is never lost.
  virtual ThreadID loopThread() = 0;
  // Any thread: post WM_QUIT to that thread's queue (PostThreadMessageW).
  virtual bool postThreadQuit(ThreadID thread) = 0;
};

// The platform's window system: the Win32 calls on Windows (user32 and
// shell32 taken from the system directory), the headless stand-in elsewhere.
base::Result<std::unique_ptr<UI>> systemUI();

}  // namespace tray
