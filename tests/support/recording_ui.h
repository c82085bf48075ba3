// A window system that passes every call on to another one and records
// what the tray asked of the notification area: each Shell_NotifyIconW
// call with its whole record and the shell's answer, and the icons made.
// Wrapped around Windows' own window system, it lets a test read back
// what the tray set while the real shell shows it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tray/ui.h"

namespace traytest {

// Forwards each call to the wrapped `inner_` and keeps a log of only two kinds: both `notifyIcon`
// overloads append to `calls_`, and `createIcon` appends to `made_`. The inner call runs first, so
// an entry can hold its result. `mu_` guards the two lists and is never held during an inner call,
// so a call that comes back into this object meanwhile can't deadlock on it. A test reads the log
// with `iconCalls` and turns a handle into a state with `shieldOf`. Entries are never removed, not
// even when an icon is destroyed.
class RecordingUI : public tray::UI {
 public:
  struct IconCall {
    std::uint32_t command = 0;
    tray::NotifyIconData record;  // record.head alone when not whole
    bool whole = false;
    bool result = false;
  };
  struct MadeIcon {
    tray::Handle handle = 0;
    // Kept as an identity to compare, neither owned nor read through.
    const tray::IconImage* images = nullptr;
  };

  // Takes ownership; `inner` must not be null, since the forwarding calls use it unchecked.
  explicit RecordingUI(std::unique_ptr<tray::UI> inner) : inner_(std::move(inner)) {}

  // Returns a copy, so the caller can walk it without the lock while more calls are logged.
  std::vector<IconCall> iconCalls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The state whose images made an icon handle.
  std::optional<tray::Shield> shieldOf(tray::Handle h) const {
    std::lock_guard lk(mu_);
    for (const auto& m : made_) {
      if (m.handle != h) continue;
      for (tray::Shield s : {tray::Shield::Protected, tray::Shield::Blocked, tray::Shield::Off}) {
        // Compares addresses, not pixels, so it relies on `iconImages` giving the same storage for
        // a state each time. If handle 7 was made from the Blocked images, Protected fails to
        // match, then Blocked is returned.
        if (m.images == tray::iconImages(s).data()) return s;
      }
    }
    // Reached for a handle not logged here, or one made from images of none of the three states.
    return std::nullopt;
  }

  tray::Handle instance() override { return inner_->instance(); }
  bool registerClass(const tray::WindowClass& wc) override { return inner_->registerClass(wc); }
  tray::Handle createWindow(const tray::WindowParams& p) override { return inner_->createWindow(p); }
  tray::LResult defWindowProc(tray::Handle w, std::uint32_t m, std::uint64_t wp, std::uint64_t lp) override {
    return inner_->defWindowProc(w, m, wp, lp);
  }
  tray::Handle loadIcon(tray::Handle inst, std::uint64_t id) override { return inner_->loadIcon(inst, id); }
  bool notifyIcon(std::uint32_t command, const tray::NotifyIcon& data) override {
    const bool ok = inner_->notifyIcon(command, data);
    tray::NotifyIconData rec;
    rec.head = data;
    // `whole` is false here, so the fields of `rec` outside `head` are only defaults, not values
    // the caller passed.
    record({command, rec, false, ok});
    return ok;
  }
  bool notifyIcon(std::uint32_t command, const tray::NotifyIconData& data) override {
    const bool ok = inner_->notifyIcon(command, data);
    record({command, data, true, ok});
    return ok;
  }
  tray::Handle createIcon(std::span<const tray::IconImage> images) override {
    const tray::Handle h = inner_->createIcon(images);
    std::lock_guard lk(mu_);
    // Logged whatever handle came back, including that of a failed creation.
    made_.push_back({h, images.data()});
    return h;
  }
  bool destroyIcon(tray::Handle icon) override { return inner_->destroyIcon(icon); }
  bool setTimer(tray::Handle w, std::uint64_t id, std::uint32_t every) override {
    return inner_->setTimer(w, id, every);
  }
  bool killTimer(tray::Handle w, std::uint64_t id) override { return inner_->killTimer(w, id); }
  tray::Handle createPopupMenu() override { return inner_->createPopupMenu(); }
  bool appendMenu(tray::Handle menu, std::uint32_t flags, std::uint64_t id, const char16_t* text) override {
    return inner_->appendMenu(menu, flags, id, text);
  }
  bool getCursorPos(tray::Point& pt) override { return inner_->getCursorPos(pt); }
  bool setForegroundWindow(tray::Handle w) override { return inner_->setForegroundWindow(w); }
  std::int32_t trackPopupMenu(tray::Handle menu, std::uint32_t flags, std::int32_t x, std::int32_t y,
                              std::int32_t reserved, tray::Handle owner) override {
    return inner_->trackPopupMenu(menu, flags, x, y, reserved, owner);
  }
  bool destroyMenu(tray::Handle menu) override { return inner_->destroyMenu(menu); }
  std::int32_t getMessage(tray::Message& m, tray::Handle w, std::uint32_t min, std::uint32_t max) override {
    return inner_->getMessage(m, w, min, max);
  }
  bool translateMessage(const tray::Message& m) override { return inner_->translateMessage(m); }
  tray::LResult dispatchMessage(const tray::Message& m) override { return inner_->dispatchMessage(m); }
  void postQuitMessage(std::int32_t code) override { inner_->postQuitMessage(code); }
  bool postMessage(tray::Handle w, std::uint32_t m, std::uint64_t wp, std::uint64_t lp) override {
    return inner_->postMessage(w, m, wp, lp);
  }
  tray::ThreadID loopThread() override { return inner_->loopThread(); }
  bool postThreadQuit(tray::ThreadID t) override { return inner_->postThreadQuit(t); }

 private:
  void record(IconCall c) {
    // `mu_` is not recursive, so callers must not already hold it. Entries are in the order the
    // inner calls returned, which may differ from the order they began when threads overlap.
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }

  std::unique_ptr<tray::UI> inner_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<IconCall> calls_;
  std::vector<MadeIcon> made_;
};

}  // namespace traytest
