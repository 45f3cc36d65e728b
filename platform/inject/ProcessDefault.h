// How an outside party (polkit, a tool runner, a service, a device list) is replaced by a fake.
// This project has one rule for it:
//   - the outside party is an abstract interface;
//   - a consumer takes it as a constructor (or call) argument, and where the natural way to reach
//     it is a process-wide default, that default is a ProcessDefault<Interface>;
//   - a test replaces a process-wide default only for a scope, with ScopedOverride, and the fakes
//     live in a <folder>/testing/ library beside the folder of the interface.
// Never a global setter for a fake, never a second build of a library with other constants, and
// no constructor rewrites a process-wide value. A deliverable that must choose one of its
// process singletons at start (the pane's Qt main loop, its privileged system store) does so once,
// through one named call (RunLoop::setMain, SNSensorDefaults::installSystemDefaults); tests reach
// such calls only through a scoped helper (testing/loop/ScopedMainLoop.h,
// testing/bus/ScopedSystemBus.h).
//
//   CaptureSystem& devices = CaptureSystem::processDefault().get();
//   ...
//   FakeCaptureSystem fake;                              // in a test
//   ScopedOverride<CaptureSystem> use(CaptureSystem::processDefault(), fake);
#pragma once

#include <atomic>

namespace tollan {

template <class Interface>
class ScopedOverride;

template <class Interface>
class ProcessDefault {
 public:
  // `makeDefault` answers the production object, made on first use and kept for the process.
  using Factory = Interface& (*)();
  explicit ProcessDefault(Factory makeDefault) : makeDefault_(makeDefault) {}
  ProcessDefault(const ProcessDefault&) = delete;
  ProcessDefault& operator=(const ProcessDefault&) = delete;

  Interface& get() const {
    Interface* replaced = override_.load(std::memory_order_acquire);
    return replaced ? *replaced : makeDefault_();
  }

 private:
  friend class ScopedOverride<Interface>;
  Factory makeDefault_;
  mutable std::atomic<Interface*> override_{nullptr};
};

// For tests: `replacement` is the default until this goes; nested overrides restore in turn.
template <class Interface>
class ScopedOverride {
 public:
  ScopedOverride(ProcessDefault<Interface>& slot, Interface& replacement)
      : slot_(slot), previous_(slot.override_.exchange(&replacement)) {}
  ~ScopedOverride() { slot_.override_.store(previous_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  ProcessDefault<Interface>& slot_;
  Interface* previous_;
};

}  // namespace tollan
