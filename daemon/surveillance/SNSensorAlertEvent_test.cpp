// The alert event against a stand-in for its service, on a virtual clock: the test plays the
// service's answers itself, so every step of the queue and of the event's lifetime is visible.
#include "daemon/surveillance/SNSensorAlertEvent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/testing/DaemonFixture.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/bus/BusConnection.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using tollan::seconds;
using Item = std::shared_ptr<SNSensorAttachment>;

// Records what the event asks of its service; the test answers through the event's delegate
// operations.
class FakeAlertEventService : public SNAlertEventService {
 public:
  using SNAlertEventService::SNAlertEventService;

  void createAlertEvent() override { eventRequests.push_back(sensorID()); }
  void createAttachment(Item attachment) override { created.push_back(attachment); }
  void uploadDataForAttachment(Item attachment) override { uploaded.push_back(attachment); }

  std::vector<int> eventRequests;  // the sensor ID of each request
  std::vector<Item> created;
  std::vector<Item> uploaded;
};

struct Recorder : SNSensorAlertEventDelegate {
  void sensorAlertEventDidFinish(SNSensorAlertEvent* event) override { finished.push_back(event); }
  std::vector<SNSensorAlertEvent*> finished;
};

SNAttachmentData bytes(const std::string& text) {
  return std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end());
}

class SNSensorAlertEventTest : public tollan::test::DaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonFixture::SetUp());
    delegate = std::make_shared<Recorder>();
  }

  void TearDown() override {
    dispose();
    KVLogSetLevel("*", KVLogLevelOff);
    DaemonFixture::TearDown();
  }

  // Ends the current event the way the service would end its outstanding work, so that nothing
  // outlives the test.
  void dispose() {
    if (!event)
      return;
    event->eventServiceDidFailCreatingAlertEvent(service);
    for (size_t i = 0; i < service->created.size(); ++i)
      event->eventServiceDidFailCreatingAttachment(service, service->created[i]);
    event->stop();
    event.reset();
    loop.runPending();
  }

  void makeEvent(int sensorID = 5) {
    dispose();
    event = SNSensorAlertEvent::create(
        sensorID, "T0K",
        [this](std::optional<std::string> token, int id, SNAlertEventServiceDelegate* d) {
          auto made = std::make_shared<FakeAlertEventService>(std::move(token), id, d);
          service = made.get();
          return made;
        },
        [this] { ++motionScripts; });
    event->setDelegate(delegate);
  }

  void addStill(bool face = false) { event->addImage(bytes("jpeg"), bytes("thumb"), face); }

  // The service's answers.
  void eventCreated(nlohmann::json reply) {
    event->eventServiceDidFinishCreatingAlertEvent(service, reply);
  }
  void attachmentCreated(const Item& item) {
    event->eventServiceDidFinishCreatingAttachment(service, item);
  }
  void dataSent(const Item& item) {
    event->eventServiceDidFinishSendingDataForAttachment(service, item);
  }

  // The controller lets go of the event; answers whether anything else still holds it once the
  // current call chain has returned.
  bool releaseAndCheckAlive() {
    std::weak_ptr<SNSensorAlertEvent> weak = event;
    event.reset();
    loop.runPending();
    return !weak.expired();
  }

  std::shared_ptr<Recorder> delegate;
  std::shared_ptr<SNSensorAlertEvent> event;
  FakeAlertEventService* service = nullptr;
  int motionScripts = 0;
};

// The gap a still needs after the previous one, at the edges of each row of the pacing table.
TEST_F(SNSensorAlertEventTest, PacesStillsByCountAndFace) {
  struct Case {
    int stillsBefore;
    bool face;
    double gap;
    bool admitted;
  };
  const Case cases[] = {
      {0, false, 0.0, true},  {0, true, 0.0, true},   {1, false, 1.4, false}, {1, false, 1.5, true},
      {1, true, 0.74, false}, {1, true, 0.75, true},  {2, false, 2.9, false}, {2, false, 3.0, true},
      {2, true, 1.5, true},   {3, false, 4.4, false}, {3, false, 4.5, true},  {3, true, 1.9, false},
      {3, true, 2.0, true},   {4, false, 5.9, false}, {4, false, 6.0, true},  {4, true, 2.9, false},
      {4, true, 3.0, true},   {9, false, 5.9, false}, {9, false, 6.0, true},  {9, true, 2.9, false},
      {9, true, 3.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.stillsBefore << " stills, face " << c.face << ", gap " << c.gap);
    makeEvent();
    for (int i = 0; i < c.stillsBefore; ++i) {
      loop.advance(seconds(10));
      addStill();
    }
    loop.advance(seconds(c.gap));
    EXPECT_EQ(event->canAddImageWithFace(c.face), c.admitted);
    int scriptsBefore = motionScripts;
    addStill(c.face);
    EXPECT_EQ(motionScripts > scriptsBefore, c.admitted) << "added as admitted";
  }
}

TEST_F(SNSensorAlertEventTest, FaceOnlyModeRefusesStillsWithoutAFaceAfterPacing) {
  store->setValue(true, SNUserDefaultsMotionDetectionFacesOnlyKey);
  makeEvent();
  EXPECT_FALSE(event->canAddImageWithFace(false));
  EXPECT_EQ(log.count("No face detected (required)"), 1u);
  EXPECT_TRUE(event->canAddImageWithFace(true));
  addStill(true);
  loop.advance(seconds(0.5));
  // Too early for any still: refused by the pacing, without the face message.
  EXPECT_FALSE(event->canAddImageWithFace(false));
  EXPECT_EQ(log.count("No face detected (required)"), 1u);
  loop.advance(seconds(0.25));
  EXPECT_TRUE(event->canAddImageWithFace(true));
  EXPECT_FALSE(event->canAddImageWithFace(false));
  EXPECT_EQ(log.count("No face detected (required)"), 1u);
  loop.advance(seconds(0.75));  // past the gap for a still without a face
  EXPECT_FALSE(event->canAddImageWithFace(false));
  EXPECT_EQ(log.count("No face detected (required)"), 2u);
}

TEST_F(SNSensorAlertEventTest, AcceptsMoviesUpToTheQuota) {
  for (int quota : {0, 2}) {
    SCOPED_TRACE(quota);
    store->setValue(quota, SNUserDefaultsNMoviesPerEventKey);
    makeEvent();
    for (int i = 0; i < quota; ++i) {
      EXPECT_TRUE(event->canAddMovie());
      event->addMovie(bytes("movie"), bytes("thumb"));
    }
    EXPECT_FALSE(event->canAddMovie());
    event->addMovie(bytes("movie"), bytes("thumb"));
    addStill();
    eventCreated({{"id", 7}});
    // Only the accepted items come through the queue, the still first.
    int sent = 0;
    while (sent < static_cast<int>(service->created.size())) {
      Item item = service->created[sent++];
      attachmentCreated(item);
      dataSent(item);
    }
    EXPECT_EQ(sent, quota + 1);
  }
}

// Stills and movies share one numbering and leave the queue one at a time, oldest first, and
// only once the event has its ID; the motion script runs for the event and for every item.
TEST_F(SNSensorAlertEventTest, SendsItemsOneAtATimeInOrder) {
  store->setValue(2, SNUserDefaultsNMoviesPerEventKey);
  makeEvent(5);
  event->setSensorID(9);
  event->addMovie(bytes("movie1"), bytes("mthumb"));
  EXPECT_TRUE(service->eventRequests.empty()) << "a movie asks for no event";
  addStill();
  loop.advance(seconds(1.5));
  addStill();
  event->addMovie(bytes("movie2"), bytes("mthumb"));
  EXPECT_EQ(service->eventRequests, std::vector<int>{9});
  EXPECT_EQ(motionScripts, 5);
  EXPECT_TRUE(service->created.empty());
  EXPECT_TRUE(log.contains("No event ID set yet, postponing dequeuing of items"));

  eventCreated({{"id", 42}});
  ASSERT_EQ(service->created.size(), 1u);
  // Each answer moves the current item one step; the next leaves only when it is through, also
  // when it failed.
  std::vector<int> uids, types;
  for (int step = 0; step < 4; ++step) {
    ASSERT_EQ(service->created.size(), static_cast<size_t>(step + 1));
    Item item = service->created.back();
    uids.push_back(item->uid());
    types.push_back(item->type());
    EXPECT_EQ(item->eventID(), 42);
    switch (step) {
      case 0:
        attachmentCreated(item);
        ASSERT_EQ(service->uploaded.size(), 1u);
        EXPECT_EQ(service->created.size(), 1u);
        dataSent(item);
        break;
      case 1:
        event->eventServiceDidFailCreatingAttachment(service, item);
        break;
      case 2:
        attachmentCreated(item);
        event->eventServiceDidFailSendingDataForAttachment(service, item);
        break;
      case 3:
        attachmentCreated(item);
        dataSent(item);
        break;
    }
  }
  EXPECT_EQ(uids, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(types, (std::vector<int>{SNAttachmentTypeMovie, SNAttachmentTypeImage,
                                     SNAttachmentTypeImage, SNAttachmentTypeMovie}));
  EXPECT_EQ(service->created.size(), 4u);
  EXPECT_TRUE(log.contains("Failed to create attachment <SNSensorAttachment"));
  EXPECT_TRUE(log.contains("Failed to send data for attachment <SNSensorAttachment"));
  EXPECT_TRUE(delegate->finished.empty());
}

TEST_F(SNSensorAlertEventTest, TimesOutAtTheFirstTickPastTheLastStill) {
  makeEvent();
  loop.advance(seconds(1));
  addStill();
  loop.advance(seconds(599));  // t = 600: 599 s since the still
  EXPECT_TRUE(event->isOngoing());
  loop.advance(seconds(1.9));
  EXPECT_TRUE(event->isOngoing());
  loop.advance(seconds(0.1));  // the tick at t = 602
  EXPECT_FALSE(event->isOngoing());
  EXPECT_EQ(delegate->finished, std::vector<SNSensorAlertEvent*>{event.get()});
  EXPECT_TRUE(log.contains("Stopped due to timeout (last event date was 20"));
  loop.advance(seconds(10));
  EXPECT_EQ(delegate->finished.size(), 1u);

  // Without a still the creation counts, and the setting is read at each tick.
  makeEvent();
  loop.advance(seconds(4));
  store->setValue(10, SNUserDefaultsNSecondsBeforeEventTimeoutKey);
  loop.advance(seconds(6));  // t = 10: not past it
  EXPECT_TRUE(event->isOngoing());
  loop.advance(seconds(2));
  EXPECT_FALSE(event->isOngoing());
  EXPECT_TRUE(log.contains("Stopped due to timeout (last event date was (null))"));
}

// However the server event fails, the event ends, the controller hears it at once, and nothing
// waits for an ID that cannot come.
TEST_F(SNSensorAlertEventTest, FailedCreationEndsTheEventAtOnce) {
  struct Case {
    const char* name;
    bool fails;
    nlohmann::json reply;
    const char* line;
  };
  const Case cases[] = {
      {"failure", true, nullptr, "Couldn't create event on server"},
      {"no id", false, nlohmann::json::object(), "Got no event ID from server!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delegate->finished.clear();
    makeEvent();
    addStill();
    event->addMovie(bytes("movie"), bytes("thumb"));
    if (c.fails)
      event->eventServiceDidFailCreatingAlertEvent(service);
    else
      eventCreated(c.reply);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_FALSE(event->isOngoing());
    EXPECT_EQ(delegate->finished, std::vector<SNSensorAlertEvent*>{event.get()});
    EXPECT_FALSE(event->canAddImageWithFace(true));
    EXPECT_TRUE(service->created.empty());
    EXPECT_FALSE(releaseAndCheckAlive());
  }
}

// The server may send the new event's ID as a number or as a string of digits; whatever else it
// sends is no ID, and the event ends as for a reply without one.
TEST_F(SNSensorAlertEventTest, TheEventIDIsAnIntegerOrAStringOfDigits) {
  struct Case {
    nlohmann::json id;
    int32_t expected;  // 0: no ID
  };
  const Case cases[] = {
      {42, 42},
      {"42", 42},
      {"0042", 42},
      {"2147483647", 2147483647},
      {2147483647u, 2147483647},
      {0, 0},
      {-7, 0},
      {"0", 0},
      {"", 0},
      {"-7", 0},
      {"+7", 0},
      {" 7", 0},
      {"7 ", 0},
      {"4x2", 0},
      {"2147483648", 0},
      {"99999999999999999999", 0},
      {int64_t(4294967338), 0},
      {4.0, 0},
      {true, 0},
      {nullptr, 0},
      {nlohmann::json::array({7}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump());
    log.clear();
    delegate->finished.clear();
    makeEvent();
    addStill();
    eventCreated({{"id", c.id}});
    if (c.expected != 0) {
      ASSERT_EQ(service->created.size(), 1u);
      EXPECT_EQ(service->created[0]->eventID(), c.expected);
      EXPECT_TRUE(event->isOngoing());
      EXPECT_FALSE(log.contains("Got no event ID from server!"));
    } else {
      EXPECT_TRUE(service->created.empty());
      EXPECT_FALSE(event->isOngoing());
      EXPECT_TRUE(log.contains("Got no event ID from server!"));
    }
    dispose();
  }
}

TEST_F(SNSensorAlertEventTest, StoppedEventStaysUntilItsWorkIsThroughAndEndsOnce) {
  makeEvent();
  addStill();
  loop.advance(seconds(1.5));
  addStill();
  event->stop();
  EXPECT_EQ(delegate->finished.size(), 1u) << "told at once, not at the timeout";
  event->stop();
  EXPECT_EQ(delegate->finished.size(), 1u);
  EXPECT_FALSE(event->canAddImageWithFace(true));
  EXPECT_FALSE(event->canAddMovie());

  FakeAlertEventService* stillService = service;
  std::weak_ptr<SNSensorAlertEvent> weak = event;
  EXPECT_TRUE(releaseAndCheckAlive()) << "the creation is outstanding";
  auto held = weak.lock();
  held->eventServiceDidFinishCreatingAlertEvent(stillService, {{"id", 3}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(stillService->created.size(), static_cast<size_t>(i + 1));
    Item item = stillService->created.back();
    held->eventServiceDidFinishCreatingAttachment(stillService, item);
    held->eventServiceDidFinishSendingDataForAttachment(stillService, item);
    loop.runPending();
    EXPECT_FALSE(weak.expired());  // the test's own reference
  }
  held.reset();
  loop.runPending();
  EXPECT_TRUE(weak.expired()) << "queue empty, creation answered: the event let go of itself";
  loop.advance(seconds(700));
  EXPECT_EQ(delegate->finished.size(), 1u);
}

TEST_F(SNSensorAlertEventTest, EndedEventWithOnlyMoviesLetsGo) {
  store->setValue(true, SNUserDefaultsMotionDetectionFacesOnlyKey);
  makeEvent();
  EXPECT_FALSE(event->canAddImageWithFace(false));
  event->addMovie(bytes("a large movie"), bytes("thumb"));
  event->stop();
  EXPECT_TRUE(service->eventRequests.empty());
  EXPECT_FALSE(releaseAndCheckAlive());
}

TEST_F(SNSensorAlertEventTest, OngoingEventIsHeldByItsTimeoutCheck) {
  makeEvent();
  addStill();
  eventCreated({{"id", 3}});
  Item item = service->created.at(0);
  attachmentCreated(item);
  dataSent(item);
  std::weak_ptr<SNSensorAlertEvent> weak = event;
  Recorder* recorder = delegate.get();
  EXPECT_TRUE(releaseAndCheckAlive());
  loop.advance(seconds(602));
  EXPECT_EQ(recorder->finished.size(), 1u);
  loop.runPending();
  EXPECT_TRUE(weak.expired());
}

TEST(SNSensorAttachmentTest, FreshRecordIsAPendingMovieWithoutData) {
  SNSensorAttachment record;
  EXPECT_EQ(record.dataStatus(), SNAttachmentDataStatusPending);
  EXPECT_EQ(record.thumbnailDataStatus(), SNAttachmentDataStatusPending);
  EXPECT_EQ(record.type(), SNAttachmentTypeMovie);
  EXPECT_STREQ(record.typeName(), "movie");
  EXPECT_EQ(record.data(), nullptr);
  EXPECT_EQ(record.thumbnailData(), nullptr);
  EXPECT_TRUE(record.remoteURL().empty());
  EXPECT_EQ(record.uid(), 0);
}

}  // namespace
