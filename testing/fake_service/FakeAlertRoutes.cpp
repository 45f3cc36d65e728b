/*
 * Imitates an alert API in memory: handlers registered on a FakeService fill two vectors and a
 * map, and the accessors hand copies of these to the test. An attachment needs an event made
 * before it; createAttachment answers with URLs that lead back to upload(), and complete() then
 * records which parts have come in. Live uploads take a separate path, keyed by name instead of
 * ID. One mutex covers the containers, since requests and test calls may come on different
 * threads. The API handlers check the token before they touch that state; the upload targets skip
 * the check.
 */
#include "testing/fake_service/FakeAlertRoutes.h"

#include <cstdlib>

namespace tollan::fake {

namespace {

FakeResponse notFound() {
  return FakeResponse::json({{"error", "not found"}}, 404);
}

// The reason goes into a one-element array, as in {"result": ["Kind is not included in the
// list"]}.
FakeResponse unprocessable(const char* why) {
  return FakeResponse::json({{"result", {why}}}, 422);
}

// Text that doesn't start with a number gives 0. IDs are handed out from 1, so such a path matches
// no attachment.
int64_t number(const std::string& text) {
  return std::atoll(text.c_str());
}

}  // namespace

std::shared_ptr<FakeAlertRoutes> FakeAlertRoutes::install(FakeService& service) {
  auto routes = std::shared_ptr<FakeAlertRoutes>(new FakeAlertRoutes);
  // The handlers hold a weak pointer, so the pointers given out by install() decide how long the
  // records live. Once those are gone the routes answer 404; during a request, lock() keeps the
  // object alive until the handler returns.
  std::weak_ptr<FakeAlertRoutes> weak = routes;
  auto bind = [weak](auto member) {
    return [weak, member](const FakeRequest& request, FakeService& s) {
      auto self = weak.lock();
      return self ? member(*self, request, s) : notFound();
    };
  };
  // The lambdas are written inside this static member because the handlers they call are private.
  service.addRoute("POST", "alert/{sensor}.json",
                   bind([](FakeAlertRoutes& r, const FakeRequest& q, FakeService& s) {
                     return r.createEvent(q, s);
                   }));
  service.addRoute("POST", "attachments.json",
                   bind([](FakeAlertRoutes& r, const FakeRequest& q, FakeService& s) {
                     return r.createAttachment(q, s);
                   }));
  service.addRoute(
      "PUT", "uploads/{id}/{part}",
      bind([](FakeAlertRoutes& r, const FakeRequest& q, FakeService&) { return r.upload(q); }));
  service.addRoute("POST", "attachments/{id}/upload_complete",
                   bind([](FakeAlertRoutes& r, const FakeRequest& q, FakeService& s) {
                     return r.complete(q, s);
                   }));
  service.addRoute("*", "live/{name}",
                   bind([](FakeAlertRoutes& r, const FakeRequest& q, FakeService&) {
                     return r.storeLiveUpload(q);
                   }));
  service.addRoute("POST", "live/{name}/complete",
                   bind([](FakeAlertRoutes& r, const FakeRequest& q, FakeService& s) {
                     return r.liveComplete(q, s);
                   }));
  return routes;
}

FakeResponse FakeAlertRoutes::createEvent(const FakeRequest& request, FakeService& service) {
  if (auto refusal = service.requireToken(request))
    return *refusal;
  std::lock_guard<std::mutex> lock(mutex_);
  FakeAlertEvent event;
  // Events are never removed, so the size plus one is unique: the first gets 1, the next 2. The
  // lock must span both this read and the push_back, or two requests could get the same ID.
  event.id = static_cast<int64_t>(events_.size()) + 1;
  event.sensorID = number(request.params.at("sensor"));
  events_.push_back(event);
  return FakeResponse::json({{"id", event.id}, {"sensor_id", event.sensorID}}, 201);
}

FakeResponse FakeAlertRoutes::createAttachment(const FakeRequest& request, FakeService& service) {
  if (auto refusal = service.requireToken(request))
    return *refusal;
  nlohmann::json body = request.json();
  // The value() calls below throw on anything but an object, so the shape is checked first.
  if (!body.is_object() || !body.contains("attachment") || !body["attachment"].is_object())
    return unprocessable("Attachment can't be blank");
  const nlohmann::json& fields = body["attachment"];
  nlohmann::json eventID = fields.value("alert_event_id", nlohmann::json());
  // A missing kind, or one that isn't text, becomes the empty string and is refused with the
  // unknown kinds just below.
  std::string kind = fields.value("kind", nlohmann::json()).is_string()
                         ? fields["kind"].get<std::string>()
                         : std::string();
  if (kind != "image" && kind != "movie")
    return unprocessable("Kind is not included in the list");
  std::lock_guard<std::mutex> lock(mutex_);
  bool known = false;
  // The type test comes before get(), so an event ID sent as the text "1" matches nothing instead
  // of throwing.
  for (const FakeAlertEvent& event : events_)
    known = known || (eventID.is_number_integer() && eventID.get<int64_t>() == event.id);
  if (!known)
    return unprocessable("Alert event must exist");
  FakeAlertAttachment attachment;
  attachment.id = static_cast<int64_t>(attachments_.size()) + 1;
  attachment.eventID = eventID.get<int64_t>();
  attachment.kind = kind;
  attachments_.push_back(attachment);
  // The URLs reuse the host the client itself addressed, so its uploads come back to this fake.
  // Attachment 2 gets paths /uploads/2/data and /uploads/2/thumbnail, which fit the
  // "uploads/{id}/{part}" route.
  std::string base = "https://" + request.header("Host").value_or(request.serverName) +
                     "/uploads/" + std::to_string(attachment.id);
  return FakeResponse::json({{"id", attachment.id},
                             {"put_url", base + "/data"},
                             {"put_thumbnail_url", base + "/thumbnail"}},
                            201);
}

FakeResponse FakeAlertRoutes::upload(const FakeRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t id = number(request.params.at("id"));
  const std::string& part = request.params.at("part");
  for (FakeAlertAttachment& attachment : attachments_) {
    if (attachment.id != id)
      continue;
    // A repeated upload replaces the earlier bytes. An unknown part name is a 404 even though the
    // attachment exists.
    if (part == "data")
      attachment.data = request.body;
    else if (part == "thumbnail")
      attachment.thumbnail = request.body;
    else
      return notFound();
    return FakeResponse::withStatus(200);
  }
  return notFound();
}

FakeResponse FakeAlertRoutes::complete(const FakeRequest& request, FakeService& service) {
  if (auto refusal = service.requireToken(request))
    return *refusal;
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t id = number(request.params.at("id"));
  for (FakeAlertAttachment& attachment : attachments_) {
    if (attachment.id != id)
      continue;
    // Only the first report sets the flag. If data is in but the thumbnail arrives after that
    // report, the flag stays false, while completions goes on counting later reports.
    if (attachment.completions++ == 0)
      attachment.completedWithBothParts = attachment.data && attachment.thumbnail;
    return FakeResponse::json(nlohmann::json::object());
  }
  return notFound();
}

FakeResponse FakeAlertRoutes::storeLiveUpload(const FakeRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key is the decoded name: "a%20b" is stored as "a b". A second request for a name reuses
  // its entry, replacing method and body but leaving completed as it is.
  FakeLiveUpload& upload = live_[percentDecode(request.params.at("name"))];
  upload.method = request.method;
  upload.body = request.body;
  return FakeResponse::withStatus(200);
}

FakeResponse FakeAlertRoutes::liveComplete(const FakeRequest& request, FakeService& service) {
  if (auto refusal = service.requireToken(request))
    return *refusal;
  std::lock_guard<std::mutex> lock(mutex_);
  // Decoded in the same way as in storeLiveUpload, or the lookup would miss. A completion never
  // creates an entry; without an earlier upload it is a 404.
  auto it = live_.find(percentDecode(request.params.at("name")));
  if (it == live_.end())
    return notFound();
  it->second.completed = true;
  return FakeResponse::json(nlohmann::json::object());
}

std::vector<FakeAlertEvent> FakeAlertRoutes::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<FakeAlertAttachment> FakeAlertRoutes::attachments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attachments_;
}

std::optional<FakeAlertAttachment> FakeAlertRoutes::attachment(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const FakeAlertAttachment& attachment : attachments_)
    if (attachment.id == id)
      return attachment;
  return std::nullopt;
}

// Takes the name in its decoded form, since that is the key. The result is a copy, so later
// requests don't change it.
std::optional<FakeLiveUpload> FakeAlertRoutes::liveUpload(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = live_.find(name);
  if (it == live_.end())
    return std::nullopt;
  return it->second;
}

}  // namespace tollan::fake
