// What a RunLoop needs from the event loop of its thread: a way to be woken from any thread,
// descriptor readiness, one real-time deadline and a way to run and stop. The RunLoop keeps the
// posted tasks, the timers and the watches' handlers itself; a backend only tells it when to look.
// The daemon runs on the Boost.Asio backend (RunLoopAsio.h); a process whose main thread belongs
// to another toolkit gives RunLoop a backend built on that toolkit's own loop.
//
// A backend must not poll: an idle loop (nothing posted, no deadline, no ready descriptor) wakes
// no thread. For Qt, for example:
//   - wakeUp(): a queued invocation (QMetaObject::invokeMethod with Qt::QueuedConnection) of
//     loop().runPostedTasks() on the loop's thread; it is called from any thread.
//   - watch()/unwatch(): one QSocketNotifier per direction of each watch, whose activation calls
//     loop().dispatchReady(id, FdWatch::kRead or kWrite). The same descriptor may be watched twice
//     at once (a new watch may start inside the old one's handler before the old one goes).
//   - setDeadline(): one single-shot precise QTimer, restarted for the new deadline, stopped for
//     none, whose timeout calls loop().fireDueTimers().
//   - run()/stop(): QEventLoop::exec() and quit(); stop() may come from any thread.
//   - runPending()/runOnce(): QCoreApplication::processEvents(), without and with waiting.
// Every call into the loop (runPostedTasks, fireDueTimers, dispatchReady) is made on the loop's
// thread and may run arbitrary code, including code that calls the backend again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tollan {

class RunLoop;

class RunLoopBackend {
 public:
  using RealTime = std::chrono::steady_clock::time_point;

  virtual ~RunLoopBackend() = default;

  // Any thread. Soon after, on the loop's thread, calls loop().runPostedTasks(). The loop
  // coalesces wake-ups: it calls this again only after runPostedTasks() has begun.
  virtual void wakeUp() = 0;

  // Loop thread. Reports readiness of `fd` for the FdWatch::Events in `events` through
  // loop().dispatchReady(id, ready) until unwatch(id), level-triggered: a descriptor that stays
  // ready is reported again. The descriptor stays the caller's; the backend never closes it.
  virtual void watch(uint64_t id, int fd, unsigned events) = 0;
  virtual void unwatch(uint64_t id) = 0;

  // Loop thread. When real time reaches `when`, calls loop().fireDueTimers() once; a later call
  // replaces the deadline, std::nullopt clears it. A deadline in the past is due at once.
  virtual void setDeadline(std::optional<RealTime> when) = 0;

  // Loop thread. Serves the loop until stop(), which may be called from any thread (also before
  // run() has started waiting; a stop before run() began is forgotten by the next run()).
  virtual void run() = 0;
  virtual void stop() = 0;

  // Loop thread. Runs what is ready now (wake-ups, due deadlines, ready descriptors) and returns
  // without waiting.
  virtual void runPending() = 0;
  // Loop thread. Waits until something is ready or `maxWait` has passed, then runs what is ready.
  virtual void runOnce(std::chrono::steady_clock::duration maxWait) = 0;

 protected:
  // The loop this backend serves; set before the loop makes its first call.
  RunLoop& loop() const { return *loop_; }

 private:
  friend class RunLoop;
  RunLoop* loop_ = nullptr;
};

}  // namespace tollan
