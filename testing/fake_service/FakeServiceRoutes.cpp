// The service's own behaviour for the account requests: sign-in with basic authentication, the
// alarm-systems list, creating and changing this machine's sensor record. Every route but
// "logout" and "users.json" needs a known "token". Later routes (arming, alerts, attachments) are
// added the same way, with addRoute().
#include "testing/fake_service/FakeService.h"

namespace tollan::fake {

namespace {

FakeResponse unauthorized() {
  FakeResponse r = FakeResponse::json({{"error", "unauthorized"}}, 401);
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Application\"");
  return r;
}

nlohmann::json* findSensor(FakeAccount& account, int64_t id) {
  for (auto& system : account.alarmSystems) {
    if (!system.is_object() || !system.contains("sensors") || !system["sensors"].is_array())
      continue;
    for (auto& sensor : system["sensors"])
      if (sensor.is_object() && sensor.value("id", nlohmann::json()) == id)
        return &sensor;
  }
  return nullptr;
}

}  // namespace

void installServiceRoutes(FakeService& service) {
  service.addRoute("GET", "logout", [](const FakeRequest&, FakeService&) {
    return FakeResponse::json(nlohmann::json::object());
  });

  service.addRoute("GET", "users.json", [](const FakeRequest& request, FakeService& s) {
    auto credentials = request.basicAuth();
    auto account = credentials ? s.accountForCredentials(credentials->first, credentials->second)
                               : std::nullopt;
    if (!account)
      return unauthorized();
    return FakeResponse::json({{"email", account->email}, {"token", account->token}});
  });

  service.addRoute("GET", "alarm_systems.json", [](const FakeRequest& request, FakeService& s) {
    FakeAccount account;
    if (auto refusal = s.requireToken(request, &account))
      return *refusal;
    return FakeResponse::json(account.alarmSystems);
  });

  service.addRoute("POST", "sensors.json", [](const FakeRequest& request, FakeService& s) {
    FakeAccount account;
    if (auto refusal = s.requireToken(request, &account))
      return *refusal;
    nlohmann::json body = request.json();
    if (!body.is_object() || !body.contains("sensor") || !body["sensor"].is_object())
      return FakeResponse::json({{"result", {"Sensor can't be blank"}}}, 422);
    nlohmann::json sensor = body["sensor"];
    FakeResponse answer;
    s.withAccounts([&](std::vector<FakeAccount>& accounts) {
      int64_t nextId = 1;
      bool taken = false;
      for (FakeAccount& a : accounts) {
        for (auto& system : a.alarmSystems) {
          if (!system.is_object() || !system.contains("sensors"))
            continue;
          for (auto& existing : system["sensors"]) {
            if (!existing.is_object())
              continue;
            auto id = existing.value("id", nlohmann::json());
            if (id.is_number_integer())
              nextId = std::max<int64_t>(nextId, id.get<int64_t>() + 1);
            if (existing.value("ethernet_id", nlohmann::json()) == sensor.value("ethernet_id", ""))
              taken = true;
          }
        }
      }
      if (taken) {
        answer = FakeResponse::json({{"result", {"Ethernet has already been taken"}}});
        return;
      }
      for (FakeAccount& a : accounts) {
        if (a.token != account.token)
          continue;
        nlohmann::json* target = nullptr;
        for (auto& system : a.alarmSystems)
          if (system.is_object() &&
              (!target || system.value("id", nlohmann::json()) ==
                              sensor.value("alarm_system_id", nlohmann::json())))
            target = &system;
        if (!target) {
          answer = FakeResponse::json({{"result", {"Alarm system not found"}}}, 422);
          return;
        }
        sensor["id"] = nextId;
        sensor["alarm_system_id"] = target->value("id", nlohmann::json());
        if (!sensor.contains("excluded"))
          sensor["excluded"] = false;
        (*target)["sensors"].push_back(sensor);
        answer = FakeResponse::json(sensor, 201);
      }
    });
    return answer;
  });

  service.addRoute("PUT", "sensors/{id}.json", [](const FakeRequest& request, FakeService& s) {
    FakeAccount account;
    if (auto refusal = s.requireToken(request, &account))
      return *refusal;
    int64_t id = std::atoll(request.params.at("id").c_str());
    nlohmann::json body = request.json();
    FakeResponse answer = FakeResponse::json({{"error", "not found"}}, 404);
    s.updateAccount(account.token, [&](FakeAccount& a) {
      nlohmann::json* sensor = findSensor(a, id);
      if (!sensor)
        return;
      if (body.is_object() && body.contains("sensor") && body["sensor"].is_object())
        for (const auto& [key, value] : body["sensor"].items())
          if (key != "id")
            (*sensor)[key] = value;
      answer = FakeResponse::json(*sensor);
    });
    return answer;
  });
}

}  // namespace tollan::fake
