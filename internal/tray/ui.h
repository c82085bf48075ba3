// The narrow window-system seam the tray is written against: the handful
// of user32/shell32 calls it makes, with their Win32 meaning. Windows gets
// the real calls; the tests bring a window system of their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"
#include "tray/icons.h"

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
inline constexpr std::uint32_t kWmTimer = 275;
inline constexpr std::uint32_t kWmMouseMove = 512;
inline constexpr std::uint32_t kWmLButtonDown = 513;
inline constexpr std::uint32_t kWmLButtonUp = 514;
inline constexpr std::uint32_t kWmLButtonDblClk = 515;
inline constexpr std::uint32_t kWmRButtonDown = 516;
inline constexpr std::uint32_t kWmRButtonUp = 517;
inline constexpr std::uint32_t kWmRButtonDblClk = 518;
inline constexpr std::uint32_t kWmUser = 1024;

inline constexpr std::uint32_t kNimAdd = 0;
inline constexpr std::uint32_t kNimModify = 1;
inline constexpr std::uint32_t kNimDelete = 2;
inline constexpr std::uint32_t kNifMessage = 1;
inline constexpr std::uint32_t kNifIcon = 2;
inline constexpr std::uint32_t kNifTip = 4;
inline constexpr std::uint32_t kNifInfo = 0x10;
// The balloon's icon (dwInfoFlags).
inline constexpr std::uint32_t kNiifInfo = 1;
inline constexpr std::uint32_t kNiifWarning = 2;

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

// The whole NOTIFYICONDATAW, for the changes made after the icon is added:
// a balloon (NIF_INFO) lives in the members past the tooltip, and the
// record's size is to be "the size of this structure" ("NOTIFYICONDATAW
// structure"): the shell reads those members only from a record whose
// size says it has them.
struct NotifyIconData {
  NotifyIcon head;  // head.size is the size of this whole record
  std::uint32_t state = 0;
  std::uint32_t stateMask = 0;
  std::array<char16_t, 256> info{};
  std::uint32_t timeoutOrVersion = 0;
  std::array<char16_t, 64> infoTitle{};
  std::uint32_t infoFlags = 0;
  std::array<std::uint8_t, 16> guidItem{};
  Handle balloonIcon = 0;
};
static_assert(sizeof(NotifyIconData) == 976, "the full notify-icon record must keep Windows' layout");
static_assert(offsetof(NotifyIconData, info) == 304 && offsetof(NotifyIconData, infoFlags) == 948,
              "the full notify-icon record must keep Windows' layout");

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
  // The same with the whole record (NIM_MODIFY with a balloon).
  virtual bool notifyIcon(std::uint32_t command, const NotifyIconData& data) = 0;
  // An icon made from one of the images (CreateIconFromResourceEx), the one
  // that fits the notification area's icon size; 0 when none could be made.
  virtual Handle createIcon(std::span<const IconImage> images) = 0;
  virtual bool destroyIcon(Handle icon) = 0;                                // DestroyIcon
  // WM_TIMER with wParam id to wnd every `every` milliseconds.
  virtual bool setTimer(Handle wnd, std::uint64_t id, std::uint32_t every) = 0;  // SetTimer
  virtual bool killTimer(Handle wnd, std::uint64_t id) = 0;                 // KillTimer

  virtual Handle createPopupMenu() = 0;                                     // CreatePopupMenu
  // text may be null (separator).
  virtual bool appendMenu(Handle menu, std::uint32_t flags, std::uint64_t id,
                          const char16_t* text) = 0;                        // AppendMenuW
  virtual bool getCursorPos(Point& pt) = 0;                                 // GetCursorPos
  virtual bool setForegroundWindow(Handle wnd) = 0;                         // SetForegroundWindow
  // Always without a rectangle. A menu runs a message loop of its own; a
  // quit posted to the thread (postThreadQuit) while it runs must still
  // reach the caller's loop afterwards.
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

// Windows' window system: the Win32 calls, user32 and shell32 taken from
// the system directory. Only on Windows.
base::Result<std::unique_ptr<UI>> systemUI();

}  // namespace tray
