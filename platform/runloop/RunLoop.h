// The run loop of a thread: posted tasks, timers and file-descriptor watches, all delivered on the
// thread that runs the loop. Each process has one main loop (RunLoop::main()); all of the
// product's logic runs there, and other threads reach it only through post() and postAndWait().
//
// A loop runs on a Clock. With a VirtualClock, advance() moves time and fires timers as they fall
// due, so tests never sleep for a timer.
//
// The waiting itself is done by a RunLoopBackend: Boost.Asio unless another is given (a process
// whose main thread belongs to a toolkit hands in a backend built on that toolkit's loop).
//
// Threading: post(), postAndWait() and stop() may be called from any thread; everything else,
// including Timer and FdWatch, only on the loop's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoopBackend.h"
#include "platform/thread/SequenceChecker.h"

namespace tollan {

class Timer;
class FdWatch;

// Lets the owner of a thread that waits in postAndWait() set it free, so that stopping the thread
// cannot deadlock against a main thread that is itself waiting for the stop. After release(),
// waits return false at once and tasks not yet started are skipped; reset() re-arms it.
class WaitRelease {
 public:
  WaitRelease();
  ~WaitRelease();
  WaitRelease(const WaitRelease&) = delete;
  WaitRelease& operator=(const WaitRelease&) = delete;

  void release();
  void reset();
  bool isReleased() const;

 private:
  friend class RunLoop;
  struct State;
  std::shared_ptr<State> state_;
};

class RunLoop {
 public:
  using Task = std::function<void()>;

  // A loop on the Boost.Asio backend.
  explicit RunLoop(Clock& clock = Clock::system());
  RunLoop(std::unique_ptr<RunLoopBackend> backend, Clock& clock = Clock::system());
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The process's main loop, created on first use on the calling thread. A process whose events
  // come from elsewhere installs its own loop once at start with setMain() (the pane's Qt loop);
  // tests install theirs for a scope with testing/loop/ScopedMainLoop.h.
  static RunLoop& main();
  static RunLoop* setMain(RunLoop* loop);
  // For singletons that bind the main loop at their first use: in debug builds, ends the process
  // with a message naming `who` when `loop` is no longer the main loop, which it would otherwise
  // go on serving unseen (typically a test that installed a main loop after the singleton's
  // first use). Release builds check nothing.
  static void checkIsMain(const RunLoop& loop, const char* who);

  Clock& clock() const { return clock_; }
  Clock::TimePoint now() const { return clock_.now(); }

  // True on the thread that created the loop or runs it.
  bool isCurrentThread() const;

  // Runs the task on the loop's thread, after the tasks posted before it. Any thread.
  void post(Task task);

  // Runs the task on the loop's thread and waits for it to finish; on the loop's own thread it
  // runs at once. Returns false, with the task skipped if it had not started, when `release` is
  // released before the task finished.
  bool postAndWait(Task task, WaitRelease* release = nullptr);

  // Runs until stop(). stop() may come from any thread, or from a task.
  void run();
  void stop();

  // Runs the loop until `done` answers true or `realTimeout` of real time has passed; answers
  // done(). Timers fire by the loop's clock.
  bool runUntil(const std::function<bool()>& done, Clock::Duration realTimeout);
  // Runs the loop for a stretch of real time.
  void runFor(Clock::Duration realTime);
  // Runs what is ready now (posted tasks, due timers, ready descriptors) without waiting.
  void runPending();

  // For loops on a VirtualClock: moves the clock forward by `d`, firing every timer that falls
  // due on the way at its own time, and running ready work between them.
  void advance(Clock::Duration d);

  RunLoopBackend& backend() const { return *backend_; }

  // For the backend, on the loop's thread: run the tasks posted so far (after wakeUp()), fire the
  // timers that are due (at the deadline), deliver a descriptor's readiness to its watch.
  void runPostedTasks();
  void fireDueTimers();
  void dispatchReady(uint64_t watch, unsigned ready);

 private:
  friend class Timer;
  friend class FdWatch;
  struct Impl;
  struct TimerEntry;

  uint64_t scheduleTimer(Clock::TimePoint when, std::weak_ptr<void> owner, uint64_t generation,
                         std::function<void()> fire);
  bool nextDeadline(Clock::TimePoint* when) const;
  void updateDeadline();
  bool runAllPosted();
  uint64_t addWatch(int fd, unsigned events, std::function<void(unsigned)> handler);
  void removeWatch(uint64_t id);

  Clock& clock_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RunLoopBackend> backend_;
};

// A one-shot or repeating timer, a member of the object that receives its events: destroying it or
// calling invalidate() guarantees that its handler does not run again, even a firing already due.
// Made without a loop, it binds RunLoop::main() at its first start, so that it can be a plain
// member of an object made before the process (or a test) has installed its main loop. Debug
// builds check that it is started and invalidated on one thread.
class Timer {
 public:
  Timer() = default;
  explicit Timer(RunLoop& loop) : loop_(&loop) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)starts the timer; a previous schedule is dropped.
  void start(Clock::Duration delay, std::function<void()> fire);
  void startRepeating(Clock::Duration interval, std::function<void()> fire);
  void invalidate();
  bool isValid() const { return valid_; }
  Clock::TimePoint fireDate() const { return fireDate_; }
  // The loop it runs on; the main loop while not yet bound.
  RunLoop& loop() const { return loop_ ? *loop_ : RunLoop::main(); }

 private:
  RunLoop& boundLoop();
  void renew();
  void schedule(Clock::TimePoint when);

  RunLoop* loop_ = nullptr;
  SequenceChecker sequence_;
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  uint64_t generation_ = 0;
  bool valid_ = false;
  bool repeating_ = false;
  Clock::Duration interval_{};
  Clock::TimePoint fireDate_{};
  std::shared_ptr<std::function<void()>> fire_;
};

// Watches a file descriptor for readiness on the loop. The descriptor stays the caller's; the
// watch never closes it. Destroying the watch or cancel() stops delivery at once.
class FdWatch {
 public:
  enum Events : unsigned { kRead = 1, kWrite = 2 };

  FdWatch(RunLoop& loop, int fd, unsigned events, std::function<void(unsigned ready)> handler);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  void cancel();

 private:
  RunLoop& loop_;
  uint64_t id_ = 0;
};

}  // namespace tollan
