#include "platform/qtloop/RunLoopQt.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "foundation/http/KVHTTPRequest.h"
#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"
#include "testing/bus/PrivateBus.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

using namespace std::chrono_literals;

// Counts what Qt's loop delivers, to tell a loop that wakes from one that sleeps.
class EventCounter : public QObject {
 public:
  EventCounter() { QCoreApplication::instance()->installEventFilter(this); }
  ~EventCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Timer || event->type() == QEvent::MetaCall ||
        event->type() == QEvent::SockAct)
      ++count;
    return false;
  }
  int count = 0;
};

// Runs Qt's own loop, as QApplication::exec() does in the pane, until `done` or the time limit.
bool execUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QEventLoop events;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done())
      events.quit();
  });
  check.start(5);
  QTimer::singleShot(limit, &events, &QEventLoop::quit);
  events.exec();
  return done();
}

class RunLoopQtTest : public ::testing::Test {
 protected:
  RunLoop loop_{makeQtRunLoopBackend()};
  ScopedMainLoop main_{loop_};
};

TEST_F(RunLoopQtTest, AWorkersPostAndWaitRunsOnTheGuiThread) {
  std::atomic<bool> ranOnGui{false};
  std::atomic<bool> returned{false};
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
  EXPECT_GE(fired, 120ms);
  EXPECT_LT(fired, 1000ms);
  EXPECT_TRUE(onGui);

  // An invalidated timer never fires, even once its time has come.
  bool late = false;
  timer.start(std::chrono::milliseconds(30), [&] { late = true; });
  timer.invalidate();
  execUntil([] { return false; }, 100ms);
  EXPECT_FALSE(late);
}

// No polling: with nothing posted and no timer, Qt's loop delivers nothing for the run loop.
TEST_F(RunLoopQtTest, AnIdleLoopDoesNotWakeUp) {
  {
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
  poster.join();
  EXPECT_TRUE(execUntil([&] { return heard; }, 10000ms));
  EXPECT_TRUE(onGui);
}

// Inside the sandbox the API host is the fake service on this machine.
TEST_F(RunLoopQtTest, AnHTTPCompletionArrivesOnTheGuiThread) {
  if (!std::getenv("TOLLAN_SANDBOX"))
    GTEST_SKIP() << "needs the sandbox (testing/sandbox/run-in-sandbox)";
  std::string certs = std::getenv("TOLLAN_TEST_CERTS");
  fake::FakeService::Options options;
  options.port = 443;
  options.certificateFile = certs + "/service.crt";
  options.keyFile = certs + "/service.key";
  fake::FakeService service(options);
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  service.script("GET", "ping.json", {{fake::FakeResponse::withStatus(200), 1}});

  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  int code = -1;
  bool onGui = false;
  auto request = KVHTTPRequest::GETRequestWithPath("ping.json", nullptr);
  request->startWithCompletionHandler([&](int result) {
    code = result;
    onGui = loop_.isCurrentThread();
  });
  request.reset();
  EXPECT_TRUE(execUntil([&] { return code >= 0; }, 30000ms));
  EXPECT_EQ(code, KVHTTPRequestErrorNone);
  EXPECT_TRUE(onGui);
  EXPECT_EQ(service.requests("GET", "ping.json").size(), 1u);
}

}  // namespace
}  // namespace tollan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
