/*
 * Checks that RunLoop::main() follows nested scopes in and back out, and that debug builds end the
 * process when something stays bound to a loop that was replaced.
 */
#include "testing/loop/ScopedMainLoop.h"

#include <gtest/gtest.h>

namespace tollan {
namespace {

TEST(ScopedMainLoopTest, InstallsForItsScopeAndRestoresNested) {
  RunLoop& before = RunLoop::main();
  VirtualClock clock;
  {
    ScopedMainLoop outer(clock);
    EXPECT_EQ(&RunLoop::main(), &outer.loop());
    EXPECT_EQ(&outer.loop().clock(), &clock);
    RunLoop mine;
    {
      ScopedMainLoop inner(mine);
      EXPECT_EQ(&RunLoop::main(), &mine);
      // A timer made without a loop lands on the installed one.
      int fired = 0;
      Timer timer;
      EXPECT_EQ(&timer.loop(), &mine);
      (void)fired;
    }
    EXPECT_EQ(&RunLoop::main(), &outer.loop());
  }
  EXPECT_EQ(&RunLoop::main(), &before);
}

TEST(ScopedMainLoopDeathTest, ASingletonLeftOnAnOldLoopFailsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  // Both scopes stay open, so `bound` is still a live loop; it is only no longer the main one.
  // EXPECT_DEATH runs the check in a child process, so the passing check below still runs.
  ScopedMainLoop first;
  RunLoop& bound = first.loop();
  ScopedMainLoop second;
  EXPECT_DEATH(RunLoop::checkIsMain(bound, "The test singleton"),
               "The test singleton is bound to a run loop that is no longer the main loop");
  RunLoop::checkIsMain(second.loop(), "The test singleton");
#endif
}

}  // namespace
}  // namespace tollan
