// Gives a test its own system bus connection for a scope: a connection on the given loop (the main
// loop by default) to the bus that DBUS_SYSTEM_BUS_ADDRESS names, installed as
// BusConnection::system() and replaced by the previous one when the scope ends. With
// kStartPrivateBus it also starts a PrivateBus of its own for the scope; otherwise a suite's
// PrivateBus must already run.
//
//   tollan::ScopedMainLoop main_;
//   tollan::ScopedSystemBus bus_;            // after main_: it binds main_.loop()
#pragma once

#include <memory>

#include "platform/bus/BusConnection.h"
#include "testing/bus/PrivateBus.h"

namespace tollan {

class ScopedSystemBus {
 public:
  enum Daemon { kUseRunningBus, kStartPrivateBus };

  explicit ScopedSystemBus(Daemon daemon = kUseRunningBus, RunLoop& loop = RunLoop::main());
  explicit ScopedSystemBus(RunLoop& loop) : ScopedSystemBus(kUseRunningBus, loop) {}
  ~ScopedSystemBus();
  ScopedSystemBus(const ScopedSystemBus&) = delete;
  ScopedSystemBus& operator=(const ScopedSystemBus&) = delete;

  BusConnection& connection() { return *connection_; }
  // The bus this scope started, or nullptr.
  PrivateBus* privateBus() { return privateBus_.get(); }

 private:
  std::unique_ptr<PrivateBus> privateBus_;
  std::unique_ptr<BusConnection> connection_;
  BusConnection* previous_ = nullptr;
};

}  // namespace tollan
