// Installs a run loop as RunLoop::main() for a scope and puts the previous one back when it ends,
// so that a test's timers, posts and singletons run on a loop the test steps. Either owns a new
// loop (on the given clock) or installs one the test already has.
//
//   class FooTest : public ::testing::Test {
//     tollan::VirtualClock clock_;
//     tollan::ScopedMainLoop main_{clock_};   // main_.loop() is RunLoop::main() meanwhile
//   };
//
// Singletons that bind the main loop at first use (the system bus, the settings stores) must be
// made inside the scope, or replaced within it (ScopedSystemBus); debug builds end a test that
// reaches one bound to a loop that is no longer the main one.
#pragma once

#include <memory>

#include "platform/runloop/RunLoop.h"

namespace tollan {

class ScopedMainLoop {
 public:
  explicit ScopedMainLoop(Clock& clock = Clock::system())
      : owned_(std::make_unique<RunLoop>(clock)),
        loop_(*owned_),
        previous_(RunLoop::setMain(&loop_)) {}
  explicit ScopedMainLoop(RunLoop& loop) : loop_(loop), previous_(RunLoop::setMain(&loop_)) {}
  ~ScopedMainLoop() { RunLoop::setMain(previous_); }
  ScopedMainLoop(const ScopedMainLoop&) = delete;
  ScopedMainLoop& operator=(const ScopedMainLoop&) = delete;

  RunLoop& loop() const { return loop_; }

 private:
  std::unique_ptr<RunLoop> owned_;
  RunLoop& loop_;
  RunLoop* previous_;
};

}  // namespace tollan
