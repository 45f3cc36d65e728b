// The machine's sleep and shutdown as systemd-logind (org.freedesktop.login1) announces them on the
// system bus, and the inhibitor locks that hold them off. A "sleep" delay lock is held from
// registration on, so that when logind announces a sleep the handler runs before the machine goes
// down; allowPowerChange() lets the sleep go ahead, and the lock is taken again once the machine
// is back. An "idle" block lock, held on request, keeps the machine from sleeping by itself.
//
//   SystemPower power(bus, "tolland");
//   power.registerForSystemPower(
//       [&](PowerMessage m) {
//         if (m == PowerMessage::kSystemWillSleep) {
//           dropConnections();
//           power.allowPowerChange();
//         }
//       },
//       [](bool ok) { if (!ok) complain(); });
//   power.setIdleSleepAllowed(false);   // while there is work that must not sleep
//
// Only logind's own announcements count: signals from any other bus client are not heard.
// Threading: the bus connection's loop; handlers run in tasks of their own on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/bus/BusConnection.h"

namespace tollan {

enum class PowerMessage {
  kSystemWillSleep,     // logind's PrepareForSleep(true); answer with allowPowerChange()
  kSystemHasPoweredOn,  // PrepareForSleep(false)
  kSystemWillPowerOff,  // PrepareForShutdown(true): power off or restart
};

class SystemPower {
 public:
  using Handler = std::function<void(PowerMessage)>;

  // `who` names the lock holder in logind's list of inhibitors.
  SystemPower(BusConnection& bus, std::string who);
  ~SystemPower();
  SystemPower(const SystemPower&) = delete;
  SystemPower& operator=(const SystemPower&) = delete;

  // Listens for the power messages and takes the sleep delay lock. `registered` hears once
  // whether logind answered: false without a bus or without logind, and then no message comes.
  void registerForSystemPower(Handler handler, std::function<void(bool ok)> registered);
  // After kSystemWillSleep: releases the sleep delay lock, so the sleep goes ahead.
  void allowPowerChange();
  // false: hold an "idle" block lock; true: release it.
  void setIdleSleepAllowed(bool allowed);

  bool holdsSleepDelay() const;
  bool holdsIdleBlock() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tollan
