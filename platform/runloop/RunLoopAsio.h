// The Boost.Asio backend of RunLoop, the one the daemon runs on, and the way to its io_context for
// the few folders that run sockets on the loop themselves (the push channel). Kept apart so that
// Asio stays out of widely included headers; a folder that includes this links Boost itself.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "platform/runloop/RunLoop.h"

namespace tollan {

class AsioRunLoopBackend : public RunLoopBackend {
 public:
  AsioRunLoopBackend();
  ~AsioRunLoopBackend() override;

  boost::asio::io_context& context() { return io_; }

  void wakeUp() override;
  void watch(uint64_t id, int fd, unsigned events) override;
  void unwatch(uint64_t id) override;
  void setDeadline(std::optional<RealTime> when) override;
  void run() override;
  void stop() override;
  void runPending() override;
  void runOnce(std::chrono::steady_clock::duration maxWait) override;

 private:
  struct Watch;

  boost::asio::io_context io_{1};
  // Keeps the context from running out of work: the loop waits for wake-ups that come later.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::steady_timer deadline_{io_};
  uint64_t deadlineGeneration_ = 0;
  std::atomic<bool> stopRequested_{false};
  std::unordered_map<uint64_t, std::shared_ptr<Watch>> watches_;
};

// The io_context of a loop on the Asio backend. A loop on any other backend has none: asking for
// it is a programming error and ends the process.
boost::asio::io_context& ioContext(RunLoop& loop);

}  // namespace tollan
