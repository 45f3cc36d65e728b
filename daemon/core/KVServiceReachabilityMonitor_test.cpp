#include "daemon/core/KVServiceReachabilityMonitor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "platform/syslog/SystemLog.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using tollan::seconds;

class FakeTest;

struct FakeEnvironment : KVServiceReachabilityMonitor::Environment {
  std::function<void(bool)> report;
  std::vector<FakeTest*> live;
  std::vector<double> startTimes;
  tollan::Clock* clock = nullptr;
  tollan::Clock::TimePoint origin;

  std::shared_ptr<void> watchReachability(const std::string&,
                                          std::function<void(bool)> r) override {
    report = std::move(r);
    return std::make_shared<int>(0);
  }
  std::unique_ptr<KVServiceConnectionTest> makeConnectionTest(
      const std::string& host,
      KVServiceConnectionTestDelegate* delegate) override;
};

class FakeTest : public KVServiceConnectionTest {
 public:
  FakeTest(FakeEnvironment* env, const std::string& host, KVServiceConnectionTestDelegate* d)
      : KVServiceConnectionTest(host, d), env_(env) {}
  ~FakeTest() override { forget(); }
  void start() override {
    env_->live.push_back(this);
    env_->startTimes.push_back(tollan::toSeconds(env_->clock->now() - env_->origin));
  }
  // Leaves the delegate in place: whether a late result of a cancelled test is dropped is the
  // monitor's business, which the tests check.
  void cancel() override { forget(); }
  // A released test's memory is kept until the end of the test, so the next test never takes
  // its address and a late result of the old one can be told apart.
  static void operator delete(void* p) { graveyard().push_back(p); }
  static std::vector<void*>& graveyard() {
    static std::vector<void*> kept;
    return kept;
  }
  void finish(bool ok) {
    forget();
    if (ok)
      _succeed();
    else
      _fail();
  }

 private:
  void forget() { std::erase(env_->live, this); }
  FakeEnvironment* env_;
};

std::unique_ptr<KVServiceConnectionTest> FakeEnvironment::makeConnectionTest(
    const std::string& host,
    KVServiceConnectionTestDelegate* delegate) {
  return std::make_unique<FakeTest>(this, host, delegate);
}

struct Recorder : KVServiceReachabilityMonitorDelegate {
  std::vector<bool> reports;
  void reachabilityMonitorReachabilityDidChange(KVServiceReachabilityMonitor*, bool r) override {
    reports.push_back(r);
  }
};

class KVServiceReachabilityMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainLoop_.emplace(loop_);
    KVLogSetLevel("*", KVLogLevelTrace);
    env_ = std::make_shared<FakeEnvironment>();
    env_->clock = &clock_;
    env_->origin = clock_.now();
    monitor_ = std::make_unique<KVServiceReachabilityMonitor>("api.example", &delegate_, env_);
    monitor_->start();
  }
  void TearDown() override {
    monitor_.reset();
    loop_.runPending();
    mainLoop_.reset();
    for (void* p : FakeTest::graveyard())
      ::operator delete(p);
    FakeTest::graveyard().clear();
  }
  // Ends the one test in progress.
  void finish(bool ok) {
    ASSERT_EQ(env_->live.size(), 1u);
    env_->live.front()->finish(ok);
    loop_.runPending();
  }
  void becomeReachable() {
    env_->report(true);
    finish(true);
    ASSERT_EQ(delegate_.reports, std::vector<bool>{true});
    delegate_.reports.clear();
    env_->startTimes.clear();
  }
  double now() const { return tollan::toSeconds(clock_.now() - env_->origin); }

  tollan::SystemLogCapture log_;
  tollan::VirtualClock clock_;
  tollan::RunLoop loop_{clock_};
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  Recorder delegate_;
  std::shared_ptr<FakeEnvironment> env_;
  std::unique_ptr<KVServiceReachabilityMonitor> monitor_;
};

TEST_F(KVServiceReachabilityMonitorTest, NothingIsReportedBeforeATestSucceeds) {
  EXPECT_TRUE(env_->live.empty());  // no test at start
  env_->report(false);
  finish(false);
  EXPECT_TRUE(delegate_.reports.empty());
  env_->report(true);
  finish(true);
  EXPECT_EQ(delegate_.reports, std::vector<bool>{true});
}

TEST_F(KVServiceReachabilityMonitorTest,
       ContradictingResultsAreRetriedWithGrowingPausesThenGivenUp) {
  env_->report(true);
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(env_->live.size(), 1u) << "test " << i;
    finish(false);
    if (i < 6)
      loop_.advance(seconds(std::pow(1.7, i)) + std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(env_->live.empty());
  EXPECT_TRUE(delegate_.reports.empty());
  ASSERT_EQ(env_->startTimes.size(), 7u);
  double expected[] = {1.0, 1.7, 2.89, 4.913, 8.3521, 14.19857};
  for (int i = 0; i < 6; ++i)
    // Each result came 1 ms after its test started (the advance above).
    EXPECT_NEAR(env_->startTimes[i + 1] - env_->startTimes[i], expected[i] + (i == 0 ? 0 : 0.001),
                0.0002)
        << i;
  for (const char* line : {"retrying in 1.0s (attempt 0)", "retrying in 1.7s (attempt 1)",
                           "retrying in 2.9s (attempt 2)", "retrying in 4.9s (attempt 3)",
                           "retrying in 8.4s (attempt 4)", "retrying in 14.2s (attempt 5)",
                           "exceeded max # attempts, giving up"})
    EXPECT_EQ(log_.count(line), 1u) << line;

  // The still-unreachable timer makes one test without retries, whose result is accepted.
  loop_.advance(seconds(60) - seconds(now()));
  finish(true);
  EXPECT_EQ(delegate_.reports, std::vector<bool>{true});
}

TEST_F(KVServiceReachabilityMonitorTest, AReachableMonitorStaysReachableWhenTestsKeepConnecting) {
  becomeReachable();
  env_->report(false);
  for (int i = 0; i < 7; ++i) {
    finish(true);
    if (i < 6)
      loop_.advance(seconds(std::pow(1.7, i)) + std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(env_->live.empty());
  EXPECT_TRUE(log_.contains("giving up"));
  EXPECT_TRUE(delegate_.reports.empty());
  EXPECT_TRUE(monitor_->isReachable());
}

TEST_F(KVServiceReachabilityMonitorTest, AReportEqualToTheStateMakesOneTestAcceptedAtOnce) {
  becomeReachable();
  env_->report(true);  // retrying is off: a failure is believed at once
  finish(false);
  EXPECT_EQ(delegate_.reports, std::vector<bool>{false});
  EXPECT_TRUE(env_->live.empty());
}

TEST_F(KVServiceReachabilityMonitorTest, NetworkActivityPostponesTheConfirmation) {
  becomeReachable();
  for (int i = 0; i < 5; ++i) {
    loop_.advance(seconds(59));
    KVServiceReachabilityMonitor::reportNetworkActivity();
  }
  EXPECT_TRUE(env_->startTimes.empty());
  loop_.advance(seconds(60));
  ASSERT_EQ(env_->live.size(), 1u);
  finish(false);  // one failed confirmation is believed
  EXPECT_EQ(delegate_.reports, std::vector<bool>{false});
}

TEST_F(KVServiceReachabilityMonitorTest, SuddenSleepDropsTheTestAndReportsUnreachableOnce) {
  env_->report(true);
  KVServiceReachabilityMonitor::reportSuddenSystemSleep();  // unreachable: test dropped, no report
  EXPECT_TRUE(env_->live.empty());
  EXPECT_TRUE(delegate_.reports.empty());

  env_->report(true);
  finish(true);
  delegate_.reports.clear();
  KVServiceReachabilityMonitor::reportSuddenSystemSleep();
  EXPECT_EQ(delegate_.reports, std::vector<bool>{false});
  EXPECT_TRUE(log_.contains("System entering forced sleep"));
}

TEST_F(KVServiceReachabilityMonitorTest, AReplacedTestsResultIsIgnored) {
  env_->report(true);
  ASSERT_EQ(env_->live.size(), 1u);
  KVServiceConnectionTest* replaced = env_->live.front();
  loop_.advance(seconds(60));  // the still-unreachable confirmation replaces it
  ASSERT_EQ(env_->startTimes.size(), 2u);
  ASSERT_EQ(env_->live.size(), 1u);
  // The replaced test answers late, as a connection already under way could; only the address
  // is compared, the test itself is gone.
  monitor_->serviceConnectionTestDidEstablishConnection(replaced, true);
  loop_.runPending();
  EXPECT_TRUE(delegate_.reports.empty());
  EXPECT_EQ(env_->live.size(), 1u) << "the current test is still under way";
  finish(false);
  EXPECT_TRUE(delegate_.reports.empty());
}

TEST(KVServiceConnectionTestTest, AClosedPortFailsOnce) {
  // Port 80 of a loopback address nobody listens on: refused at once.
  tollan::RunLoop loop;
  tollan::ScopedMainLoop mainLoop(loop);
  struct D : KVServiceConnectionTestDelegate {
    int calls = 0;
    bool last = true;
    void serviceConnectionTestDidEstablishConnection(KVServiceConnectionTest*, bool ok) override {
      ++calls;
      last = ok;
    }
  } d;
  {
    KVServiceConnectionTest test("127.0.0.77", &d);
    test.start();
    loop.runUntil([&] { return d.calls > 0; }, std::chrono::seconds(5));
    loop.runFor(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(d.calls, 1);
  EXPECT_FALSE(d.last);
  loop.runPending();
}

// A listener whose accept queue is full drops new connection requests, so a connection attempt
// neither succeeds nor fails until its own time limit.
TEST(KVServiceConnectionTestTest, AnUnansweredConnectionFailsAfterFifteenSeconds) {
  const char* address = "127.0.0.78";
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 0) != 0) {
    close(listener);
    GTEST_SKIP() << "cannot listen on " << address << ":80 (needs root and a free port)";
  }
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  usleep(100 * 1000);  // let the first handshake fill the queue

  tollan::SystemLogCapture log;
  KVLogSetLevel("*", KVLogLevelTrace);
  tollan::VirtualClock clock;
  tollan::RunLoop loop(clock);
  tollan::ScopedMainLoop mainLoop(loop);
  struct D : KVServiceConnectionTestDelegate {
    std::vector<bool> results;
    void serviceConnectionTestDidEstablishConnection(KVServiceConnectionTest*, bool ok) override {
      results.push_back(ok);
    }
  } d;
  {
    KVServiceConnectionTest test(address, &d);
    test.start();
    loop.runFor(std::chrono::milliseconds(300));
    ASSERT_TRUE(d.results.empty()) << "the connection was answered; the test shows nothing";
    loop.advance(seconds(14.9));
    EXPECT_TRUE(d.results.empty());
    loop.advance(seconds(0.1));
    EXPECT_EQ(d.results, std::vector<bool>{false});
    EXPECT_TRUE(log.contains("Connection attempt timed out"));
    loop.advance(seconds(60));
    EXPECT_EQ(d.results.size(), 1u);
  }
  loop.runPending();
  for (int fd : fillers)
    close(fd);
  close(listener);
}

}  // namespace
