// The fake service's alert side: creating alert events and attachments, the upload targets that
// the attachment answer names (on the fake itself), the upload-complete report, and targets for
// live-image requests. The routes keep what they receive, so a test can compare it byte for byte.
//
//   auto alerts = FakeAlertRoutes::install(service);
//   service.script("PUT", "uploads/{id}/thumbnail", {{FakeResponse::withStatus(500), 0}});
//   ... run the code under test ...
//   EXPECT_EQ(alerts->attachment(1)->data, jpegBytes);
//
// Routes (every API route wants a known "token"; the upload targets want none):
//   POST "alert/{sensor}.json"                 -> {"id": event ID}
//   POST "attachments.json"                    -> {"id", "put_url", "put_thumbnail_url"}, where
//        the body is {"attachment": {"alert_event_id": a known event, "kind": "image"|"movie"}}
//        and the URLs are "https://<the request's host>/uploads/<id>/data" and ".../thumbnail"
//   PUT  "uploads/{id}/data", "uploads/{id}/thumbnail"  stores the body
//   POST "attachments/{id}/upload_complete"    records the report and whether both parts were in
//   PUT or POST "live/{name}"                  stores the body under the name
//   POST "live/{name}/complete"                records the completion
// Failures are scripted on these patterns with FakeService::script(). All methods may be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_service/FakeService.h"

namespace tollan::fake {

struct FakeAlertEvent {
  int64_t id = 0;
  int64_t sensorID = 0;
};

struct FakeAlertAttachment {
  int64_t id = 0;
  int64_t eventID = 0;
  std::string kind;
  std::optional<std::string> data;
  std::optional<std::string> thumbnail;
  int completions = 0;
  // Whether both parts had arrived when the first completion came.
  bool completedWithBothParts = false;
};

struct FakeLiveUpload {
  std::string method;
  std::string body;
  bool completed = false;
};

class FakeAlertRoutes {
 public:
  // Adds the routes to the service; the answer holds what they receive.
  static std::shared_ptr<FakeAlertRoutes> install(FakeService& service);

  std::vector<FakeAlertEvent> events() const;
  std::vector<FakeAlertAttachment> attachments() const;
  std::optional<FakeAlertAttachment> attachment(int64_t id) const;
  std::optional<FakeLiveUpload> liveUpload(const std::string& name) const;

 private:
  FakeResponse createEvent(const FakeRequest& request, FakeService& service);
  FakeResponse createAttachment(const FakeRequest& request, FakeService& service);
  FakeResponse upload(const FakeRequest& request);
  FakeResponse complete(const FakeRequest& request, FakeService& service);
  FakeResponse storeLiveUpload(const FakeRequest& request);
  FakeResponse liveComplete(const FakeRequest& request, FakeService& service);

  mutable std::mutex mutex_;
  std::vector<FakeAlertEvent> events_;
  std::vector<FakeAlertAttachment> attachments_;
  std::map<std::string, FakeLiveUpload> live_;
};

}  // namespace tollan::fake
