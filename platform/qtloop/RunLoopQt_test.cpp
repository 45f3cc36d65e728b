/*
 * Checks that a RunLoop on the Qt backend is fully served by Qt's own event loop. The tests never
 * call the RunLoop's run(); they spin a QEventLoop, mostly through execUntil(), as a Qt program
 * would. Work comes from another thread, a timer or the message bus, and each test notes whether
 * it arrived on the loop's thread. One test looks at the opposite case, a loop with nothing to do.
 */
#include "platform/qtloop/RunLoopQt.h"
#include "platform/qtloop/testing/ExecUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <atomic>
#include <thread>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"
#include "testing/bus/PrivateBus.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

using namespace std::chrono_literals;

// Counts what Qt's loop delivers, to tell a loop that wakes from one that sleeps.
class EventCounter : public QObject {
 public:
  // A filter on the application object sees the events of all objects in its thread, so the
  // backend's private ones are counted too.
  EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
  ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    // These are the forms in which the backend's work arrives: the deadline timer, queued
    // invocations and socket notifiers.
    if (event->type() == QEvent::Timer || event->type() == QEvent::MetaCall ||
        event->type() == QEvent::SockAct)
      ++count;
    // False lets the event go on to its receiver; true would swallow it and stop the very loop
    // being watched.
    return false;
  }
  int count = 0;
};

class RunLoopQtTest : public ::testing::Test {
 protected:
  RunLoop loop_{makeQtRunLoopBackend()};
  ScopedMainLoop main_{loop_};
};

TEST_F(RunLoopQtTest, AWorkersPostAndWaitRunsOnTheGuiThread) {
  std::atomic<bool> ranOnGui{false};
  std::atomic<bool> returned{false};
  // The worker is blocked until the main thread runs its task, which happens only inside
  // execUntil(). Joining before that would leave both threads waiting for each other.
  std::thread worker([&] {
    bool done = loop_.postAndWait([&] { ranOnGui = loop_.isCurrentThread(); });
    returned = done;
  });
  EXPECT_TRUE(execUntil([&] { return returned.load(); }, 5000ms));
  worker.join();
  EXPECT_TRUE(ranOnGui);
}

TEST_F(RunLoopQtTest, TimersFireFromQtsLoopAtTheirTime) {
  Timer timer(loop_);
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration fired{};
  bool onGui = false;
  timer.start(std::chrono::milliseconds(120), [&] {
    fired = std::chrono::steady_clock::now() - start;
    onGui = loop_.isCurrentThread();
  });
  EXPECT_TRUE(execUntil([&] { return fired.count() > 0; }, 5000ms));
  // The lower limit would catch a deadline rounded down to a millisecond too early. The upper one
  // is wide, to allow for a busy machine.
  EXPECT_GE(fired, 120ms);
  EXPECT_LT(fired, 1000ms);
  EXPECT_TRUE(onGui);

  // An invalidated timer never fires, even once its time has come.
  bool late = false;
  timer.start(std::chrono::milliseconds(30), [&] { late = true; });
  timer.invalidate();
  // The condition never holds, so this runs Qt's loop for the full 100 ms, well past the 30 ms of
  // the invalidated timer.
  execUntil([] { return false; }, 100ms);
  EXPECT_FALSE(late);
}

// No polling: with nothing posted and no timer, Qt's loop delivers nothing for the run loop.
TEST_F(RunLoopQtTest, AnIdleLoopDoesNotWakeUp) {
  {
    // Uses the loop once first: the timer fires at 20 ms of the 60, so the count below also shows
    // that a spent deadline does not keep waking the loop. The counter is made afterwards and
    // misses these events.
    Timer timer(loop_);
    timer.start(std::chrono::milliseconds(20), [] {});
    execUntil([] { return false; }, 60ms);
  }
  EventCounter counter;
  QEventLoop events;
  QTimer::singleShot(300ms, &events, &QEventLoop::quit);
  events.exec();
  // The one event is the test's own single shot.
  EXPECT_LE(counter.count, 1);
}

TEST_F(RunLoopQtTest, ABusNotificationArrivesOnTheGuiThread) {
  PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << bus.error();
  BusConnection connection(loop_);
  bool heard = false;
  bool onGui = false;
  connection.addObserver("SNSensorDaemonStatusDidChangeNotification",
                         [&](const DistributedNotification& n) {
                           // The default of 0 makes a missing key fail like a wrong value.
                           heard = n.userInfo.value("SNSensorDaemonStatusKey", 0) == 2;
                           onGui = loop_.isCurrentThread();
                         });
  // Another connection, on its own thread and loop, posts.
  std::thread poster([] {
    RunLoop other;
    BusConnection sender(other);
    sender.postNotification("SNSensorDaemonStatusDidChangeNotification",
                            {{"SNSensorDaemonStatusKey", 2}});
    sender.flush();
  });
  // Joining before the loop runs works here because the poster needs nothing from this thread; the
  // notification waits until execUntil() lets the connection read it.
  poster.join();
  EXPECT_TRUE(execUntil([&] { return heard; }, 10000ms));
  EXPECT_TRUE(onGui);
}

}  // namespace
}  // namespace tollan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing runs no test, so it can do without an application object.
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
