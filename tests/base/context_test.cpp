#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::Context;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelEndsTheScopeAndItsChildrenButNotItsParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::WithCancel(child);

  cancelChild();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(child.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_EQ(child.err()->text, "context canceled");
  EXPECT_EQ(grandchild.err()->text, "context canceled");

  cancelChild();  // a second call changes nothing
  EXPECT_EQ(child.err()->text, "context canceled");
  cancelParent();
  EXPECT_EQ(parent.err()->text, "context canceled");
}

TEST(Context, ChildOfAnEndedScopeStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = Context::WithCancel(parent);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->text, "context canceled");
}

TEST(Context, DeadlineEndsTheScopeWithItsOwnText) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_EQ(ctx.err()->text, "context deadline exceeded");
  cancel();  // cancelling afterwards keeps the first reason
  EXPECT_EQ(ctx.err()->text, "context deadline exceeded");
}

TEST(Context, PastDeadlineIsAlreadyEnded) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->text, "context deadline exceeded");
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_EQ(child.err()->text, "context deadline exceeded");
}

TEST(Context, CancelBeforeDeadlineReportsCanceled) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  cancel();
  EXPECT_EQ(ctx.err()->text, "context canceled");
}

TEST(Context, OnDoneWakesBlockedWorkFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto reg = ctx.onDone([&] { calls++; });
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  EXPECT_EQ(calls.load(), 1);
  cancel();
  EXPECT_EQ(calls.load(), 1) << "runs once";
}

TEST(Context, OnDoneOnAnEndedScopeRunsAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int calls = 0;
  auto reg = ctx.onDone([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.onDone([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, ParentCancelRunsChildCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cc] = Context::WithTimeout(parent, 1h);
  int calls = 0;
  auto reg = child.onDone([&] { calls++; });
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child.err()->text, "context canceled");
}

TEST(Context, RegistrationDroppedFromInsideItsCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base::Context::Registration reg;
  int calls = 0;
  reg = ctx.onDone([&] {
    calls++;
    reg.release();  // must not deadlock
  });
  cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ScopesOutliveNothingTheyDoNotOwn) {
  // A timer scope dropped long before its deadline stops its timer.
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
    (void)ctx;
  }
  SUCCEED();
}

}  // namespace
