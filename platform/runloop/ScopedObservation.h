// The registration of an observer, owned by the object that observes: destroying it (or reset())
// ends the observation, so a source never calls into an observer that has gone. Sources that hand
// one out (the settings stores, the bus, the notification centre) keep no strong hold on the
// observer, and an observation that outlives its source ends quietly.
//
//   class Sheet : public SNSensorDefaultsObserver {
//     tollan::ScopedObservation settings_ = SNSensorDefaults::systemDefaults().addObserver(this);
//   };
//
// Not thread-safe by itself: end it on the thread its source delivers on.
#pragma once

#include <functional>
#include <utility>

namespace tollan {

class [[nodiscard]] ScopedObservation {
 public:
  ScopedObservation() = default;
  // `end` undoes the registration; it runs once, at reset() or destruction.
  explicit ScopedObservation(std::function<void()> end) : end_(std::move(end)) {}
  ~ScopedObservation() { reset(); }

  ScopedObservation(ScopedObservation&& other) noexcept
      : end_(std::exchange(other.end_, nullptr)) {}
  ScopedObservation& operator=(ScopedObservation&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  ScopedObservation(const ScopedObservation&) = delete;
  ScopedObservation& operator=(const ScopedObservation&) = delete;

  void reset() {
    if (auto end = std::exchange(end_, nullptr))
      end();
  }
  bool isActive() const { return static_cast<bool>(end_); }

 private:
  std::function<void()> end_;
};

}  // namespace tollan
