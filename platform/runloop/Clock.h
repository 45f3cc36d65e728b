// The time source of a run loop. Code that waits or measures asks its loop's clock, so tests can
// replace real time with a VirtualClock and step it instead of sleeping.
//
//   VirtualClock clock;
//   RunLoop loop(clock);
//   Timer t(loop);
//   t.start(seconds(2.0), [] { ... });
//   loop.advance(seconds(2.0));   // the timer fires here, at once
#pragma once

#include <atomic>
#include <chrono>

namespace tollan {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // The process's monotonic clock.
  static Clock& system();
};

// A clock that stands still until told to move. Safe to read from any thread.
class VirtualClock : public Clock {
 public:
  VirtualClock();
  TimePoint now() const override;
  void advance(Duration d);
  void set(TimePoint t);

 private:
  std::atomic<TimePoint::rep> ticks_;
};

// Seconds as the platform's floating-point intervals give them.
constexpr Clock::Duration seconds(double s) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(s));
}
inline double toSeconds(Clock::Duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace tollan
