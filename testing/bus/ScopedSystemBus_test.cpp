/*
 * Exercises ScopedSystemBus twice: with a private bus, from installing the process-wide connection
 * through delivering a notification to putting the old one back, and, in debug builds, with a loop
 * that stops being main.
 */
#include "testing/bus/ScopedSystemBus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

TEST(ScopedSystemBusTest, ServesTheSystemBusForItsScopeOnTheMainLoop) {
  ScopedMainLoop main;
  // setSystem answers the connection it replaces, so swapping null in and straight back reads the
  // current one without calling system().
  BusConnection* before = BusConnection::setSystem(nullptr);
  BusConnection::setSystem(before);
  {
    ScopedSystemBus bus(ScopedSystemBus::kStartPrivateBus);
    ASSERT_NE(bus.privateBus(), nullptr);
    ASSERT_TRUE(bus.privateBus()->isRunning()) << bus.privateBus()->error();
    EXPECT_EQ(&BusConnection::system(), &bus.connection());
    EXPECT_EQ(&bus.connection().loop(), &main.loop());

    // Declared before the observation, so it outlives the handler that fills it by reference.
    std::vector<std::string> heard;
    auto observation = BusConnection::system().observe(
        "ScopedSystemBusTest", [&](const DistributedNotification& n) { heard.push_back(n.name); });
    ASSERT_EQ(BusConnection::system().postNotification("ScopedSystemBusTest"), 0);
    EXPECT_TRUE(main.loop().runUntil([&] { return !heard.empty(); }, seconds(10)));
  }
  BusConnection* after = BusConnection::setSystem(nullptr);
  BusConnection::setSystem(after);
  EXPECT_EQ(after, before);
}

TEST(ScopedSystemBusDeathTest, ABusOnALoopThatIsNoLongerMainFailsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled into debug builds only";
#else
  ScopedMainLoop first;
  ScopedSystemBus bus(first.loop());
  // Takes over as the main loop while `bus` stays bound to `first`, which is the mismatch the
  // check looks for.
  ScopedMainLoop second;
  EXPECT_DEATH(BusConnection::system(),
               "The system bus connection is bound to a run loop that is no longer the main loop");
#endif
}

}  // namespace
}  // namespace tollan
