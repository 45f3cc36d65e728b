// The daemon's side of the machine's power management: while surveillance runs the machine is
// kept from sleeping by itself, and before it sleeps anyway the daemon posts
// SNPowerManagementSystemWillForceSleepNotification in the process, on which the service connector
// drops its push channel. The messages come from logind (platform/power): a sleep delay lock is
// held at all times, so that every observer of the notification has run before the sleep goes
// ahead, and an idle lock is held while surveillance runs.
//
//   SNPowerManagement::sharedPowerManagement();      // the daemon controller registers
//   SNPowerManagement::sharedPowerManagement().preventSystemSleep();   // surveillance starts
//   SNPowerManagement::sharedPowerManagement().enableSystemSleep();    // and stops
//
// Without logind (or without a bus) it logs "IORegisterForSystemPower failed" once, and sleep is
// then neither refused nor announced.
//
// Threading: the main thread.
#pragma once

#include <memory>

#include "daemon/core/SNPowerNotifications.h"
#include "platform/bus/BusConnection.h"
#include "platform/notifications/NotificationCenter.h"

namespace tollan {
class SystemPower;
enum class PowerMessage;
}  // namespace tollan

class SNPowerManagement {
 public:
  // The process-wide instance on BusConnection::system(), created (and registered) on first use
  // and never freed.
  static SNPowerManagement& sharedPowerManagement();

  // Registers at once. Tests make their own on a private bus.
  explicit SNPowerManagement(
      tollan::BusConnection& bus,
      tollan::NotificationCenter& center = tollan::NotificationCenter::defaultCenter());
  ~SNPowerManagement();
  SNPowerManagement(const SNPowerManagement&) = delete;
  SNPowerManagement& operator=(const SNPowerManagement&) = delete;

  void preventSystemSleep();
  void enableSystemSleep();
  bool isPreventingSystemSleep() const { return preventSystemSleep_; }

 private:
  void _registerForSleepNotifications();
  void _postSleepNotification();
  // The power message handler.
  void _sleepCallBack(tollan::PowerMessage message);

  bool preventSystemSleep_ = false;
  tollan::NotificationCenter& center_;
  std::unique_ptr<tollan::SystemPower> power_;
  // logind did not answer the registration: the daemon runs without power handling.
  bool registrationFailed_ = false;
};
