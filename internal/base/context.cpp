#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

namespace {
const char kCanceled[] = "context canceled";
const char kDeadline[] = "context deadline exceeded";
}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t runningId = 0;  // the callback being called, 0 when none
  std::thread::id firingThread;

  // The timer that ends a scope at its deadline. It holds no reference to
  // the state, so the state's owner decides its lifetime.
  std::thread timer;
  bool timerStop = false;

  ~State() {
    if (timer.joinable()) {
      {
        std::lock_guard lk(mu);
        timerStop = true;
      }
      cv.notify_all();
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
  }

  // Ends this scope (first reason wins), then its children, then runs the
  // registered callbacks one by one outside the lock.
  void end(const char* why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = Error{why};
      kids.swap(children);
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->end(why);
    }
    std::unique_lock lk(mu);
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      runningId = it->first;
      callbacks.erase(it);
      lk.unlock();
      if (fn) fn();
      lk.lock();
      runningId = 0;
      cv.notify_all();
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

namespace {
std::shared_ptr<Context::State> makeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lk(parent->mu);
    parentErr = parent->err;
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    if (!parentErr) {
      std::erase_if(parent->children, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  child->deadline = deadline;
  if (parentErr) {
    child->err = parentErr;
  }
  return child;
}

void startTimer(const std::shared_ptr<Context::State>& s, Context::Clock::time_point at) {
  Context::State* raw = s.get();
  s->timer = std::thread([raw, at] {
    {
      std::unique_lock lk(raw->mu);
      raw->cv.wait_until(lk, at, [&] { return raw->timerStop || raw->err.has_value(); });
      if (raw->timerStop || raw->err) return;
      if (Context::Clock::now() < at) return;  // spurious end of wait; cannot happen with predicate
    }
    raw->end(kDeadline);
  });
}
}  // namespace

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto child = makeChild(parent.state_, std::nullopt);
  return {Context(child), CancelFunc(child)};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point at) {
  auto parentDeadline = parent.deadline();
  auto child = makeChild(parent.state_, at);
  bool ownDeadline = !parentDeadline || at < *parentDeadline;
  if (ownDeadline && !child->err) {
    if (Clock::now() >= at) {
      child->end(kDeadline);
    } else {
      startTimer(child, at);
    }
  }
  return {Context(child), CancelFunc(child)};
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->err.has_value(); });
}

void Context::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return Registration();
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { release(); }

void Context::Registration::release() {
  if (id_ == 0) return;
  auto id = std::exchange(id_, 0);
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // The callback may be running right now: wait for it, unless it is this
  // very thread that runs it (a callback that drops its own registration).
  if (s->firingThread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->runningId != id; });
  }
}

void CancelFunc::operator()() const {
  if (state_) state_->end(kCanceled);
}

}  // namespace base
