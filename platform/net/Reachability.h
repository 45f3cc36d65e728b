// The system's view of whether a host can be reached: a watch that reports, for one host name,
// whether a route to the host's address exists, once soon after it starts and again after each
// change of the machine's links, addresses or routes (rtnetlink). Name resolution runs off the
// main thread; reports arrive on the run loop that started the watch.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runloop/RunLoop.h"

namespace tollan::net {

class ReachabilityWatch {
 public:
  using Report = std::function<void(bool reachable)>;

  ReachabilityWatch(RunLoop& loop, std::string host, Report report);
  ~ReachabilityWatch();
  ReachabilityWatch(const ReachabilityWatch&) = delete;
  ReachabilityWatch& operator=(const ReachabilityWatch&) = delete;

  // Answers false when the kernel's change reports cannot be subscribed to; the first report
  // still follows.
  bool start();
  void stop();

  // Whether a route to `host`'s address exists now. Blocks for name resolution.
  static bool hostHasRoute(const std::string& host);

 private:
  struct State;
  void scheduleCheck(Clock::Duration delay);
  void check();

  RunLoop& loop_;
  std::string host_;
  Report report_;
  std::shared_ptr<State> state_;
  int netlink_ = -1;
  std::unique_ptr<FdWatch> watch_;
  Timer settle_;
};

}  // namespace tollan::net
