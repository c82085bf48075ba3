#include "support/headless.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace traytest {

using namespace tray;

namespace {

std::u16string copyText(const char16_t* s) { return s != nullptr ? std::u16string(s) : std::u16string(); }

}  // namespace

void Headless::traceLocked(std::string_view what) {
  calls_.emplace_back(what);
  if (trace_) trace_(what);
}

ThreadID Headless::threadLocked() {
  auto [it, added] = threadIDs_.try_emplace(std::this_thread::get_id(), nextThread_);
  if (added) {
    ++nextThread_;
    queues_.try_emplace(it->second);
  }
  return it->second;
}

bool Headless::postLocked(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
  auto it = windows_.find(wnd);
  if (it == windows_.end() || !it->second.rec.alive) return false;
  Message m;
  m.wnd = wnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.pt = opts_.cursor;
  queues_[it->second.owner].posted.push_back(m);
  cv_.notify_all();
  return true;
}

WindowProc Headless::procLocked(Handle wnd) const {
  auto w = windows_.find(wnd);
  if (w == windows_.end() || !w->second.rec.alive) return nullptr;
  auto c = classProcs_.find(w->second.rec.className);
  if (c == classProcs_.end()) return nullptr;
  return c->second.proc;
}

Handle Headless::instance() { return kInstance; }

bool Headless::registerClass(const WindowClass& wc) {
  std::lock_guard lk(mu_);
  traceLocked("RegisterClassExW");
  if (opts_.failRegisterClass || wc.className == nullptr || !wc.proc) return false;
  ClassRecord rec;
  rec.style = wc.style;
  rec.hasProc = static_cast<bool>(wc.proc);
  rec.clsExtra = wc.clsExtra;
  rec.wndExtra = wc.wndExtra;
  rec.instance = wc.instance;
  rec.icon = wc.icon;
  rec.cursor = wc.cursor;
  rec.background = wc.background;
  rec.hasMenuName = wc.menuName != nullptr;
  rec.className = wc.className;
  rec.iconSm = wc.iconSm;
  // A class name is registered once, as in Win32.
  if (!classProcs_.try_emplace(rec.className, wc).second) return false;
  classes_.push_back(std::move(rec));
  return true;
}

Handle Headless::createWindow(const WindowParams& params) {
  std::lock_guard lk(mu_);
  traceLocked("CreateWindowExW");
  if (opts_.failCreateWindow || params.className == nullptr) return 0;
  const std::u16string cls = params.className;
  if (!classProcs_.contains(cls)) return 0;
  Window w;
  w.rec.handle = nextHandle_++;
  w.rec.exStyle = params.exStyle;
  w.rec.className = cls;
  w.rec.title = copyText(params.title);
  w.rec.style = params.style;
  w.rec.x = params.x;
  w.rec.y = params.y;
  w.rec.width = params.width;
  w.rec.height = params.height;
  w.rec.parent = params.parent;
  w.rec.menu = params.menu;
  w.rec.instance = params.instance;
  w.owner = threadLocked();
  const Handle h = w.rec.handle;
  windows_.emplace(h, std::move(w));
  windowOrder_.push_back(h);
  cv_.notify_all();
  return h;
}

LResult Headless::defWindowProc(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
  WindowProc proc;
  LResult result = 0;
  {
    std::lock_guard lk(mu_);
    traceLocked("DefWindowProcW");
    if (msg == kWmClose) {
      // Closing destroys the window: its procedure hears WM_DESTROY.
      proc = procLocked(wnd);
    } else {
      result = opts_.defResult;
    }
    defCalls_.push_back({wnd, msg, wParam, lParam, result});
  }
  if (proc) {
    (void)proc(wnd, kWmDestroy, 0, 0);
    std::lock_guard lk(mu_);
    windows_[wnd].rec.alive = false;
  }
  return result;
}

Handle Headless::loadIcon(Handle instance, std::uint64_t id) {
  std::lock_guard lk(mu_);
  traceLocked("LoadIconW");
  return instance == 0 && id == kIdiShield ? kShieldIcon : 0;
}

bool Headless::notifyLocked(std::uint32_t command, const NotifyIcon& data, std::uint32_t minSize) {
  traceLocked("Shell_NotifyIconW " + std::to_string(command));
  const auto key = std::make_pair(data.wnd, data.id);
  if (data.size < minSize) return false;
  if (command == kNimAdd) {
    const bool ok = !opts_.failAddIcon && data.wnd != 0 && !icons_.contains(key);
    if (ok) icons_[key] = true;
    return ok;
  }
  if (command == kNimModify) return icons_.contains(key);
  if (command == kNimDelete) return icons_.erase(key) > 0;
  return false;
}

bool Headless::notifyIcon(std::uint32_t command, const NotifyIcon& data) {
  std::lock_guard lk(mu_);
  // A balloon needs the members past the tooltip, which this record lacks.
  const bool balloon = (data.flags & kNifInfo) != 0;
  const bool ok = !balloon && notifyLocked(command, data, sizeof(NotifyIcon));
  iconCalls_.push_back({command, data, ok, false, {}});
  return ok;
}

bool Headless::notifyIcon(std::uint32_t command, const NotifyIconData& data) {
  std::lock_guard lk(mu_);
  const bool ok = notifyLocked(command, data.head, sizeof(NotifyIconData));
  iconCalls_.push_back({command, data.head, ok, true, data});
  return ok;
}

Handle Headless::createIcon(std::span<const IconImage> images) {
  std::lock_guard lk(mu_);
  traceLocked("CreateIconFromResourceEx");
  if (images.empty()) return 0;
  made_.push_back({nextHandle_++, images.data(), false});
  return made_.back().handle;
}

bool Headless::destroyIcon(Handle icon) {
  std::lock_guard lk(mu_);
  traceLocked("DestroyIcon");
  for (auto& m : made_) {
    if (m.handle == icon && !m.destroyed) {
      m.destroyed = true;
      return true;
    }
  }
  return false;
}

bool Headless::setTimer(Handle wnd, std::uint64_t id, std::uint32_t every) {
  std::lock_guard lk(mu_);
  traceLocked("SetTimer");
  auto w = windows_.find(wnd);
  if (w == windows_.end() || !w->second.rec.alive) return false;
  timers_[{wnd, id}] = {every, std::chrono::steady_clock::now() + std::chrono::milliseconds(every)};
  cv_.notify_all();
  return true;
}

bool Headless::killTimer(Handle wnd, std::uint64_t id) {
  std::lock_guard lk(mu_);
  traceLocked("KillTimer");
  return timers_.erase({wnd, id}) > 0;
}

Handle Headless::createPopupMenu() {
  std::lock_guard lk(mu_);
  traceLocked("CreatePopupMenu");
  MenuRecord m;
  m.handle = nextHandle_++;
  menus_.emplace(m.handle, m);
  menuOrder_.push_back(m.handle);
  return m.handle;
}

bool Headless::appendMenu(Handle menu, std::uint32_t flags, std::uint64_t id, const char16_t* text) {
  std::lock_guard lk(mu_);
  traceLocked("AppendMenuW");
  auto it = menus_.find(menu);
  if (it == menus_.end() || it->second.destroyed) return false;
  it->second.items.push_back({flags, id, text != nullptr, copyText(text)});
  return true;
}

bool Headless::getCursorPos(Point& pt) {
  std::lock_guard lk(mu_);
  traceLocked("GetCursorPos");
  pt = opts_.cursor;
  return true;
}

bool Headless::setForegroundWindow(Handle wnd) {
  std::lock_guard lk(mu_);
  traceLocked("SetForegroundWindow");
  auto it = windows_.find(wnd);
  return it != windows_.end() && it->second.rec.alive;
}

std::int32_t Headless::trackPopupMenu(Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                                      std::int32_t reserved, Handle owner) {
  std::function<void()> whileTracking;
  bool takesQuit = false;
  {
    std::lock_guard lk(mu_);
    whileTracking = opts_.whileTracking;
    takesQuit = opts_.menuTakesQuit;
  }
  if (whileTracking) whileTracking();
  if (takesQuit) {
    // The menu's own loop: everything queued now is dispatched from here.
    bool tookQuit = false;
    for (;;) {
      Message m;
      {
        std::lock_guard lk(mu_);
        Queue& q = queues_[threadLocked()];
        if (q.posted.empty()) break;
        m = q.posted.front();
        q.posted.pop_front();
      }
      if (m.message == kWmQuit) {
        tookQuit = true;
        continue;
      }
      (void)dispatchMessage(m);
    }
    if (tookQuit) {
      std::lock_guard lk(mu_);
      queues_[threadLocked()].quit = true;
    }
  }

  std::lock_guard lk(mu_);
  traceLocked("TrackPopupMenu");
  auto it = menus_.find(menu);
  if (it == menus_.end() || it->second.destroyed) return 0;
  MenuRecord& m = it->second;
  m.tracked = true;
  m.trackFlags = flags;
  m.at = {x, y};
  m.reserved = reserved;
  m.owner = owner;
  // As with Win32 without TPM_RETURNCMD: the choice reaches the owner as a
  // posted WM_COMMAND; a dismissed menu posts nothing.
  if (opts_.menuChoice == 0) return 1;
  const bool listed = std::any_of(m.items.begin(), m.items.end(), [&](const MenuItem& item) {
    return item.id == opts_.menuChoice && (item.flags & kMfSeparator) == 0;
  });
  if (listed) (void)postLocked(owner, kWmCommand, opts_.menuChoice, 0);
  return 1;
}

bool Headless::destroyMenu(Handle menu) {
  std::lock_guard lk(mu_);
  traceLocked("DestroyMenu");
  auto it = menus_.find(menu);
  if (it == menus_.end() || it->second.destroyed) return false;
  it->second.destroyed = true;
  return true;
}

std::int32_t Headless::getMessage(Message& m, Handle wnd, std::uint32_t min, std::uint32_t max) {
  std::unique_lock lk(mu_);
  if (opts_.failGetMessage || wnd != 0 || min != 0 || max != 0) return -1;
  Queue& q = queues_[threadLocked()];
  for (;;) {
    if (!q.posted.empty()) {
      m = q.posted.front();
      q.posted.pop_front();
      return m.message == kWmQuit ? 0 : 1;
    }
    // As in Win32, a PostQuitMessage is seen once the posted messages are gone.
    if (q.quit) {
      q.quit = false;
      m = Message{};
      m.message = kWmQuit;
      m.wParam = static_cast<std::uint64_t>(static_cast<std::int64_t>(q.quitCode));
      return 0;
    }
    // A timer of this thread's windows that is due comes next.
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> soonest;
    for (auto& [key, t] : timers_) {
      auto w = windows_.find(key.first);
      if (w == windows_.end() || w->second.owner != threadLocked()) continue;
      if (t.due <= now) {
        t.due = now + std::chrono::milliseconds(t.every);
        m = Message{};
        m.wnd = key.first;
        m.message = kWmTimer;
        m.wParam = key.second;
        return 1;
      }
      if (!soonest || t.due < *soonest) soonest = t.due;
    }
    q.waiting = true;
    cv_.notify_all();
    if (soonest) {
      cv_.wait_until(lk, *soonest);
    } else {
      cv_.wait(lk);
    }
    q.waiting = false;
  }
}

bool Headless::translateMessage(const Message&) {
  std::lock_guard lk(mu_);
  ++translated_;
  return false;  // no keyboard here, so nothing to translate
}

LResult Headless::dispatchMessage(const Message& m) {
  WindowProc proc;
  {
    std::lock_guard lk(mu_);
    proc = procLocked(m.wnd);
  }
  if (!proc) return 0;
  const LResult r = proc(m.wnd, m.message, m.wParam, m.lParam);
  std::lock_guard lk(mu_);
  dispatched_.push_back({m.wnd, m.message, m.wParam, m.lParam, r});
  return r;
}

void Headless::postQuitMessage(std::int32_t exitCode) {
  std::lock_guard lk(mu_);
  traceLocked("PostQuitMessage");
  Queue& q = queues_[threadLocked()];
  q.quit = true;
  q.quitCode = exitCode;
  cv_.notify_all();
}

bool Headless::postMessage(Handle wnd, std::uint32_t msg, std::uint64_t wParam, std::uint64_t lParam) {
  std::lock_guard lk(mu_);
  return postLocked(wnd, msg, wParam, lParam);
}

ThreadID Headless::loopThread() {
  std::lock_guard lk(mu_);
  return threadLocked();
}

bool Headless::postThreadQuit(ThreadID thread) {
  std::lock_guard lk(mu_);
  auto it = queues_.find(thread);
  if (it == queues_.end()) return false;
  Message m;
  m.message = kWmQuit;
  it->second.posted.push_back(m);
  cv_.notify_all();
  return true;
}

void Headless::setMenuChoice(std::uint16_t id) {
  std::lock_guard lk(mu_);
  opts_.menuChoice = id;
}

void Headless::setCursor(Point pt) {
  std::lock_guard lk(mu_);
  opts_.cursor = pt;
}

void Headless::setTrace(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(mu_);
  trace_ = std::move(fn);
}

Handle Headless::waitWindow(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [this] { return !windowOrder_.empty(); });
  return windowOrder_.empty() ? 0 : windowOrder_.front();
}

bool Headless::waitIdle(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] {
    return std::any_of(queues_.begin(), queues_.end(), [](const auto& kv) {
      const Queue& q = kv.second;
      return q.waiting && q.posted.empty() && !q.quit;
    });
  });
}

bool Headless::waitQueued(std::uint32_t msg, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this, msg] {
    return std::any_of(queues_.begin(), queues_.end(), [msg](const auto& kv) {
      const auto& posted = kv.second.posted;
      return std::any_of(posted.begin(), posted.end(), [msg](const Message& m) { return m.message == msg; });
    });
  });
}

std::vector<std::string> Headless::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<Headless::ClassRecord> Headless::classes() const {
  std::lock_guard lk(mu_);
  return classes_;
}

std::vector<Headless::WindowRecord> Headless::windows() const {
  std::lock_guard lk(mu_);
  std::vector<WindowRecord> out;
  for (Handle h : windowOrder_) out.push_back(windows_.at(h).rec);
  return out;
}

std::vector<Headless::IconCall> Headless::iconCalls() const {
  std::lock_guard lk(mu_);
  return iconCalls_;
}

std::vector<Headless::MadeIcon> Headless::madeIcons() const {
  std::lock_guard lk(mu_);
  return made_;
}

std::vector<Headless::Timer> Headless::timers() const {
  std::lock_guard lk(mu_);
  std::vector<Timer> out;
  for (const auto& [key, t] : timers_) out.push_back({key.first, key.second, t.every});
  return out;
}

std::vector<Headless::MenuRecord> Headless::menus() const {
  std::lock_guard lk(mu_);
  std::vector<MenuRecord> out;
  for (Handle h : menuOrder_) out.push_back(menus_.at(h));
  return out;
}

std::vector<Headless::WindowCall> Headless::defCalls() const {
  std::lock_guard lk(mu_);
  return defCalls_;
}

std::vector<Headless::WindowCall> Headless::dispatched() const {
  std::lock_guard lk(mu_);
  return dispatched_;
}

std::size_t Headless::iconsShown() const {
  std::lock_guard lk(mu_);
  return icons_.size();
}

std::size_t Headless::translated() const {
  std::lock_guard lk(mu_);
  return translated_;
}

}  // namespace traytest
