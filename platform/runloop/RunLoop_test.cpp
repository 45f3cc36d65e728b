/*
 * Pins down how RunLoop orders timers, posted tasks and descriptor watches, and what cancelling
 * each of them stops. The fixture's loop is built on a VirtualClock, so the timer tests step time
 * with advance() instead of sleeping, while the posting and pipe tests pump the loop with
 * runUntil(), runFor() or runPending(). In the threaded tests the workers post and the test's own
 * thread runs the loop, so containers touched only inside tasks need no lock.
 */
#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tollan {
namespace {

class RunLoopTest : public ::testing::Test {
 protected:
  // Declared before loop, which is constructed from it; members are built in this order.
  VirtualClock clock;
  RunLoop loop{clock};
};

TEST_F(RunLoopTest, TimersFireAtTheirTimeInOrder) {
  std::vector<std::string> fired;
  Timer a(loop), b(loop), c(loop);
  a.start(seconds(2.0), [&] { fired.push_back("a@" + std::to_string(toSeconds(loop.now() - clock.now()))); });
  b.start(seconds(1.0), [&] { fired.push_back("b"); });
  c.start(seconds(1.0), [&] { fired.push_back("c"); });
  // Stops just short of the first due time; the next step of 0.001 lands on 1.0, where b and c
  // fire in the order they were started.
  loop.advance(seconds(0.999));
  EXPECT_TRUE(fired.empty());
  loop.advance(seconds(0.001));
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(b.isValid());
  EXPECT_TRUE(a.isValid());
  loop.advance(seconds(5));
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_FALSE(a.isValid());
}

TEST_F(RunLoopTest, RepeatingTimerKeepsItsPeriod) {
  int count = 0;
  Clock::TimePoint start = clock.now();
  std::vector<double> at;
  Timer t(loop);
  t.startRepeating(seconds(0.5), [&] {
    ++count;
    at.push_back(toSeconds(clock.now() - start));
  });
  // One step spans four periods, and 2.5 would be the fifth. The recorded times show that the
  // clock stands at each due time while its handler runs, not at the end of the step.
  loop.advance(seconds(2.2));
  EXPECT_EQ(count, 4);
  // Exact comparison works because multiples of 0.5 have exact double values.
  EXPECT_EQ(at, (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
  EXPECT_TRUE(t.isValid());
}

TEST_F(RunLoopTest, InvalidateAndDestructionDropDueFirings) {
  int fired = 0;
  Timer keep(loop);
  // Held by pointer so that a handler can destroy it while the loop is running.
  auto doomed = std::make_unique<Timer>(loop);
  Timer restarted(loop);
  doomed->start(seconds(1), [&] { ++fired; });
  restarted.start(seconds(1), [&] { fired += 100; });
  // A handler due at the same moment destroys one timer and restarts another before they run.
  keep.start(seconds(0.5), [&] {
    doomed.reset();
    restarted.start(seconds(3), [&] { fired += 10; });
  });
  loop.advance(seconds(1));
  // The increments 1, 100 and 10 tell the handlers apart: zero means that neither the destroyed
  // timer nor the replaced start fired.
  EXPECT_EQ(fired, 0);
  // The restart at 0.5 for 3 seconds is due at 3.5, and this step reaches 4.
  loop.advance(seconds(3));
  EXPECT_EQ(fired, 10);
}

TEST_F(RunLoopTest, TimerInvalidatedInsideItsHandlerStops) {
  int count = 0;
  Timer t(loop);
  t.startRepeating(seconds(1), [&] {
    if (++count == 2)
      t.invalidate();
  });
  // Ten periods pass, but the second call invalidates the timer, so the count stays at 2.
  loop.advance(seconds(10));
  EXPECT_EQ(count, 2);
}

TEST_F(RunLoopTest, PostAndWaitRunsOnTheLoopThread) {
  std::thread::id ranOn;
  // Atomic because the worker sets it while the loop's condition reads it; ranOn is read only
  // after the join.
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    EXPECT_TRUE(loop.postAndWait([&] { ranOn = std::this_thread::get_id(); }));
    finished = true;
  });
  EXPECT_TRUE(loop.runUntil([&] { return finished.load(); }, std::chrono::seconds(5)));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(RunLoopTest, ReleasedWaitReturnsAndSkipsTheTask) {
  WaitRelease release;
  std::atomic<bool> ran{false};
  // -1 means no answer yet, 0 that the wait was released and 1 that the task ran.
  std::atomic<int> result{-1};
  std::thread worker([&] { result = loop.postAndWait([&] { ran = true; }, &release) ? 1 : 0; });
  // The loop never runs: the worker would wait for ever without the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The pause gives the worker time to be waiting, but the result does not depend on it: a wait
  // begun after the release returns at once too.
  release.release();
  worker.join();
  EXPECT_EQ(result, 0);
  // Runs whatever the abandoned call left queued; its task must stay skipped.
  loop.runPending();
  EXPECT_FALSE(ran);
  // Once released, further waits return at once.
  std::thread again([&] { result = loop.postAndWait([] {}, &release) ? 1 : 0; });
  again.join();
  EXPECT_EQ(result, 0);
}

TEST_F(RunLoopTest, PostFromManyThreadsKeepsEachThreadsOrder) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        loop.post([&, t, i] { seen[t].push_back(i); });
    });
  for (auto& th : threads)
    th.join();
  // Every post is complete after the joins, so one pass must deliver all 800 tasks. Only the order
  // within a thread is checked, not how the threads interleave.
  loop.runPending();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(seen[t][i], i);
  }
}

TEST_F(RunLoopTest, FdWatchDeliversUntilCancelled) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  auto watch = std::make_unique<FdWatch>(loop, fds[0], FdWatch::kRead, [&](unsigned) {
    char buf[16];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0)
      got.append(buf, n);
  });
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  EXPECT_TRUE(loop.runUntil([&] { return got == "ab"; }, std::chrono::seconds(5)));
  watch.reset();
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  // The byte "c" stays unread in the pipe, so a watch that survived reset() would have had time to
  // append it.
  loop.runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(got, "ab");
  close(fds[0]);
  close(fds[1]);
}

TEST(RunLoopRealClockTest, RunStopsFromATimer) {
  RunLoop loop;
  Timer t(loop);
  auto start = std::chrono::steady_clock::now();
  // The start time is taken before the timer is armed, so the measured span cannot be shorter than
  // the delay. run() returns here because the handler stops it from within.
  t.start(std::chrono::milliseconds(30), [&] { loop.stop(); });
  loop.run();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace tollan

namespace tollan {
namespace {

TEST_F(RunLoopTest, AWatchMayBeReplacedFromItsOwnHandler) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::unique_ptr<FdWatch> watch;
  int calls = 0;
  std::function<void(unsigned)> handler = [&](unsigned) {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    ++calls;
    // Destroys the watch whose handler is executing. One byte is read per call, so the second byte
    // of "ab" is still waiting and the replacement must report it for calls to reach 2.
    watch = std::make_unique<FdWatch>(loop, fds[0], FdWatch::kRead, handler);
  };
  watch = std::make_unique<FdWatch>(loop, fds[0], FdWatch::kRead, handler);
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  EXPECT_TRUE(loop.runUntil([&] { return calls == 2; }, std::chrono::seconds(5)));
  // Ends the last replacement before the descriptor it watches is closed.
  watch.reset();
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace tollan
