// Cancellation scopes with optional deadlines. A Context is a cheap handle
// to shared state; copies observe the same scope. Children end when their
// parent ends. Blocking code either polls done()/wait() or registers a
// callback with onDone() to be woken (close a socket, kill a child).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root scope: never ends. A default-made Context is one too.
  static Context Background();
  Context() : Context(Background()) {}

  // A child scope and the function that ends it ("context canceled").
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);

  // A child scope that also ends at now + timeout ("context deadline exceeded").
  static WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout);
  static WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);

  // Whether the scope has ended, and why: "context canceled" or
  // "context deadline exceeded". err() is empty while the scope is live.
  bool done() const;
  std::optional<Error> err() const;

  // The earliest deadline of this scope and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const;

  // Blocks until the scope ends or the timeout passes; returns done().
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the scope ends (at once, on this thread, if it has
  // already ended). Keep the Registration alive for as long as fn may run;
  // destroying it unregisters fn and waits for a running call to finish.
  class Registration;
  Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void release();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// Ends its scope when called; safe to call more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  std::shared_ptr<Context::State> state_;
};

struct Context::WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

}  // namespace base
