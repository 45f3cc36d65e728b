// The alert event and live-image services against the fake service, inside the sandbox: the API
// host resolves to the fake and its certificate verifies against the sandbox's CA, so the
// requests go out exactly as in the daemon. Outside the sandbox every case is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "daemon/core/SNAlertEventService.h"
#include "daemon/core/SNImageOnDemandService.h"
#include "foundation/http/KVHTTPRequest.h"
#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/http/testing/SandboxRequestLayer.h"
#include "foundation/logging/KVLog.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakeService.h"
#include "testing/sandbox/SandboxSupport.h"

namespace {

using tollan::RunLoop;
using tollan::fake::FakeAlertRoutes;
using tollan::fake::FakeResponse;
using tollan::fake::FakeService;
using namespace std::chrono_literals;
using Item = std::shared_ptr<SNSensorAttachment>;

constexpr const char* kToken = "T0ken+/=";

struct Recorder : SNAlertEventServiceDelegate {
  void eventServiceDidFinishCreatingAlertEvent(SNAlertEventService*,
                                               const nlohmann::json& reply) override {
    calls.push_back("event " + reply.dump());
  }
  void eventServiceDidFailCreatingAlertEvent(SNAlertEventService*) override {
    calls.push_back("event failed");
  }
  void eventServiceDidFinishCreatingAttachment(SNAlertEventService*, const Item& a) override {
    calls.push_back("created " + std::to_string(a->attachmentID()));
  }
  void eventServiceDidFailCreatingAttachment(SNAlertEventService*, const Item&) override {
    calls.push_back("creation failed");
  }
  void eventServiceDidFinishSendingDataForAttachment(SNAlertEventService*, const Item& a) override {
    calls.push_back("sent " + std::to_string(a->attachmentID()));
  }
  void eventServiceDidFailSendingDataForAttachment(SNAlertEventService*, const Item&) override {
    calls.push_back("sending failed");
  }
  std::vector<std::string> calls;
};

SNAttachmentData bytes(const std::string& text) {
  return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

// Bytes that a text-minded path would mangle.
std::string binary(char seed, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i)
    out[i] = static_cast<char>(seed + i * 37);
  return out;
}

class ServiceInSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tollan::sandbox::isInside())
      GTEST_SKIP() << tollan::sandbox::kSkipReason;
    // Attempts follow each other without the pauses between them.
    requests_.emplace(loop, pause_);
    fake = std::make_unique<FakeService>(tollan::sandbox::serviceOptions());
    fake->addAccount({"ann@example.com", "pw", kToken});
    alerts = FakeAlertRoutes::install(*fake);
    std::string error;
    ASSERT_TRUE(fake->start(&error)) << error;
    activityObserver = tollan::NotificationCenter::defaultCenter().addObserver(
        KVNetworkActivityDidOccurNotification, nullptr,
        [this](const tollan::Notification&) { ++activity; });
  }

  void TearDown() override {
    if (!tollan::sandbox::isInside())
      return;
    tollan::NotificationCenter::defaultCenter().removeObserver(activityObserver);
    // Requests nobody waits for hand their end to this loop; let them.
    loop.runFor(200ms);
    fake.reset();
    requests_.reset();
  }

  std::string apiURL(const std::string& path) const {
    return "https://" + std::string(KVServiceAPIHost()) + "/" + path;
  }

  bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done, 30s); }
  bool waitForCalls(size_t n) {
    return waitFor([&] { return recorder.calls.size() >= n; });
  }

  // An event on the fake, and an image attachment of it created there.
  Item createdAttachment(const std::string& data, const std::string& thumbnail) {
    service->createAlertEvent();
    EXPECT_TRUE(waitForCalls(1));
    auto item = std::make_shared<SNSensorAttachment>();
    item->setType(SNAttachmentTypeImage);
    item->setEventID(1);
    item->setData(bytes(data));
    item->setThumbnailData(bytes(thumbnail));
    service->createAttachment(item);
    EXPECT_TRUE(waitForCalls(2));
    recorder.calls.clear();
    return item;
  }

  RunLoop loop;
  tollan::SystemLogCapture log;
  std::unique_ptr<FakeService> fake;
  std::shared_ptr<FakeAlertRoutes> alerts;
  Recorder recorder;
  std::shared_ptr<SNAlertEventService> service =
      std::make_shared<SNAlertEventService>(kToken, 12, &recorder);
  tollan::NotificationCenter::ObserverId activityObserver = 0;
  int activity = 0;

 private:
  FakeRetryPause pause_;
  std::optional<SandboxRequestLayer> requests_;
};

class SNAlertEventServiceTest : public ServiceInSandboxTest {};
class SNImageOnDemandServiceTest : public ServiceInSandboxTest {};

TEST_F(SNAlertEventServiceTest, StillAndThumbnailArriveByteForByte) {
  const std::string still = binary('\0', 70000), thumbnail = binary('\xff', 3000);
  Item item = createdAttachment(still, thumbnail);
  EXPECT_EQ(item->attachmentID(), 1);
  EXPECT_EQ(item->remoteURL(), apiURL("uploads/1/data"));
  EXPECT_EQ(item->remoteThumbnailURL(), apiURL("uploads/1/thumbnail"));
  auto created = fake->requests("POST", "attachments.json");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].json(),
            nlohmann::json::parse(R"({"attachment":{"alert_event_id":1,"kind":"image"}})"));
  EXPECT_EQ(fake->requests("POST", "alert/12.json").size(), 1u);

  int activityBefore = activity;
  service->uploadDataForAttachment(item);
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"sent 1"});
  EXPECT_EQ(item->dataStatus(), SNAttachmentDataStatusUploaded);
  EXPECT_EQ(item->thumbnailDataStatus(), SNAttachmentDataStatusUploaded);
  EXPECT_EQ(activity - activityBefore, 2);
  auto stored = alerts->attachment(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, still);
  EXPECT_EQ(stored->thumbnail, thumbnail);
  // Uploads to the named URLs carry no token; the completion on the API does.
  for (const auto& request : fake->requests()) {
    if (request.path.rfind("uploads/", 0) == 0) {
      EXPECT_FALSE(request.queryValue("token")) << request.target;
    }
  }
  ASSERT_TRUE(waitFor([&] { return alerts->attachment(1)->completions == 1; }));
  EXPECT_TRUE(alerts->attachment(1)->completedWithBothParts);
  EXPECT_EQ(fake->requests("POST", "attachments/1/upload_complete").at(0).queryValue("token"),
            kToken);
}

TEST_F(SNAlertEventServiceTest, AttachmentKindFollowsTheType) {
  service->createAlertEvent();
  ASSERT_TRUE(waitForCalls(1));
  for (int type : {int{SNAttachmentTypeImage}, int{SNAttachmentTypeMovie}, 7}) {
    auto item = std::make_shared<SNSensorAttachment>();
    item->setType(type);
    item->setEventID(1);
    service->createAttachment(item);
  }
  ASSERT_TRUE(waitForCalls(4));
  std::vector<std::string> kinds;
  for (const auto& request : fake->requests("POST", "attachments.json"))
    kinds.push_back(request.json()["attachment"]["kind"].get<std::string>());
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"image", "movie", "movie"}));
}

// Whichever part fails, the item is reported as failed once, and the service is never told that
// its upload is complete.
TEST_F(SNAlertEventServiceTest, FailedUploadIsNotCompleted) {
  for (const char* part : {"data", "thumbnail"}) {
    SCOPED_TRACE(part);
    fake->clearScripts();
    recorder.calls.clear();
    Item item = createdAttachment("still", "thumb");
    std::string path = "uploads/" + std::to_string(item->attachmentID()) + "/" + part;
    fake->script("PUT", path, {{FakeResponse::withStatus(500), 0}});
    service->uploadDataForAttachment(item);
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"sending failed"});
    EXPECT_EQ(fake->requests("PUT", path).size(), 3u) << "three attempts";
    bool dataFailed = std::string(part) == "data";
    EXPECT_EQ(item->dataStatus(),
              dataFailed ? SNAttachmentDataStatusFailed : SNAttachmentDataStatusUploaded);
    EXPECT_EQ(item->thumbnailDataStatus(),
              dataFailed ? SNAttachmentDataStatusUploaded : SNAttachmentDataStatusFailed);
    std::string line = std::string("Failed uploading ") + (dataFailed ? "regular" : "thumbnail") +
                       " data for attachment " + std::to_string(item->attachmentID()) +
                       " and aborting (error 4";
    EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_TRUE(log.contains("Failed uploading data for attachment " +
                             std::to_string(item->attachmentID())));
  }
  loop.runFor(100ms);
  EXPECT_EQ(alerts->attachment(1)->completions, 0);
  EXPECT_EQ(alerts->attachment(2)->completions, 0);
  EXPECT_EQ(recorder.calls.size(), 1u);
}

// Upload targets that are missing or not https fail the item without anything being sent there.
TEST_F(SNAlertEventServiceTest, RefusesUploadURLsThatAreNotHTTPS) {
  struct Case {
    std::string data, thumbnail;
    const char* line;
    size_t uploadsSent;  // the part with a good URL still goes out
  };
  const std::string host = KVServiceAPIHost();
  const Case cases[] = {
      {"http://" + host + "/uploads/1/data", apiURL("uploads/1/thumbnail"),
       "Refusing to upload regular data for attachment 1 to a URL that is not https", 1},
      {apiURL("uploads/1/data"), "file:///etc/passwd",
       "Refusing to upload thumbnail data for attachment 1 to a URL that is not https", 1},
      {"", apiURL("uploads/1/thumbnail"), "Attachment has no upload url (for regular data/-)", 0},
      {apiURL("uploads/1/data"), "", "Attachment has no upload url (for -/thumbnail data)", 0},
  };
  Item item = createdAttachment("still", "thumb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    recorder.calls.clear();
    fake->clearRequests();
    item->setRemoteURL(c.data);
    item->setRemoteThumbnailURL(c.thumbnail);
    service->uploadDataForAttachment(item);
    EXPECT_TRUE(recorder.calls.empty()) << "reported later, not from inside the call";
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"sending failed"});
    EXPECT_TRUE(log.contains(c.line));
    loop.runFor(100ms);
    EXPECT_EQ(fake->requestCount(), c.uploadsSent) << "nothing else, and no completion";
  }
  EXPECT_EQ(alerts->attachment(1)->completions, 0);
}

TEST_F(SNAlertEventServiceTest, UnusableAnswersAreFailures) {
  // An attachment answer without the thumbnail URL is retried, then the creation fails.
  fake->script("POST", "attachments.json",
               {{FakeResponse::json({{"id", 4}, {"put_url", apiURL("uploads/4/data")}}), 0}});
  service->createAlertEvent();
  ASSERT_TRUE(waitForCalls(1));
  auto item = std::make_shared<SNSensorAttachment>();
  item->setEventID(1);
  service->createAttachment(item);
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(recorder.calls.back(), "creation failed");
  EXPECT_EQ(fake->requests("POST", "attachments.json").size(), 5u);
  EXPECT_TRUE(log.contains("Attachment creation response not complete ("));
  EXPECT_TRUE(log.contains("Attachment creation failed with error 7"));

  // An event answer without an ID is relayed without one; a failing request as a failure.
  fake->script("POST", "alert/12.json",
               {{FakeResponse::json({{"name", "x"}}), 1}, {FakeResponse::withStatus(503), 0}});
  recorder.calls.clear();
  service->createAlertEvent();
  ASSERT_TRUE(waitForCalls(1));
  service->createAlertEvent();
  ASSERT_TRUE(waitForCalls(2));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"event {}", "event failed"}));
}

TEST_F(SNAlertEventServiceTest, KeepsItselfAliveWhileARequestRuns) {
  std::weak_ptr<SNAlertEventService> weak = service;
  service->createAlertEvent();
  service.reset();
  EXPECT_FALSE(weak.expired());
  ASSERT_TRUE(waitForCalls(1));
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"event {\"id\":1}"});
  EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST_F(SNImageOnDemandServiceTest, UploadsImageIToEntryIAndCompletes) {
  const std::vector<SNLiveImage> images = {
      {bytes(binary('a', 5000)), bytes(binary('b', 300))},
      {bytes(binary('c', 6000)), bytes(binary('d', 400))},
  };
  nlohmann::json info = {{"attachments",
                          {
                              {{"destination_url", apiURL("live/0")},
                               {"thumbnail_url", apiURL("live/0t")},
                               {"completion_action", "/live/0/complete"}},
                              {{"destination_url", apiURL("live/1")},
                               {"thumbnail_url", apiURL("live/1t")},
                               {"destination_action", "post"},
                               {"completion_action", "live/1/complete"}},
                              {{"destination_url", apiURL("live/2")},
                               {"thumbnail_url", apiURL("live/2t")},
                               {"completion_action", "live/2/complete"}},
                          }}};
  auto live = std::make_shared<SNImageOnDemandService>(kToken, 12);
  std::weak_ptr<SNImageOnDemandService> weak = live;
  live->sendImages(images, info);
  live.reset();
  ASSERT_TRUE(waitFor([&] {
    auto a = alerts->liveUpload("0"), b = alerts->liveUpload("1");
    return a && a->completed && b && b->completed;
  }));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string method = i == 0 ? "PUT" : "POST";
    auto image = alerts->liveUpload(std::to_string(i));
    auto thumbnail = alerts->liveUpload(std::to_string(i) + "t");
    ASSERT_TRUE(image && thumbnail);
    EXPECT_EQ(image->body, std::string(images[i].image->begin(), images[i].image->end()));
    EXPECT_EQ(thumbnail->body,
              std::string(images[i].thumbnailImage->begin(), images[i].thumbnailImage->end()));
    EXPECT_EQ(image->method, method);
    EXPECT_EQ(thumbnail->method, method);
  }
  EXPECT_FALSE(alerts->liveUpload("2")) << "no image for the third entry";
  for (const auto& request : fake->requests()) {
    bool completion = request.path.find("/complete") != std::string::npos;
    EXPECT_EQ(request.queryValue("token").has_value(), completion) << request.target;
  }
  EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST_F(SNImageOnDemandServiceTest, AFailedOrRefusedEntryEndsAloneAndNoTokenSendsNothing) {
  const std::vector<SNLiveImage> images = {
      {bytes("i0"), bytes("t0")}, {bytes("i1"), bytes("t1")}, {bytes("i2"), bytes("t2")}};
  auto entry = [&](const std::string& name, const std::string& scheme) {
    return nlohmann::json{{"destination_url", scheme + KVServiceAPIHost() + "/live/" + name},
                          {"thumbnail_url", scheme + KVServiceAPIHost() + "/live/" + name + "t"},
                          {"completion_action", "live/" + name + "/complete"}};
  };
  nlohmann::json info = {
      {"attachments", {entry("0", "https://"), entry("1", "http://"), entry("2", "https://")}}};
  fake->script("*", "live/0", {{FakeResponse::withStatus(500), 0}});

  // Without a token nothing goes out at all.
  std::make_shared<SNImageOnDemandService>(std::nullopt, 12)->sendImages(images, info);
  loop.runFor(100ms);
  EXPECT_EQ(fake->requestCount(), 0u);

  std::make_shared<SNImageOnDemandService>(kToken, 12)->sendImages(images, info);
  ASSERT_TRUE(waitFor([&] {
    auto done = alerts->liveUpload("2");
    return done && done->completed && fake->requests("PUT", "live/0").size() == 5;
  }));
  loop.runFor(100ms);  // room for a thumbnail or completion that must not come
  EXPECT_TRUE(log.contains("Refusing live image 1: its upload URLs must be https"));
  EXPECT_EQ(fake->requests("PUT", "live/0").size(), 5u);
  EXPECT_EQ(fake->requests("PUT", "live/0t").size(), 0u);
  EXPECT_EQ(fake->requests("POST", "live/0/complete").size(), 0u);
  EXPECT_EQ(fake->requests("PUT", "live/1").size(), 0u);
}

}  // namespace
