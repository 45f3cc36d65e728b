/*
 * Serves a RunLoop from Qt's event loop by turning its requests into Qt events. Posted work, ready
 * descriptors and the next deadline come back through context_, and so on the thread that made the
 * backend, where they call into the RunLoop. Wake-ups and stops are queued to that thread, while
 * watches and the deadline touch Qt objects directly and belong on it. The program may run Qt's
 * loop itself or call run(), which nests an event loop of its own.
 */
#include "platform/qtloop/RunLoopQt.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <map>

#include "platform/runloop/RunLoop.h"

namespace tollan {
namespace {

class QtBackend : public RunLoopBackend {
 public:
  QtBackend() {
    deadline_.setSingleShot(true);
    // Qt's default coarse timers may be off by about 5 percent in either direction, and an early
    // one would find nothing due.
    deadline_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline_, &QTimer::timeout, &context_, [this] { loop().fireDueTimers(); });
  }

  void wakeUp() override {
    // Queued even when the caller is on the loop's own thread, so tasks run from the event loop
    // and not inside the call that posted them.
    QMetaObject::invokeMethod(
        &context_, [this] { loop().runPostedTasks(); }, Qt::QueuedConnection);
  }

  void watch(uint64_t id, int fd, unsigned events) override {
    Notifiers& notifiers = watches_[id];
    // A socket notifier reports one direction only, so a watch for both gets two, and the unused
    // pointer stays null.
    if (events & FdWatch::kRead)
      notifiers.read = notifier(id, fd, QSocketNotifier::Read, FdWatch::kRead);
    if (events & FdWatch::kWrite)
      notifiers.write = notifier(id, fd, QSocketNotifier::Write, FdWatch::kWrite);
  }

  void unwatch(uint64_t id) override {
    auto it = watches_.find(id);
    if (it == watches_.end())
      return;
    // The watch may go from inside its own notifier's activation: delete after it returns.
    for (QSocketNotifier* n : {it->second.read, it->second.write}) {
      if (n) {
        // Deletion waits for the event loop, so disabling is what stops further activations at
        // once.
        n->setEnabled(false);
        n->deleteLater();
      }
    }
    watches_.erase(it);
  }

  void setDeadline(std::optional<RealTime> when) override {
    if (!when) {
      deadline_.stop();
      return;
    }
    auto left = *when - std::chrono::steady_clock::now();
    // Whole milliseconds, rounded up: a timer that fired early would find nothing due.
    double ms = std::chrono::duration<double, std::milli>(left).count();
    // 0.2 ms left becomes 1 and 1.2 ms becomes 2, while a time already past gives 0 and fires when
    // the loop next runs. Starting a running timer replaces its old deadline.
    deadline_.start(ms <= 0 ? 0 : static_cast<int>(std::ceil(ms)));
  }

  void run() override {
    QEventLoop events;
    // Runs can nest: the outer loop is put back at the end, so that a later stop() quits that one.
    QEventLoop* outer = running_;
    running_ = &events;
    ++runs_;
    events.exec();
    running_ = outer;
  }

  void stop() override {
    // A stop before run() began belongs to no run: it carries the run it was meant for.
    int generation = runs_.load();
    QMetaObject::invokeMethod(
        &context_,
        [this, generation] {
          // A stop() before the first run() carries 0; that run raises the count to 1, and the
          // late request is ignored. One made during the run carries 1 and quits it.
          if (running_ && runs_.load() == generation)
            running_->quit();
        },
        Qt::QueuedConnection);
  }

  void runPending() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

  void runOnce(std::chrono::steady_clock::duration maxWait) override {
    // Nothing is connected to this timer: its expiry is just an event that ends the wait below
    // when no other comes.
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(maxWait).count();
    limit.start(static_cast<int>(std::max<long long>(0, ms)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }

 private:
  struct Notifiers {
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
  };

  QSocketNotifier* notifier(uint64_t id, int fd, QSocketNotifier::Type type, unsigned ready) {
    auto* n = new QSocketNotifier(fd, type, &context_);
    QObject::connect(n, &QSocketNotifier::activated, &context_,
                     [this, id, ready] { loop().dispatchReady(id, ready); });
    return n;
  }

  // Queued invocations, notifiers and the timer belong to this object, so none of them reaches a
  // backend that is gone.
  QObject context_;
  QTimer deadline_;
  // The pointers do not own the notifiers; context_ is their parent and deletes those still there
  // when the backend goes.
  std::map<uint64_t, Notifiers> watches_;
  // Null while the program runs Qt's loop itself, in which case stop() has nothing to quit.
  QEventLoop* running_ = nullptr;
  std::atomic<int> runs_{0};
};

}  // namespace

std::unique_ptr<RunLoopBackend> makeQtRunLoopBackend() {
  return std::make_unique<QtBackend>();
}

RunLoop& installQtMainLoop() {
  // Initialised once even if threads race, and the first caller's thread is the one whose Qt loop
  // is used. The loop is never deleted, so it is not torn down at exit after the application
  // object has gone.
  static RunLoop* loop = [] {
    auto* made = new RunLoop(makeQtRunLoopBackend());
    RunLoop::setMain(made);
    return made;
  }();
  return *loop;
}

}  // namespace tollan
