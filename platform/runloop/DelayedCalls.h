// Calls to make after a delay, owned by the object they call into: destroying the DelayedCalls (or
// cancelAll()) drops every call not yet made, so none reaches a destroyed object. The stand-in for
// "perform after delay" with a list of self-removing timers.
//
//   class Service {
//     void retryLater() { delayed_.callAfter(seconds(5), [this] { retry(); }); }
//     tollan::DelayedCalls delayed_;   // a plain member, bound to the main loop at first use
//   };
//
// Loop thread only, like Timer.
#pragma once

#include <cstddef>
#include <functional>
#include <list>

#include "platform/runloop/RunLoop.h"

namespace tollan {

class DelayedCalls {
 public:
  DelayedCalls() = default;
  explicit DelayedCalls(RunLoop& loop) : loop_(&loop) {}
  DelayedCalls(const DelayedCalls&) = delete;
  DelayedCalls& operator=(const DelayedCalls&) = delete;

  // Makes `call` once, `delay` from now, unless cancelled first. Calls due at one time are made
  // in the order they were asked for.
  void callAfter(Clock::Duration delay, std::function<void()> call) {
    auto it = loop_ ? timers_.emplace(timers_.end(), *loop_) : timers_.emplace(timers_.end());
    it->start(delay, [this, it, call = std::move(call)]() mutable {
      // The call may cancel, add, or destroy this object: take it out first.
      std::function<void()> run = std::move(call);
      timers_.erase(it);
      run();
    });
  }
  void cancelAll() { timers_.clear(); }
  size_t pendingCount() const { return timers_.size(); }

 private:
  RunLoop* loop_ = nullptr;
  std::list<Timer> timers_;
};

}  // namespace tollan
