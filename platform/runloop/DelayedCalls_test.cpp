/*
 * Tests delayed calls, deferred release and timers on virtual clocks, so no test sleeps and each
 * due time is exact. Time moves only when a test calls advance() on a loop, which also fires what
 * has come due, while runPending() runs posted tasks. Much of it is about lifetime: callbacks
 * cancel, add to or destroy the object that holds them while they are still running.
 */
#include "platform/runloop/DelayedCalls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/ReleaseSoon.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

class DelayedCallsTest : public ::testing::Test {
 protected:
  // Declared before the loop, which uses it, so that it is also destroyed after it.
  VirtualClock clock;
  RunLoop loop{clock};
};

TEST_F(DelayedCallsTest, CallsRunAtTheirTimeInOrder) {
  DelayedCalls calls(loop);
  std::vector<std::string> made;
  // Asked for first but due last, so the expected order follows the due times; a1 and a2 share one
  // and keep the order of asking.
  calls.callAfter(seconds(2), [&] { made.push_back("b"); });
  calls.callAfter(seconds(1), [&] { made.push_back("a1"); });
  calls.callAfter(seconds(1), [&] { made.push_back("a2"); });
  EXPECT_EQ(calls.pendingCount(), 3u);
  loop.advance(seconds(1));
  EXPECT_EQ(made, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(calls.pendingCount(), 1u);
  loop.advance(seconds(1));
  EXPECT_EQ(made, (std::vector<std::string>{"a1", "a2", "b"}));
  EXPECT_EQ(calls.pendingCount(), 0u);
}

TEST_F(DelayedCallsTest, DestructionAndCancelAllDropWhatIsPending) {
  // Each call adds a different power of ten, so the sum tells which of them ran.
  int made = 0;
  auto owned = std::make_unique<DelayedCalls>(loop);
  owned->callAfter(seconds(1), [&] { made += 1; });
  DelayedCalls kept(loop);
  kept.callAfter(seconds(1), [&] { made += 10; });
  kept.callAfter(seconds(0.5), [&] {
    // A call that ends its owner's other calls, and the other owner, before they are due.
    kept.cancelAll();
    owned.reset();
    // Added after cancelAll(), so it survives. It is asked for no later than 1 s in and is due by
    // 3 s, where the second step ends.
    kept.callAfter(seconds(2), [&] { made += 100; });
  });
  loop.advance(seconds(1));
  EXPECT_EQ(made, 0);
  loop.advance(seconds(2));
  EXPECT_EQ(made, 100);
}

TEST_F(DelayedCallsTest, ACallMayDestroyItsOwner) {
  auto owner = std::make_unique<DelayedCalls>(loop);
  bool made = false;
  owner->callAfter(seconds(1), [&] {
    // Destroys the list of timers in the middle of a call from it. The line after still works
    // because callAfter() moved the function into a local variable before running it.
    owner.reset();
    made = true;
  });
  loop.advance(seconds(1));
  EXPECT_TRUE(made);
  EXPECT_EQ(owner, nullptr);
}

struct Tracked {
  explicit Tracked(std::vector<std::string>* log) : log(log) {}
  // Logging the release puts it in one sequence with the other steps, so the test can check the
  // order. The log must outlive the object.
  ~Tracked() { log->push_back("released"); }
  std::vector<std::string>* log;
};

TEST(ReleaseSoonTest, TheObjectOutlivesTheCurrentCallChain) {
  VirtualClock clock;
  RunLoop loop(clock);
  std::vector<std::string> log;
  auto shared = std::make_shared<Tracked>(&log);
  // A weak reference shows whether the object is gone without keeping it alive.
  std::weak_ptr<Tracked> watch = shared;
  loop.post([&] {
    releaseSoon(std::move(shared), loop);
    EXPECT_EQ(shared, nullptr);
    log.push_back("call chain ends");
  });
  auto unique = std::make_unique<Tracked>(&log);
  releaseSoon(std::move(unique), loop);
  EXPECT_TRUE(log.empty());
  loop.runPending();
  // The first task only queues its release, so its own entry comes first. Next runs the release of
  // the unique object, queued before the loop ran, and then that of the shared one, still within
  // the same runPending().
  EXPECT_EQ(log, (std::vector<std::string>{"call chain ends", "released", "released"}));
  EXPECT_TRUE(watch.expired());
  // Nothing to release is no task at all.
  releaseSoon(std::shared_ptr<Tracked>(), loop);
}

TEST(TimerTest, AMemberTimerBindsTheMainLoopAtItsFirstStart) {
  // Two separate clocks let the test advance one loop alone and so see which of them holds the
  // timer.
  VirtualClock firstClock, laterClock;
  RunLoop first(firstClock), later(laterClock);
  ScopedMainLoop useFirst(first);
  // Made while `first` is the main loop, started after `later` took its place.
  Timer timer;
  int fired = 0;
  {
    ScopedMainLoop useLater(later);
    timer.start(seconds(1), [&] { ++fired; });
    EXPECT_EQ(&timer.loop(), &later);
    first.advance(seconds(1));
    EXPECT_EQ(fired, 0);
    later.advance(seconds(1));
    EXPECT_EQ(fired, 1);
  }
  // Once bound it stays, though `first` is the main loop again.
  EXPECT_EQ(&timer.loop(), &later);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, while the process is
// still as simple as possible.
TEST(TimerDeathTest, StartingFromAnotherThreadFailsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  VirtualClock clock;
  RunLoop loop(clock);
  Timer timer(loop);
  // The first start happens on the loop's thread and is accepted, so only the second one can cause
  // the death.
  timer.start(seconds(1), [] {});
  // The statement runs in a child process, whose error output must match the text; the test
  // process itself goes on.
  EXPECT_DEATH(std::thread([&] { timer.start(seconds(1), [] {}); }).join(),
               "Timer::start called on a thread other than its object's own");
#endif
}

}  // namespace
}  // namespace tollan
