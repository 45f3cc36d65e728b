/*
 * Lets a script outside the process steer and inspect the fake through control routes. One group
 * edits the accounts held by the FakeService; the other reads the records kept by FakeAlertRoutes
 * and turns them into JSON or raw bytes. The handlers keep no state of their own, so each answer
 * shows what the service or the alert routes hold at that moment.
 */
#include "testing/fake_service/FakeControlRoutes.h"

#include <string>

namespace tollan::fake {

namespace {

FakeResponse error(int status, const std::string& text) {
  return FakeResponse::json({{"error", text}}, status);
}

// Null means the part never came, while 0 means it came with an empty body.
nlohmann::json optionalSize(const std::optional<std::string>& part) {
  return part ? nlohmann::json(part->size()) : nlohmann::json(nullptr);
}

FakeResponse bytes(const std::optional<std::string>& part, const char* contentType) {
  if (!part)
    return error(404, "not received");
  FakeResponse r = FakeResponse::withStatus(200, *part);
  r.contentType = contentType;
  return r;
}

// Accepts a number only if it uses up the whole text: "12" gives 12, but "12x" stops after 2 of 3
// characters and gives nothing. stoll throws on empty or out-of-range text, which also ends as
// nothing.
std::optional<int64_t> number(const std::string& text) {
  try {
    size_t used = 0;
    int64_t value = std::stoll(text, &used);
    if (used == text.size())
      return value;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

void installAccountControlRoutes(FakeService& service) {
  service.addControlRoute("POST", "switch", [](const FakeRequest& request, FakeService& s) {
    nlohmann::json body = request.json();
    if (!body.is_object() || !body.value("email", nlohmann::json()).is_string() ||
        !body.value("on", nlohmann::json()).is_boolean())
      return error(400, "needs {\"email\": text, \"on\": true|false}");
    std::string email = body["email"].get<std::string>();
    bool on = body["on"].get<bool>();
    // Stays null when the field is absent, which selects every alarm system. Otherwise the JSON
    // values must be equal, so the number 7 doesn't match an ID held as "7".
    nlohmann::json only = body.value("alarm_system", nlohmann::json());
    // Filled once a matching account is found, even if no system in it has the wanted ID. That
    // case answers 200 with the list unchanged; 404 is left for an unknown email or an account
    // whose alarm systems aren't an array.
    std::optional<nlohmann::json> systems;
    s.withAccounts([&](std::vector<FakeAccount>& accounts) {
      for (FakeAccount& account : accounts) {
        if (account.email != email || !account.alarmSystems.is_array())
          continue;
        for (auto& system : account.alarmSystems)
          if (system.is_object() &&
              (only.is_null() || system.value("id", nlohmann::json()) == only))
            system["switch_status"] = on;
        systems = account.alarmSystems;
      }
    });
    if (!systems)
      return error(404, "no such account");
    return FakeResponse::json({{"alarm_systems", *systems}});
  });
}

// The handlers share ownership of the alert routes, so the records stay readable for as long as
// these control routes exist.
void installAlertControlRoutes(FakeService& service, std::shared_ptr<FakeAlertRoutes> alerts) {
  service.addControlRoute("GET", "alerts", [alerts](const FakeRequest&, FakeService&) {
    // Starts as an explicit array so that no events gives [] and not null.
    nlohmann::json events = nlohmann::json::array();
    for (const FakeAlertEvent& event : alerts->events())
      events.push_back({{"id", event.id}, {"sensor", event.sensorID}});
    nlohmann::json attachments = nlohmann::json::array();
    for (const FakeAlertAttachment& a : alerts->attachments())
      attachments.push_back({{"id", a.id},
                             {"event", a.eventID},
                             {"kind", a.kind},
                             {"data_bytes", optionalSize(a.data)},
                             {"thumbnail_bytes", optionalSize(a.thumbnail)},
                             {"completions", a.completions},
                             {"completed_with_both_parts", a.completedWithBothParts}});
    return FakeResponse::json({{"events", events}, {"attachments", attachments}});
  });
  service.addControlRoute(
      "GET", "alerts/attachments/{id}/{part}", [alerts](const FakeRequest& request, FakeService&) {
        // An ID that doesn't parse takes the same 404 as one that isn't known.
        auto id = number(request.params.at("id"));
        auto attachment = id ? alerts->attachment(*id) : std::nullopt;
        if (!attachment)
          return error(404, "no such attachment");
        const std::string& part = request.params.at("part");
        if (part == "thumbnail")
          return bytes(attachment->thumbnail, "image/jpeg");
        // The content type comes from the attachment's kind, not from the bytes: "movie" gives
        // video/mp4 and the rest image/jpeg. A thumbnail is labelled image/jpeg for both kinds.
        if (part == "data")
          return bytes(attachment->data, attachment->kind == "movie" ? "video/mp4" : "image/jpeg");
        return error(404, "parts are \"data\" and \"thumbnail\"");
      });
}

}  // namespace tollan::fake
