#include "platform/runloop/RunLoopBackend.h"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/RunLoopAsio.h"

namespace tollan {
namespace {

// A backend that waits for nothing: the test plays the event loop, deciding when wake-ups,
// deadlines and readiness arrive, and reads what the run loop asked of it.
class FakeBackend : public RunLoopBackend {
 public:
  struct Watch {
    int fd;
    unsigned events;
  };

  void wakeUp() override { ++wakeUps; }
  void watch(uint64_t id, int fd, unsigned events) override { watches[id] = {fd, events}; }
  void unwatch(uint64_t id) override {
    watches.erase(id);
    unwatched.push_back(id);
  }
  void setDeadline(std::optional<RealTime> when) override { deadline = when; }
  void run() override {
    stopped = false;
    while (!stopped && wakeUps > 0) {
      wakeUps = 0;
      loop().runPostedTasks();
    }
    // A real backend would now wait; the fake has nothing more to deliver.
    ranDry = !stopped;
  }
  void stop() override { stopped = true; }
  void runPending() override {
    ++pendingRuns;
    deliverWakeUps();
  }
  void runOnce(std::chrono::steady_clock::duration) override { deliverWakeUps(); }

  // What the toolkit's event loop would do when its queued invocation comes round.
  void deliverWakeUps() {
    while (wakeUps > 0) {
      wakeUps = 0;
      loop().runPostedTasks();
    }
  }
  void deliverReady(uint64_t id, unsigned ready) { loop().dispatchReady(id, ready); }
  void deliverDeadline() { loop().fireDueTimers(); }

  std::atomic<int> wakeUps{0};
  std::map<uint64_t, Watch> watches;
  std::vector<uint64_t> unwatched;
  std::optional<RealTime> deadline;
  bool stopped = false;
  bool ranDry = false;
  int pendingRuns = 0;
};

class RunLoopBackendTest : public ::testing::Test {
 protected:
  RunLoop& makeLoop(Clock& clock = Clock::system()) {
    auto owned = std::make_unique<FakeBackend>();
    backend = owned.get();
    loop = std::make_unique<RunLoop>(std::move(owned), clock);
    return *loop;
  }

  FakeBackend* backend = nullptr;
  std::unique_ptr<RunLoop> loop;
};

TEST_F(RunLoopBackendTest, PostsFromAnyThreadWakeTheBackendOnceUntilDrained) {
  RunLoop& l = makeLoop();
  std::vector<int> ran;
  std::thread other([&] {
    l.post([&] { ran.push_back(1); });
    l.post([&] { ran.push_back(2); });
  });
  other.join();
  EXPECT_EQ(backend->wakeUps, 1);
  EXPECT_TRUE(ran.empty());

  backend->deliverWakeUps();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // A task posting from within the loop asks for a new wake-up and runs in the next round, not in
  // the one that is running.
  l.post([&] {
    l.post([&] { ran.push_back(4); });
    ran.push_back(3);
  });
  EXPECT_EQ(backend->wakeUps, 1);
  backend->wakeUps = 0;
  l.runPostedTasks();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(backend->wakeUps, 1);
  backend->deliverWakeUps();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(RunLoopBackendTest, TheDeadlineFollowsTheEarliestTimer) {
  RunLoop& l = makeLoop();
  EXPECT_FALSE(backend->deadline);
  int fired = 0;
  Timer later(l), sooner(l);
  later.start(seconds(60), [&] { fired += 1; });
  ASSERT_TRUE(backend->deadline);
  EXPECT_EQ(*backend->deadline, later.fireDate());

  sooner.start(seconds(30), [&] { fired += 10; });
  EXPECT_EQ(*backend->deadline, sooner.fireDate());

  // A deadline that arrives early (the timer was restarted later) fires nothing and is set again.
  sooner.start(seconds(45), [&] { fired += 100; });
  backend->deliverDeadline();
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(backend->deadline);
  EXPECT_EQ(*backend->deadline, sooner.fireDate());

  // With every timer gone, the loop leaves the backend without a deadline.
  later.invalidate();
  sooner.invalidate();
  backend->deliverDeadline();
  EXPECT_FALSE(backend->deadline);
}

TEST_F(RunLoopBackendTest, TimersFireWhenTheBackendReportsTheDeadline) {
  VirtualClock clock;
  RunLoop& l = makeLoop(clock);
  std::vector<std::string> fired;
  Timer a(l), b(l);
  a.start(seconds(1), [&] { fired.push_back("a"); });
  b.start(seconds(2), [&] { fired.push_back("b"); });
  ASSERT_TRUE(backend->deadline);

  clock.advance(seconds(1));
  backend->deliverDeadline();
  EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(backend->deadline);

  clock.advance(seconds(5));
  backend->deliverDeadline();
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(backend->deadline);
}

TEST_F(RunLoopBackendTest, WatchesAreRegisteredDispatchedAndRemoved) {
  RunLoop& l = makeLoop();
  std::vector<unsigned> seen;
  auto watch = std::make_unique<FdWatch>(l, 7, FdWatch::kRead | FdWatch::kWrite,
                                         [&](unsigned ready) { seen.push_back(ready); });
  ASSERT_EQ(backend->watches.size(), 1u);
  uint64_t id = backend->watches.begin()->first;
  EXPECT_EQ(backend->watches[id].fd, 7);
  EXPECT_EQ(backend->watches[id].events, FdWatch::kRead | FdWatch::kWrite);

  backend->deliverReady(id, FdWatch::kRead);
  backend->deliverReady(id, FdWatch::kWrite);
  EXPECT_EQ(seen, (std::vector<unsigned>{FdWatch::kRead, FdWatch::kWrite}));

  watch.reset();
  EXPECT_TRUE(backend->watches.empty());
  EXPECT_EQ(backend->unwatched, (std::vector<uint64_t>{id}));
  // A readiness the backend had already taken in before the watch went is dropped.
  backend->deliverReady(id, FdWatch::kRead);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(RunLoopBackendTest, AWatchReplacedInItsHandlerGetsANewRegistration) {
  RunLoop& l = makeLoop();
  std::unique_ptr<FdWatch> watch;
  int calls = 0;
  std::function<void(unsigned)> handler = [&](unsigned) {
    ++calls;
    watch = std::make_unique<FdWatch>(l, 3, FdWatch::kRead, handler);
  };
  watch = std::make_unique<FdWatch>(l, 3, FdWatch::kRead, handler);
  uint64_t first = backend->watches.begin()->first;
  backend->deliverReady(first, FdWatch::kRead);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(backend->watches.size(), 1u);
  uint64_t second = backend->watches.begin()->first;
  EXPECT_NE(second, first);
  EXPECT_EQ(backend->unwatched, (std::vector<uint64_t>{first}));
  backend->deliverReady(second, FdWatch::kRead);
  EXPECT_EQ(calls, 2);
}

TEST_F(RunLoopBackendTest, RunServesTheBackendUntilStop) {
  RunLoop& l = makeLoop();
  std::vector<int> ran;
  l.post([&] { ran.push_back(1); });
  l.post([&] {
    ran.push_back(2);
    l.stop();
  });
  l.post([&] { ran.push_back(3); });
  l.run();
  EXPECT_TRUE(backend->stopped);
  EXPECT_FALSE(backend->ranDry);
  // The rest of the round still runs: stop ends the loop between rounds, as a toolkit's quit does.
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(RunLoopBackendTest, RunPendingDrainsChainedPostsWithoutWaiting) {
  RunLoop& l = makeLoop();
  std::vector<int> ran;
  l.post([&] {
    l.post([&] {
      l.post([&] { ran.push_back(3); });
      ran.push_back(2);
    });
    ran.push_back(1);
  });
  l.runPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(backend->pendingRuns, 1);
}

TEST_F(RunLoopBackendTest, PostAndWaitFromAWorkerIsServedThroughWakeUps) {
  RunLoop& l = makeLoop();
  std::thread::id ranOn;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    EXPECT_TRUE(l.postAndWait([&] { ranOn = std::this_thread::get_id(); }));
    finished = true;
  });
  EXPECT_TRUE(l.runUntil([&] { return finished.load(); }, std::chrono::seconds(5)));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RunLoopBackendDeathTest, TheIoContextIsOnlyForTheAsioBackend) {
  RunLoop loop(std::make_unique<FakeBackend>());
  EXPECT_DEATH(ioContext(loop), "Asio backend");
}

TEST(RunLoopBackendAsioTest, TheDefaultLoopSharesItsIoContext) {
  RunLoop loop;
  bool ran = false;
  boost::asio::post(ioContext(loop), [&] { ran = true; });
  loop.runPending();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tollan
