// Starts the daemon's service through systemd's D-Bus interface, so that a freshly written
// installer hand-over file is read: the daemon takes it only when it starts. The set-up's last
// page runs one; polkit decides whether the caller may (systemd asks it, and may ask the user for
// an administrator's password, so the call allows interactive authorization).
//
//   TollanDaemonServiceStart start(bus, [](const InstallerServiceResult& r) { show(r); });
//
// RestartUnit starts a stopped unit and restarts a running one, which is both cases of the set-up.
// The result is the job's: systemd reports its end with JobRemoved. A system bus on which nobody
// owns systemd's name answers kNoServiceManager; the calls never ask the bus to start systemd.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "installer/host/InstallerPlugin.h"
#include "platform/bus/BusCall.h"
#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/Lifetime.h"

namespace tollan {
inline constexpr const char* kDaemonServiceUnitName = "com.kelvane.tolland.service";
}  // namespace tollan

class TollanDaemonServiceStart : public InstallerServiceStart {
 public:
  using Done = std::function<void(const InstallerServiceResult&)>;

  // Starts at once; `done` runs once on the bus's loop, never after destruction.
  TollanDaemonServiceStart(tollan::BusConnection& bus, Done done);
  ~TollanDaemonServiceStart() override;

 private:
  static int _jobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void _restartDidReply(const tollan::BusMessage& reply);
  void _finishSoon(InstallerServiceResult result);
  void _finish(InstallerServiceResult result);

  tollan::BusConnection& bus_;
  Done done_;
  tollan::BusCall subscribe_;
  tollan::BusCall restart_;
  sd_bus_slot* jobRemovedSlot_ = nullptr;
  std::string job_;
  // A JobRemoved that came before the reply that names its job.
  std::vector<std::pair<std::string, std::string>> earlyRemovals_;
  tollan::Timer timeout_;
  bool finished_ = false;
  // Tasks posted to the loop watch it, so none runs into a destroyed start.
  tollan::Lifetime lifetime_;
};
