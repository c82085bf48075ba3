#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/wintext.h"
#include "tray/ui.h"

namespace tray {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 text goes to Windows unchanged");
static_assert(sizeof(Handle) == sizeof(HWND) && sizeof(std::uint64_t) == sizeof(WPARAM),
              "handles and pointer-sized values are 64 bits wide");

// The window-class record as RegisterClassExW reads it.
struct WndClassEx {
  std::uint32_t size;
  std::uint32_t style;
  WNDPROC wndProc;
  std::int32_t clsExtra;
  std::int32_t wndExtra;
  HINSTANCE instance;
  HICON icon;
  HCURSOR cursor;
  HBRUSH background;
  const wchar_t* menuName;
  const wchar_t* className;
  HICON iconSm;
};
static_assert(sizeof(WndClassEx) == 80);
static_assert(sizeof(WndClassEx) == sizeof(WNDCLASSEXW));
static_assert(offsetof(WndClassEx, wndProc) == offsetof(WNDCLASSEXW, lpfnWndProc));
static_assert(offsetof(WndClassEx, instance) == offsetof(WNDCLASSEXW, hInstance));
static_assert(offsetof(WndClassEx, className) == offsetof(WNDCLASSEXW, lpszClassName));
static_assert(offsetof(WndClassEx, iconSm) == offsetof(WNDCLASSEXW, hIconSm));

// The portable records must be Windows' own, member for member.
static_assert(sizeof(NotifyIcon) == 296);
static_assert(offsetof(NotifyIcon, wnd) == offsetof(NOTIFYICONDATAW, hWnd));
static_assert(offsetof(NotifyIcon, id) == offsetof(NOTIFYICONDATAW, uID));
static_assert(offsetof(NotifyIcon, flags) == offsetof(NOTIFYICONDATAW, uFlags));
static_assert(offsetof(NotifyIcon, callbackMessage) == offsetof(NOTIFYICONDATAW, uCallbackMessage));
static_assert(offsetof(NotifyIcon, icon) == offsetof(NOTIFYICONDATAW, hIcon));
static_assert(offsetof(NotifyIcon, tip) == offsetof(NOTIFYICONDATAW, szTip));
static_assert(sizeof(NotifyIcon) == offsetof(NOTIFYICONDATAW, szTip) + sizeof(NOTIFYICONDATAW::szTip));
static_assert(sizeof(NotifyIconData) == sizeof(NOTIFYICONDATAW));
static_assert(offsetof(NotifyIconData, state) == offsetof(NOTIFYICONDATAW, dwState));
static_assert(offsetof(NotifyIconData, info) == offsetof(NOTIFYICONDATAW, szInfo));
static_assert(offsetof(NotifyIconData, timeoutOrVersion) == offsetof(NOTIFYICONDATAW, uTimeout));
static_assert(offsetof(NotifyIconData, infoTitle) == offsetof(NOTIFYICONDATAW, szInfoTitle));
static_assert(offsetof(NotifyIconData, infoFlags) == offsetof(NOTIFYICONDATAW, dwInfoFlags));
static_assert(offsetof(NotifyIconData, guidItem) == offsetof(NOTIFYICONDATAW, guidItem));
static_assert(offsetof(NotifyIconData, balloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));
static_assert(sizeof(Message) == sizeof(MSG));
static_assert(offsetof(Message, message) == offsetof(MSG, message));
static_assert(offsetof(Message, wParam) == offsetof(MSG, wParam));
static_assert(offsetof(Message, lParam) == offsetof(MSG, lParam));
static_assert(offsetof(Message, time) == offsetof(MSG, time));
static_assert(offsetof(Message, pt) == offsetof(MSG, pt));
static_assert(sizeof(Point) == sizeof(POINT));

// The user32 and shell32 procedures, taken by name from the copies in the
// system directory so that no DLL beside the program can stand in for them.
struct Procs {
  ATOM(WINAPI* registerClassExW)(const WndClassEx*);
  HWND(WINAPI* createWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  LRESULT(WINAPI* defWindowProcW)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* getMessageW)(MSG*, HWND, UINT, UINT);
  BOOL(WINAPI* translateMessage)(const MSG*);
  LRESULT(WINAPI* dispatchMessageW)(const MSG*);
  void(WINAPI* postQuitMessage)(int);
  HICON(WINAPI* loadIconW)(HINSTANCE, LPCWSTR);
  HMENU(WINAPI* createPopupMenu)();
  BOOL(WINAPI* appendMenuW)(HMENU, UINT, UINT_PTR, LPCWSTR);
  BOOL(WINAPI* trackPopupMenu)(HMENU, UINT, int, int, int, HWND, const RECT*);
  BOOL(WINAPI* setForegroundWindow)(HWND);
  BOOL(WINAPI* destroyMenu)(HMENU);
  BOOL(WINAPI* getCursorPos)(POINT*);
  BOOL(WINAPI* shellNotifyIconW)(DWORD, NOTIFYICONDATAW*);
  // Binding a window to its tray procedure, and ending the loop from the
  // cancellation thread: a quit must be posted to the loop's thread, since
  // PostQuitMessage only reaches the caller's own queue.
  LONG_PTR(WINAPI* getWindowLongPtrW)(HWND, int);
  LONG_PTR(WINAPI* setWindowLongPtrW)(HWND, int, LONG_PTR);
  BOOL(WINAPI* peekMessageW)(MSG*, HWND, UINT, UINT, UINT);
  BOOL(WINAPI* postMessageW)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI* postThreadMessageW)(DWORD, UINT, WPARAM, LPARAM);
  // The state icons and the timer that keeps them true.
  HICON(WINAPI* createIconFromResourceEx)(BYTE*, DWORD, BOOL, DWORD, int, int, UINT);
  BOOL(WINAPI* destroyIcon)(HICON);
  int(WINAPI* getSystemMetrics)(int);
  UINT_PTR(WINAPI* setTimer)(HWND, UINT_PTR, UINT, TIMERPROC);
  BOOL(WINAPI* killTimer)(HWND, UINT_PTR);
};

base::Result<HMODULE> loadSystemLibrary(const wchar_t* name) {
  HMODULE m = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) {
    return base::fail("tray: cannot load " + base::narrow(name) + ": " + base::systemErrorText(GetLastError()));
  }
  return m;
}

template <class F>
bool take(HMODULE m, const char* name, F& out, std::string& missing) {
  FARPROC p = GetProcAddress(m, name);
  if (p == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
  return true;
}

base::Result<Procs> loadProcs() {
  auto user32 = loadSystemLibrary(L"user32.dll");
  if (!user32) return std::unexpected(user32.error());
  auto shell32 = loadSystemLibrary(L"shell32.dll");
  if (!shell32) return std::unexpected(shell32.error());
  // Both stay loaded for the life of the process: the hidden window and its
  // class outlive Run, and their procedure calls into user32.
  Procs p{};
  std::string missing;
  const HMODULE u = *user32;
  take(u, "RegisterClassExW", p.registerClassExW, missing);
  take(u, "CreateWindowExW", p.createWindowExW, missing);
  take(u, "DefWindowProcW", p.defWindowProcW, missing);
  take(u, "GetMessageW", p.getMessageW, missing);
  take(u, "TranslateMessage", p.translateMessage, missing);
  take(u, "DispatchMessageW", p.dispatchMessageW, missing);
  take(u, "PostQuitMessage", p.postQuitMessage, missing);
  take(u, "LoadIconW", p.loadIconW, missing);
  take(u, "CreatePopupMenu", p.createPopupMenu, missing);
  take(u, "AppendMenuW", p.appendMenuW, missing);
  take(u, "TrackPopupMenu", p.trackPopupMenu, missing);
  take(u, "SetForegroundWindow", p.setForegroundWindow, missing);
  take(u, "DestroyMenu", p.destroyMenu, missing);
  take(u, "GetCursorPos", p.getCursorPos, missing);
  take(u, "GetWindowLongPtrW", p.getWindowLongPtrW, missing);
  take(u, "SetWindowLongPtrW", p.setWindowLongPtrW, missing);
  take(u, "PeekMessageW", p.peekMessageW, missing);
  take(u, "PostMessageW", p.postMessageW, missing);
  take(u, "PostThreadMessageW", p.postThreadMessageW, missing);
  take(u, "CreateIconFromResourceEx", p.createIconFromResourceEx, missing);
  take(u, "DestroyIcon", p.destroyIcon, missing);
  take(u, "GetSystemMetrics", p.getSystemMetrics, missing);
  take(u, "SetTimer", p.setTimer, missing);
  take(u, "KillTimer", p.killTimer, missing);
  if (!missing.empty()) return base::fail("tray: user32.dll has no " + missing);
  take(*shell32, "Shell_NotifyIconW", p.shellNotifyIconW, missing);
  if (!missing.empty()) return base::fail("tray: shell32.dll has no " + missing);
  return p;
}

// Loaded once per process, like any other process-wide library set-up: the
// window class's entry point below may be called for as long as the process
// lives, after every Run has returned.
const base::Result<Procs>& procs() {
  static const base::Result<Procs> loaded = loadProcs();
  return loaded;
}

HWND hwnd(Handle h) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)); }
Handle handle(const void* p) { return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(p)); }
const wchar_t* wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

// A window's tray procedure, reached through the window's user data.
struct Binding {
  WindowProc proc;
};

// The class's window procedure. Windows calls it on the window's thread;
// messages that arrive while the window has no binding (during its
// creation, or after its Run has returned) get the default treatment, as
// the tray's own procedure would give them.
LRESULT CALLBACK windowEntry(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
  const Procs& p = *procs();  // the class exists only once they are loaded
  auto* b = reinterpret_cast<Binding*>(p.getWindowLongPtrW(wnd, GWLP_USERDATA));
  if (b == nullptr) return p.defWindowProcW(wnd, msg, wParam, lParam);
  return static_cast<LRESULT>(b->proc(handle(wnd), msg, static_cast<std::uint64_t>(wParam),
                                      static_cast<std::uint64_t>(lParam)));
}

class Win32UI final : public UI {
 public:
  explicit Win32UI(const Procs& p) : p_(p) {}
  Win32UI(const Win32UI&) = delete;
  Win32UI& operator=(const Win32UI&) = delete;

  // The windows outlive this object; their procedure must not.
  ~Win32UI() override {
    for (const auto& [wnd, binding] : bound_) {
      if (p_.getWindowLongPtrW(wnd, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(binding.get())) {
        p_.setWindowLongPtrW(wnd, GWLP_USERDATA, 0);
      }
    }
  }

  Handle instance() override { return handle(GetModuleHandleW(nullptr)); }

  bool registerClass(const WindowClass& wc) override {
    if (wc.className == nullptr) return false;
    // Remembered even when the class already exists (an earlier Run in this
    // process): windows made from it here get this procedure.
    procs_[wc.className] = wc.proc;
    WndClassEx rec{};
    rec.size = sizeof(WndClassEx);
    rec.style = wc.style;
    rec.wndProc = windowEntry;
    rec.clsExtra = wc.clsExtra;
    rec.wndExtra = wc.wndExtra;
    rec.instance = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(wc.instance));
    rec.icon = reinterpret_cast<HICON>(static_cast<std::uintptr_t>(wc.icon));
    rec.cursor = reinterpret_cast<HCURSOR>(static_cast<std::uintptr_t>(wc.cursor));
    rec.background = reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(wc.background));
    rec.menuName = wide(wc.menuName);
    rec.className = wide(wc.className);
    rec.iconSm = reinterpret_cast<HICON>(static_cast<std::uintptr_t>(wc.iconSm));
    return p_.registerClassExW(&rec) != 0;
  }

  Handle createWindow(const WindowParams& s) override {
    HWND wnd = p_.createWindowExW(s.exStyle, wide(s.className), wide(s.title), s.style, s.x, s.y, s.width,
                                  s.height, hwnd(s.parent), reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(s.menu)),
                                  reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(s.instance)), nullptr);
    if (wnd == nullptr || s.className == nullptr) return handle(wnd);
    auto it = procs_.find(s.className);
    if (it != procs_.end() && it->second) {
      auto binding = std::make_unique<Binding>(Binding{it->second});
      p_.setWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(binding.get()));
      bound_[wnd] = std::move(binding);
    }
    return handle(wnd);
  }

  LResult defWindowProc(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) override {
    return p_.defWindowProcW(hwnd(wnd), msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
  }

  Handle loadIcon(Handle inst, std::uint64_t id) override {
    return handle(p_.loadIconW(reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(inst)),
                               reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id))));
  }

  bool notifyIcon(std::uint32_t command, const NotifyIcon& data) override {
    // The record's size says how much the shell may read; it sits at the
    // start of a zeroed full-size structure all the same, so a shell that
    // reads more than it is told still reads only zeros of ours.
    NOTIFYICONDATAW full{};
    std::memcpy(&full, &data, sizeof(NotifyIcon));
    return p_.shellNotifyIconW(command, &full) != FALSE;
  }

  bool notifyIcon(std::uint32_t command, const NotifyIconData& data) override {
    NOTIFYICONDATAW full = std::bit_cast<NOTIFYICONDATAW>(data);
    return p_.shellNotifyIconW(command, &full) != FALSE;
  }

  Handle createIcon(std::span<const IconImage> images) override {
    if (images.empty()) return 0;
    // The notification area draws small icons (SM_CXSMICON, "GetSystemMetrics
    // function"): the smallest image at least that size, else the largest.
    const int want = p_.getSystemMetrics(SM_CXSMICON);
    const IconImage* pick = &images.back();
    for (const IconImage& img : images) {
      if (img.size >= want) {
        pick = &img;
        break;
      }
    }
    // The bits are an icon image as a resource holds it, in the format of
    // version 3 ("CreateIconFromResourceEx function"); it only reads them.
    auto* bits = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(pick->dib.data()));
    return handle(p_.createIconFromResourceEx(bits, static_cast<DWORD>(pick->dib.size()), TRUE, 0x00030000,
                                              pick->size, pick->size, LR_DEFAULTCOLOR));
  }

  bool destroyIcon(Handle icon) override {
    return p_.destroyIcon(reinterpret_cast<HICON>(static_cast<std::uintptr_t>(icon))) != FALSE;
  }

  // WM_TIMER goes to wnd's procedure with the id as wParam ("SetTimer
  // function").
  bool setTimer(Handle wnd, std::uint64_t id, std::uint32_t every) override {
    return p_.setTimer(hwnd(wnd), static_cast<UINT_PTR>(id), every, nullptr) != 0;
  }

  bool killTimer(Handle wnd, std::uint64_t id) override {
    return p_.killTimer(hwnd(wnd), static_cast<UINT_PTR>(id)) != FALSE;
  }

  Handle createPopupMenu() override { return handle(p_.createPopupMenu()); }

  bool appendMenu(Handle menu, std::uint32_t flags, std::uint64_t id, const char16_t* text) override {
    return p_.appendMenuW(reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(menu)), flags,
                          static_cast<UINT_PTR>(id), wide(text)) != FALSE;
  }

  bool getCursorPos(Point& pt) override {
    POINT raw{};
    const bool ok = p_.getCursorPos(&raw) != FALSE;
    pt = Point{raw.x, raw.y};
    return ok;
  }

  bool setForegroundWindow(Handle wnd) override { return p_.setForegroundWindow(hwnd(wnd)) != FALSE; }

  std::int32_t trackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y, std::int32_t reserved,
                              Handle owner) override {
    const BOOL r = p_.trackPopupMenu(reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(menu)), flags, x, y,
                                     reserved, hwnd(owner), nullptr);
    // The menu's own loop may have taken a quit that was posted to this
    // thread while it ran; nothing documents that it leaves it queued. If
    // one was posted and is no longer waiting (a range of WM_QUIT alone,
    // "PeekMessageW"), ask for it again, so that the caller's loop ends.
    if (quitPosted_.load()) {
      MSG raw{};
      if (p_.peekMessageW(&raw, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) == FALSE) p_.postQuitMessage(0);
    }
    return r;
  }

  bool destroyMenu(Handle menu) override {
    return p_.destroyMenu(reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(menu))) != FALSE;
  }

  std::int32_t getMessage(Message& m, Handle wnd, std::uint32_t min, std::uint32_t max) override {
    MSG raw{};
    const BOOL r = p_.getMessageW(&raw, hwnd(wnd), min, max);
    if (r == 0) quitPosted_.store(false);
    m = std::bit_cast<Message>(raw);
    return static_cast<std::int32_t>(r);
  }

  bool translateMessage(const Message& m) override {
    const MSG raw = std::bit_cast<MSG>(m);
    return p_.translateMessage(&raw) != FALSE;
  }

  LResult dispatchMessage(const Message& m) override {
    const MSG raw = std::bit_cast<MSG>(m);
    return p_.dispatchMessageW(&raw);
  }

  void postQuitMessage(std::int32_t exitCode) override { p_.postQuitMessage(exitCode); }

  bool postMessage(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) override {
    return p_.postMessageW(hwnd(wnd), msg, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)) != FALSE;
  }

  ThreadID loopThread() override {
    // A thread gets its message queue with its first user32 call; without
    // one a quit posted to it is refused. Peeking makes sure it has one.
    MSG raw{};
    (void)p_.peekMessageW(&raw, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    return GetCurrentThreadId();
  }

  bool postThreadQuit(ThreadID thread) override {
    quitPosted_.store(true);
    return p_.postThreadMessageW(thread, WM_QUIT, 0, 0) != FALSE;
  }

 private:
  const Procs& p_;
  // A quit was posted to the loop's thread and its loop has not taken it.
  std::atomic<bool> quitPosted_{false};
  std::map<std::u16string, WindowProc> procs_;
  std::map<HWND, std::unique_ptr<Binding>> bound_;
};

}  // namespace

base::Result<std::unique_ptr<UI>> systemUI() {
  const auto& p = procs();
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<UI>(std::make_unique<Win32UI>(*p));
}

}  // namespace tray
