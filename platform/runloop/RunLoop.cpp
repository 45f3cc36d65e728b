#include "platform/runloop/RunLoop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>

#include <atomic>
#include <cassert>

namespace tollan {

namespace asio = boost::asio;

// ---- Clock ----------------------------------------------------------------------------------

namespace {
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

// A virtual clock starts at an arbitrary but fixed point well away from zero, so that code that
// subtracts intervals from "now" never goes below the epoch.
VirtualClock::VirtualClock() : ticks_(0) {
  set(TimePoint(std::chrono::hours(24 * 365)));
}

Clock::TimePoint VirtualClock::now() const {
  return TimePoint(Duration(ticks_.load(std::memory_order_acquire)));
}

void VirtualClock::advance(Duration d) {
  ticks_.fetch_add(d.count(), std::memory_order_acq_rel);
}

void VirtualClock::set(TimePoint t) {
  ticks_.store(t.time_since_epoch().count(), std::memory_order_release);
}

// ---- WaitRelease ----------------------------------------------------------------------------

struct WaitRelease::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
};

WaitRelease::WaitRelease() : state_(std::make_shared<State>()) {}
WaitRelease::~WaitRelease() {
  release();
}

void WaitRelease::release() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
  }
  state_->cv.notify_all();
}

void WaitRelease::reset() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->released = false;
}

bool WaitRelease::isReleased() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->released;
}

// ---- RunLoop --------------------------------------------------------------------------------

struct RunLoop::TimerEntry {
  std::weak_ptr<void> owner;
  uint64_t generation;
  std::function<void()> fire;
};

struct RunLoop::Impl {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::atomic<std::thread::id> thread{std::this_thread::get_id()};
  std::atomic<bool> stopRequested{false};
  // Ordered by due time, then by scheduling order, so timers due at one time fire in the order
  // they were started.
  std::multimap<std::pair<Clock::TimePoint, uint64_t>, TimerEntry> timers;
  uint64_t nextSequence = 0;
  VirtualClock* virtualClock = nullptr;
};

namespace {
std::atomic<RunLoop*> gMain{nullptr};
}

RunLoop::RunLoop(Clock& clock) : clock_(clock), impl_(std::make_unique<Impl>()) {
  impl_->virtualClock = dynamic_cast<VirtualClock*>(&clock);
}

RunLoop::~RunLoop() {
  RunLoop* self = this;
  gMain.compare_exchange_strong(self, nullptr);
}

RunLoop& RunLoop::main() {
  RunLoop* loop = gMain.load();
  if (loop)
    return *loop;
  // The process's own main loop lives as long as the process.
  static RunLoop* processLoop = [] {
    auto* l = new RunLoop();
    RunLoop* expected = nullptr;
    gMain.compare_exchange_strong(expected, l);
    return l;
  }();
  loop = gMain.load();
  return loop ? *loop : *processLoop;
}

RunLoop* RunLoop::setMain(RunLoop* loop) {
  return gMain.exchange(loop);
}

bool RunLoop::isCurrentThread() const {
  return impl_->thread.load() == std::this_thread::get_id();
}

void* RunLoop::nativeContext() {
  return &impl_->io;
}

void RunLoop::post(Task task) {
  asio::post(impl_->io, std::move(task));
}

bool RunLoop::postAndWait(Task task, WaitRelease* release) {
  if (isCurrentThread()) {
    task();
    return true;
  }
  std::shared_ptr<WaitRelease::State> state =
      release ? release->state_ : std::make_shared<WaitRelease::State>();
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->released)
      return false;
  }
  post([state, done, task = std::move(task)] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->released)
        return;
    }
    task();
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      *done = true;
    }
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  state->cv.wait(lock, [&] { return *done || state->released; });
  return *done;
}

uint64_t RunLoop::scheduleTimer(Clock::TimePoint when, std::weak_ptr<void> owner,
                                uint64_t generation, std::function<void()> fire) {
  uint64_t seq = impl_->nextSequence++;
  impl_->timers.emplace(std::make_pair(when, seq),
                        TimerEntry{std::move(owner), generation, std::move(fire)});
  return seq;
}

bool RunLoop::nextDeadline(Clock::TimePoint* when) const {
  // Drop entries whose owner is gone so that they do not hold the loop's wait short.
  auto& timers = impl_->timers;
  while (!timers.empty() && timers.begin()->second.owner.expired())
    timers.erase(timers.begin());
  if (timers.empty())
    return false;
  *when = timers.begin()->first.first;
  return true;
}

void RunLoop::fireDueTimers() {
  // Fire only what was due when we started, so a repeating timer of interval 0 cannot starve the
  // loop.
  Clock::TimePoint now = clock_.now();
  uint64_t limit = impl_->nextSequence;
  auto& timers = impl_->timers;
  for (;;) {
    // Timers started during this round wait for the next one.
    auto it = timers.begin();
    while (it != timers.end() && it->first.first <= now && it->first.second >= limit)
      ++it;
    if (it == timers.end() || it->first.first > now)
      break;
    TimerEntry entry = std::move(it->second);
    timers.erase(it);
    if (!entry.owner.expired())
      entry.fire();
    if (impl_->stopRequested.load())
      break;
  }
}

void RunLoop::run() {
  impl_->thread.store(std::this_thread::get_id());
  impl_->stopRequested.store(false);
  while (!impl_->stopRequested.load()) {
    fireDueTimers();
    if (impl_->stopRequested.load())
      break;
    Clock::TimePoint next;
    std::chrono::steady_clock::duration wait = std::chrono::hours(1);
    if (nextDeadline(&next)) {
      wait = next - clock_.now();
      if (wait <= Clock::Duration::zero()) {
        impl_->io.poll();
        continue;
      }
      // A virtual clock does not move by itself: look again now and then.
      if (impl_->virtualClock)
        wait = std::min<Clock::Duration>(wait, std::chrono::milliseconds(10));
    }
    impl_->io.run_one_for(wait);
    impl_->io.poll();
  }
}

void RunLoop::stop() {
  impl_->stopRequested.store(true);
  asio::post(impl_->io, [] {});
}

bool RunLoop::runUntil(const std::function<bool()>& done, Clock::Duration realTimeout) {
  impl_->thread.store(std::this_thread::get_id());
  impl_->stopRequested.store(false);
  auto deadline = std::chrono::steady_clock::now() + realTimeout;
  while (!done()) {
    fireDueTimers();
    if (done())
      return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Clock::Duration::zero())
      return done();
    Clock::Duration wait = std::min<Clock::Duration>(left, std::chrono::milliseconds(20));
    Clock::TimePoint next;
    if (nextDeadline(&next) && !impl_->virtualClock)
      wait = std::max<Clock::Duration>(Clock::Duration::zero(),
                                       std::min<Clock::Duration>(wait, next - clock_.now()));
    impl_->io.run_one_for(wait);
    impl_->io.poll();
  }
  return true;
}

void RunLoop::runFor(Clock::Duration realTime) {
  runUntil([] { return false; }, realTime);
}

void RunLoop::runPending() {
  impl_->thread.store(std::this_thread::get_id());
  impl_->io.poll();
  fireDueTimers();
  impl_->io.poll();
}

void RunLoop::advance(Clock::Duration d) {
  assert(impl_->virtualClock && "advance() needs a loop on a VirtualClock");
  VirtualClock* vc = impl_->virtualClock;
  Clock::TimePoint target = vc->now() + d;
  runPending();
  for (;;) {
    Clock::TimePoint next;
    if (!nextDeadline(&next) || next > target)
      break;
    if (next > vc->now())
      vc->set(next);
    runPending();
  }
  if (vc->now() < target)
    vc->set(target);
  runPending();
}

// ---- Timer ----------------------------------------------------------------------------------

Timer::Timer(RunLoop& loop) : loop_(loop), token_(std::make_shared<int>(0)) {}

Timer::~Timer() {
  invalidate();
}

void Timer::start(Clock::Duration delay, std::function<void()> fire) {
  ++generation_;
  repeating_ = false;
  fire_ = std::make_shared<std::function<void()>>(std::move(fire));
  valid_ = true;
  schedule(loop_.now() + delay);
}

void Timer::startRepeating(Clock::Duration interval, std::function<void()> fire) {
  ++generation_;
  repeating_ = true;
  interval_ = interval;
  fire_ = std::make_shared<std::function<void()>>(std::move(fire));
  valid_ = true;
  schedule(loop_.now() + interval);
}

void Timer::invalidate() {
  ++generation_;
  valid_ = false;
  fire_.reset();
}

void Timer::schedule(Clock::TimePoint when) {
  fireDate_ = when;
  uint64_t generation = generation_;
  std::weak_ptr<int> weak = token_;
  loop_.scheduleTimer(when, token_, generation, [this, weak, generation] {
    if (weak.expired() || generation != generation_ || !valid_)
      return;
    // Keep the handler alive while it runs: it may restart or invalidate this timer.
    std::shared_ptr<std::function<void()>> fire = fire_;
    if (repeating_) {
      Clock::TimePoint nextDate = fireDate_ + interval_;
      Clock::TimePoint now = loop_.now();
      if (nextDate <= now)
        nextDate = now + interval_;
      schedule(nextDate);
    } else {
      valid_ = false;
    }
    (*fire)();
  });
}

// ---- FdWatch --------------------------------------------------------------------------------

struct FdWatch::State : std::enable_shared_from_this<FdWatch::State> {
  // The watch works on a duplicate of the caller's descriptor: the reactor registers each
  // descriptor once, and a duplicate lets a new watch of the same descriptor start before the old
  // one is gone (even from within the old one's handler), and leaves the caller's own to close.
  explicit State(asio::io_context& io, int fd) : descriptor(io, fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  void detach() {
    alive = false;
    boost::system::error_code ec;
    descriptor.close(ec);
  }
  void arm() {
    if (!alive)
      return;
    auto self = shared_from_this();
    if ((events & kRead) && !readArmed) {
      readArmed = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            [self](const boost::system::error_code& ec) {
                              self->readArmed = false;
                              self->deliver(ec, kRead);
                            });
    }
    if ((events & kWrite) && !writeArmed) {
      writeArmed = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                            [self](const boost::system::error_code& ec) {
                              self->writeArmed = false;
                              self->deliver(ec, kWrite);
                            });
    }
  }
  void deliver(const boost::system::error_code& ec, unsigned ready) {
    if (!alive || ec == asio::error::operation_aborted)
      return;
    auto keep = handler;
    keep(ready);
    arm();
  }

  asio::posix::stream_descriptor descriptor;
  unsigned events = 0;
  bool alive = true;
  bool readArmed = false;
  bool writeArmed = false;
  std::function<void(unsigned)> handler;
};

FdWatch::FdWatch(RunLoop& loop, int fd, unsigned events, std::function<void(unsigned)> handler)
    : state_(std::make_shared<State>(*static_cast<asio::io_context*>(loop.nativeContext()), fd)) {
  state_->events = events;
  state_->handler = std::move(handler);
  state_->arm();
}

FdWatch::~FdWatch() {
  cancel();
}

void FdWatch::cancel() {
  if (!state_)
    return;
  state_->detach();
  state_.reset();
}

}  // namespace tollan
