#include "daemon/surveillance/SNPowerManagement.h"

#include "foundation/logging/KVLog.h"
#include "platform/power/SystemPower.h"

using tollan::PowerMessage;

SNPowerManagement& SNPowerManagement::sharedPowerManagement() {
  static SNPowerManagement* shared = new SNPowerManagement(tollan::BusConnection::system());
  return *shared;
}

SNPowerManagement::SNPowerManagement(tollan::BusConnection& bus, tollan::NotificationCenter& center)
    : center_(center), power_(std::make_unique<tollan::SystemPower>(bus, "tolland")) {
  _registerForSleepNotifications();
}

SNPowerManagement::~SNPowerManagement() = default;

void SNPowerManagement::preventSystemSleep() {
  KVLogTrace(TDPowerMgmt, "Preventing system sleep");
  preventSystemSleep_ = true;
  if (!registrationFailed_)
    power_->setIdleSleepAllowed(false);
}

void SNPowerManagement::enableSystemSleep() {
  KVLogTrace(TDPowerMgmt, "Enabling system sleep");
  preventSystemSleep_ = false;
  power_->setIdleSleepAllowed(true);
}

void SNPowerManagement::_registerForSleepNotifications() {
  KVLogTrace(TDPowerMgmt, "Registering for sleep notifications...");
  power_->registerForSystemPower([this](PowerMessage message) { _sleepCallBack(message); },
                                 [this](bool ok) {
                                   registrationFailed_ = !ok;
                                   if (ok)
                                     return;
                                   KVLogError(TDPowerMgmt, "IORegisterForSystemPower failed");
                                   // No power handling at all, so no idle lock either.
                                   power_->setIdleSleepAllowed(true);
                                 });
}

void SNPowerManagement::_postSleepNotification() {
  center_.post(SNPowerManagementSystemWillForceSleepNotification);
}

void SNPowerManagement::_sleepCallBack(PowerMessage message) {
  switch (message) {
    case PowerMessage::kSystemWillSleep:
      // A sleep always proceeds; it only waits until every observer has heard of it.
      KVLogInfo(TDPowerMgmt, "System will enter forced sleep, sending notification");
      _postSleepNotification();
      power_->allowPowerChange();
      break;
    case PowerMessage::kSystemHasPoweredOn:
      KVLogInfo(TDPowerMgmt, "System will power on");
      break;
    case PowerMessage::kSystemWillPowerOff:
      KVLogInfo(TDPowerMgmt, "System will power off");
      break;
  }
}
