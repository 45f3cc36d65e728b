#include "platform/runloop/RunLoop.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>

#include "platform/runloop/RunLoopAsio.h"

namespace tollan {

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
  std::atomic<std::thread::id> thread{std::this_thread::get_id()};
  std::atomic<bool> stopRequested{false};

  std::mutex postedMutex;
  std::deque<Task> posted;
  // A wake-up is on its way to the backend; later posts need not ask for another.
  bool wakePending = false;

  // Ordered by due time, then by scheduling order, so timers due at one time fire in the order
  // they were started.
  std::multimap<std::pair<Clock::TimePoint, uint64_t>, TimerEntry> timers;
  uint64_t nextSequence = 0;
  // The clock time the backend's deadline stands for, when it is still to come; and whether the
  // backend holds a deadline at all (one already reached included).
  std::optional<Clock::TimePoint> armedFor;
  bool deadlineSet = false;

  // Handlers are shared so that one keeps living while it runs even if its watch goes.
  std::unordered_map<uint64_t, std::shared_ptr<std::function<void(unsigned)>>> watches;
  uint64_t nextWatch = 1;

  VirtualClock* virtualClock = nullptr;
  bool systemClock = false;
};

namespace {
std::atomic<RunLoop*> gMain{nullptr};
}

RunLoop::RunLoop(Clock& clock) : RunLoop(std::make_unique<AsioRunLoopBackend>(), clock) {}

RunLoop::RunLoop(std::unique_ptr<RunLoopBackend> backend, Clock& clock)
    : clock_(clock), impl_(std::make_unique<Impl>()), backend_(std::move(backend)) {
  assert(backend_ && !backend_->loop_);
  backend_->loop_ = this;
  impl_->virtualClock = dynamic_cast<VirtualClock*>(&clock);
  impl_->systemClock = &clock == &Clock::system();
}

RunLoop::~RunLoop() {
  RunLoop* self = this;
  gMain.compare_exchange_strong(self, nullptr);
  // Tasks and timer handlers may own watches and timers of this loop: let them go while the
  // backend still takes their goodbyes.
  std::deque<Task> posted;
  {
    std::lock_guard<std::mutex> lock(impl_->postedMutex);
    posted.swap(impl_->posted);
  }
  posted.clear();
  auto timers = std::move(impl_->timers);
  timers.clear();
  backend_.reset();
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

void RunLoop::checkIsMain(const RunLoop& loop, const char* who) {
#ifndef NDEBUG
  RunLoop* current = gMain.load();
  if (current && current != &loop) {
    std::fprintf(stderr, "%s is bound to a run loop that is no longer the main loop\n", who);
    std::abort();
  }
#else
  (void)loop;
  (void)who;
#endif
}

bool RunLoop::isCurrentThread() const {
  return impl_->thread.load() == std::this_thread::get_id();
}

void RunLoop::post(Task task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(impl_->postedMutex);
    impl_->posted.push_back(std::move(task));
    wake = !impl_->wakePending;
    impl_->wakePending = true;
  }
  if (wake)
    backend_->wakeUp();
}

void RunLoop::runPostedTasks() {
  // Only what was posted before this round: a task that posts again waits for the next wake-up,
  // so timers and descriptors get their turn in between.
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(impl_->postedMutex);
    batch.swap(impl_->posted);
    impl_->wakePending = false;
  }
  for (auto& task : batch) {
    task();
    // Drop what the task holds before the next one runs, as a queue of handlers would.
    task = nullptr;
  }
}

bool RunLoop::runAllPosted() {
  bool ran = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(impl_->postedMutex);
      if (impl_->posted.empty())
        return ran;
    }
    runPostedTasks();
    ran = true;
  }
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
  if (!impl_->armedFor || when < *impl_->armedFor)
    updateDeadline();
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

void RunLoop::updateDeadline() {
  Clock::TimePoint next;
  if (!nextDeadline(&next)) {
    if (impl_->deadlineSet)
      backend_->setDeadline(std::nullopt);
    impl_->armedFor.reset();
    impl_->deadlineSet = false;
    return;
  }
  if (impl_->armedFor == next)
    return;
  impl_->armedFor = next;
  impl_->deadlineSet = true;
  if (impl_->systemClock) {
    backend_->setDeadline(next);
    return;
  }
  auto realNow = std::chrono::steady_clock::now();
  Clock::Duration wait = std::max(Clock::Duration::zero(), next - clock_.now());
  // A virtual clock does not move by itself: look again now and then.
  if (impl_->virtualClock)
    wait = std::min<Clock::Duration>(wait, std::chrono::milliseconds(10));
  backend_->setDeadline(realNow + wait);
}

void RunLoop::fireDueTimers() {
  // Whatever deadline the backend held is spent or about to be replaced.
  impl_->armedFor.reset();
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
  updateDeadline();
}

uint64_t RunLoop::addWatch(int fd, unsigned events, std::function<void(unsigned)> handler) {
  uint64_t id = impl_->nextWatch++;
  impl_->watches.emplace(id, std::make_shared<std::function<void(unsigned)>>(std::move(handler)));
  backend_->watch(id, fd, events);
  return id;
}

void RunLoop::removeWatch(uint64_t id) {
  if (impl_->watches.erase(id) && backend_)
    backend_->unwatch(id);
}

void RunLoop::dispatchReady(uint64_t watch, unsigned ready) {
  auto it = impl_->watches.find(watch);
  if (it == impl_->watches.end())
    return;
  auto handler = it->second;
  (*handler)(ready);
}

void RunLoop::run() {
  impl_->thread.store(std::this_thread::get_id());
  impl_->stopRequested.store(false);
  fireDueTimers();
  if (impl_->stopRequested.load())
    return;
  backend_->run();
}

void RunLoop::stop() {
  impl_->stopRequested.store(true);
  backend_->stop();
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
    backend_->runOnce(std::min<Clock::Duration>(left, std::chrono::milliseconds(20)));
  }
  return true;
}

void RunLoop::runFor(Clock::Duration realTime) {
  runUntil([] { return false; }, realTime);
}

void RunLoop::runPending() {
  impl_->thread.store(std::this_thread::get_id());
  backend_->runPending();
  runAllPosted();
  fireDueTimers();
  backend_->runPending();
  runAllPosted();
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

Timer::~Timer() {
  ++generation_;
  valid_ = false;
  fire_.reset();
}

RunLoop& Timer::boundLoop() {
  if (!loop_)
    loop_ = &RunLoop::main();
  return *loop_;
}

void Timer::start(Clock::Duration delay, std::function<void()> fire) {
  TOLLAN_CHECK_SEQUENCE(sequence_, "Timer::start");
  renew();
  repeating_ = false;
  fire_ = std::make_shared<std::function<void()>>(std::move(fire));
  valid_ = true;
  schedule(boundLoop().now() + delay);
}

void Timer::startRepeating(Clock::Duration interval, std::function<void()> fire) {
  TOLLAN_CHECK_SEQUENCE(sequence_, "Timer::startRepeating");
  renew();
  repeating_ = true;
  interval_ = interval;
  fire_ = std::make_shared<std::function<void()>>(std::move(fire));
  valid_ = true;
  schedule(boundLoop().now() + interval);
}

void Timer::invalidate() {
  TOLLAN_CHECK_SEQUENCE(sequence_, "Timer::invalidate");
  renew();
  valid_ = false;
  fire_.reset();
}

void Timer::renew() {
  ++generation_;
  // A fresh token lets the loop forget the old schedule at once, so that a dropped timer does not
  // wake the loop at its old time.
  token_ = std::make_shared<int>(0);
}

void Timer::schedule(Clock::TimePoint when) {
  fireDate_ = when;
  uint64_t generation = generation_;
  std::weak_ptr<int> weak = token_;
  loop_->scheduleTimer(when, token_, generation, [this, weak, generation] {
    if (weak.expired() || generation != generation_ || !valid_)
      return;
    // Keep the handler alive while it runs: it may restart or invalidate this timer.
    std::shared_ptr<std::function<void()>> fire = fire_;
    if (repeating_) {
      Clock::TimePoint nextDate = fireDate_ + interval_;
      Clock::TimePoint now = loop_->now();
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

FdWatch::FdWatch(RunLoop& loop, int fd, unsigned events, std::function<void(unsigned)> handler)
    : loop_(loop), id_(loop.addWatch(fd, events, std::move(handler))) {}

FdWatch::~FdWatch() {
  cancel();
}

void FdWatch::cancel() {
  if (!id_)
    return;
  loop_.removeWatch(id_);
  id_ = 0;
}

}  // namespace tollan
