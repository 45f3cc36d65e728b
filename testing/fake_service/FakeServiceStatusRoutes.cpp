// The service's behaviour for the alarm state of a sensor: arming the alarm system from a sensor,
// disarming it, and the sensor's confirmations that surveillance started or stopped. Arming and
// disarming change the account's "switch_status", so the next alarm-systems answer shows it.
#include "testing/fake_service/FakeService.h"

namespace tollan::fake {

namespace {

// Sets "switch_status" of the alarm system that holds the sensor `sensorID` (or whose own id is
// `systemID`); answers whether one was found.
bool setSwitch(FakeService& s, const std::string& token, int64_t sensorID, int64_t systemID,
               bool on) {
  bool found = false;
  s.updateAccount(token, [&](FakeAccount& account) {
    for (auto& system : account.alarmSystems) {
      if (!system.is_object())
        continue;
      bool match = systemID >= 0 && system.value("id", nlohmann::json()) == systemID;
      if (!match && sensorID >= 0 && system.contains("sensors") && system["sensors"].is_array())
        for (const auto& sensor : system["sensors"])
          if (sensor.is_object() && sensor.value("id", nlohmann::json()) == sensorID)
            match = true;
      if (match) {
        system["switch_status"] = on;
        found = true;
      }
    }
  });
  return found;
}

int64_t number(const FakeRequest& request, const char* name) {
  auto it = request.params.find(name);
  if (it == request.params.end())
    return -1;
  try {
    return std::stoll(it->second);
  } catch (...) {
    return -1;
  }
}

}  // namespace

void installStatusRoutes(FakeService& service) {
  service.addRoute("POST", "sensors/{id}/arm_from_sensor",
                   [](const FakeRequest& request, FakeService& s) {
                     FakeAccount account;
                     if (auto refusal = s.requireToken(request, &account))
                       return *refusal;
                     if (!setSwitch(s, account.token, number(request, "id"), -1, true))
                       return FakeResponse::json({{"error", "not found"}}, 404);
                     return FakeResponse::json(nlohmann::json::object());
                   });
  service.addRoute("POST", "alarm_systems/{id}/disarm",
                   [](const FakeRequest& request, FakeService& s) {
                     FakeAccount account;
                     if (auto refusal = s.requireToken(request, &account))
                       return *refusal;
                     if (!setSwitch(s, account.token, -1, number(request, "id"), false))
                       return FakeResponse::json({{"error", "not found"}}, 404);
                     return FakeResponse::json(nlohmann::json::object());
                   });
  for (const char* confirmation : {"sensors/{id}/confirm_activation",
                                   "sensors/{id}/confirm_deactivation"}) {
    service.addRoute("POST", confirmation, [](const FakeRequest& request, FakeService& s) {
      if (auto refusal = s.requireToken(request))
        return *refusal;
      return FakeResponse::json(nlohmann::json::object());
    });
  }
}

}  // namespace tollan::fake
