/*
 * Runs the real connector against fake push and identification services on a virtual clock, so
 * waits of minutes pass at once and can be checked exactly. The tests play the push channel and
 * the reachability monitor themselves by calling the connector's delegate methods, then run the
 * loop so that posted work finishes. FakeWorld holds what the fakes are to answer and records what
 * the connector asked of them. Statuses collects each status change, and the bare numbers in the
 * expected lists are SNServiceConnectorStatus values.
 */
#include "daemon/core/SNServiceConnector.h"

#include "daemon/core/SNPowerNotifications.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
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

struct FakeWorld;

// Replaces the network exchange with one answer taken from FakeWorld, posted to the main loop.
class FakeIdentification : public SNSensorIdentificationService {
 public:
  FakeIdentification(FakeWorld* world,
                     std::optional<std::string> token,
                     SNSensorIdentificationServiceDelegate* d)
      : SNSensorIdentificationService(std::move(token), d), world_(world) {}
  void identifySensor() override;

 private:
  FakeWorld* world_;
};

// Never reports anything by itself: a test must call the connector's pushService methods to make
// the channel start, fail or break.
class FakePush : public KVPushService {
 public:
  FakePush(FakeWorld* world, const std::string& id, const std::string& c, KVPushServiceDelegate* d)
      : KVPushService(id, c, d), world_(world), clientID(id) {}
  ~FakePush() override;
  void start() override;
  // Left empty and uncounted, so that immediateStops shows only the forced-sleep path.
  void stop() override {}
  void stopImmediately() override;

  FakeWorld* world_;
  std::string clientID;
};

struct FakeWorld : SNServiceConnector::Environment {
  int identifyError = SNNetworkServiceErrorNone;
  int identifiedSensorID = 17;
  int identifications = 0;
  std::vector<std::string> pushClientIDs;
  // Not owned. It points to the push service started last and becomes null when that one is
  // destroyed.
  FakePush* push = nullptr;
  int immediateStops = 0;
  std::vector<double> pushStartTimes;
  tollan::VirtualClock* clock = nullptr;

  std::unique_ptr<KVServiceReachabilityMonitor> makeReachabilityMonitor(
      const std::string& host,
      KVServiceReachabilityMonitorDelegate* d) override {
    // A real monitor over a watch that never calls back, so reachability changes come only from
    // the tests.
    struct Quiet : KVServiceReachabilityMonitor::Environment {
      std::shared_ptr<void> watchReachability(const std::string&,
                                              std::function<void(bool)>) override {
        return std::make_shared<int>(0);
      }
    };
    return std::make_unique<KVServiceReachabilityMonitor>(host, d, std::make_shared<Quiet>());
  }
  std::shared_ptr<SNSensorIdentificationService> makeIdentificationService(
      std::optional<std::string> token,
      SNSensorIdentificationServiceDelegate* d) override {
    return std::make_shared<FakeIdentification>(this, std::move(token), d);
  }
  std::unique_ptr<KVPushService> makePushService(const std::string& id,
                                                 const std::string& c,
                                                 KVPushServiceDelegate* d) override {
    // The client ID is noted when the service is made, the time only when it is started.
    pushClientIDs.push_back(id);
    return std::make_unique<FakePush>(this, id, c, d);
  }
};

void FakeIdentification::identifySensor() {
  ++world_->identifications;
  // Keeps the fake alive until its answer has run, even if the connector has let go of it by then.
  auto self = std::static_pointer_cast<FakeIdentification>(shared_from_this());
  // Answering from the loop lets the connector return from identifySensor() first, and lets a test
  // look at the status while the answer is still outstanding.
  tollan::RunLoop::main().post([self, world = world_] {
    // The ID must be stored before the report, because the connector reads it from the settings
    // while handling the report. An error leaves the stored ID untouched.
    if (world->identifyError == SNNetworkServiceErrorNone)
      SNSensorDefaults::systemDefaults().setValue(world->identifiedSensorID,
                                                  SNUserDefaultsServerSensorIDKey);
    if (auto* d = self->delegate())
      d->identificationServiceDidIdentifySensorWithError(self.get(), world->identifyError);
  });
}

FakePush::~FakePush() {
  // The connector releases an old push service late, often after its successor has started; the
  // comparison keeps the old one from clearing the successor's pointer.
  if (world_->push == this)
    world_->push = nullptr;
}
void FakePush::start() {
  world_->push = this;
  world_->pushStartTimes.push_back(tollan::toSeconds(world_->clock->now().time_since_epoch()));
}
void FakePush::stopImmediately() {
  ++world_->immediateStops;
}

struct Statuses : SNServiceConnectorDelegate {
  std::vector<int> seen;
  void serviceConnectorDidChangeStatus(SNServiceConnector*, int s) override { seen.push_back(s); }
};

class SNServiceConnectorTest : public tollan::test::DaemonFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonFixture::SetUp());
    world = std::make_shared<FakeWorld>();
    // FakePush::start() reads the clock through the world, so it is set before the connector can
    // start anything.
    world->clock = &clock;
    connector = std::make_shared<SNServiceConnector>(world);
    connector->setDelegate(&statuses);
    connector->start();
  }
  void TearDown() override {
    connector.reset();
    // Destroys what the connector handed to releaseSoon() while the world is still there, since
    // FakePush's destructor uses it.
    loop.runPending();
    DaemonFixture::TearDown();
  }
  void settle() {
    // One round can post work for the next, such as a settings change that starts an
    // identification whose answer then starts the push service.
    for (int i = 0; i < 5; ++i)
      loop.runPending();
  }
  void reachable() {
    connector->reachabilityMonitorReachabilityDidChange(nullptr, true);
    settle();
  }
  // The token alone brings an identification that stores ID 17, so reachable() then restarts
  // straight into the push step. The recorded statuses are cleared at the end, and a test sees
  // only what follows.
  void goOnline() {
    store->setValue("TOKEN", SNUserDefaultsTokenKey);
    settle();
    reachable();
    ASSERT_NE(world->push, nullptr);
    connector->pushServiceDidStart(world->push);
    settle();
    ASSERT_EQ(connector->status(), SNServiceConnectorStatusOnline);
    statuses.seen.clear();
  }
  double now() const { return tollan::toSeconds(clock.now().time_since_epoch()); }

  std::shared_ptr<FakeWorld> world;
  Statuses statuses;
  std::shared_ptr<SNServiceConnector> connector;
};

TEST_F(SNServiceConnectorTest, NoTokenWaitsThenATokenWithoutSensorRunsFiveSixSevenEight) {
  reachable();
  EXPECT_EQ(statuses.seen, std::vector<int>{SNServiceConnectorStatusSignedOut});
  // Longer than the largest retry delay of 120 s, so a pending attempt would have run.
  loop.advance(seconds(300));
  EXPECT_EQ(statuses.seen.size(), 1u);  // nothing scheduled while signed out

  store->setValue("TOKEN", SNUserDefaultsTokenKey);
  ASSERT_TRUE(loop.runUntil([&] { return world->push != nullptr; }, std::chrono::seconds(5)));
  EXPECT_EQ(world->pushClientIDs, std::vector<std::string>{"com.kelvane.tollan.sensor.17"});
  connector->pushServiceDidStart(world->push);
  settle();
  // Signed out, identifying, starting push, confirming, online: the one full path, with each
  // status reported once.
  EXPECT_EQ(statuses.seen, (std::vector<int>{1, 5, 6, 7, 8}));
  EXPECT_EQ(world->identifications, 2);  // identified, then confirmed while the channel is up
  EXPECT_EQ(log.count("TOKEN"), 0u);
}

TEST_F(SNServiceConnectorTest, PushStartFailuresBackOffAndReachabilityResetsTheDelay) {
  store->setValuesForKeys(
      {{SNUserDefaultsTokenKey, "TOKEN"}, {SNUserDefaultsServerSensorIDKey, 17}});
  settle();
  reachable();
  world->pushStartTimes.clear();
  double start = now();
  // Times since the start, not single waits: delays of 0.5, 1 and 2 s add up to 0.5, 1.5 and 3.5
  // s.
  std::vector<double> expected = {0.5, 1.5, 3.5};
  for (size_t i = 0; i < 3; ++i) {
    connector->pushServiceDidFailToStartWithError(world->push, 0);
    settle();
    EXPECT_EQ(connector->status(), SNServiceConnectorStatusPushFailed);
    // Advances only by what is left until the due time, so that each attempt starts exactly when
    // expected.
    loop.advance(seconds(expected[i]) - seconds(now() - start));
    ASSERT_EQ(world->pushStartTimes.size(), i + 1);
    EXPECT_NEAR(world->pushStartTimes[i] - start, expected[i], 1e-6);
  }
  EXPECT_FLOAT_EQ(connector->nextAttemptDelay(), 4.0f);
  reachable();
  EXPECT_FLOAT_EQ(connector->nextAttemptDelay(), 0.5f);
  // The delay doubles to 120 s and stays there.
  for (int i = 0; i < 10; ++i) {
    // From 0.5 s, seven failures bring the delay to 64 s and the eighth to the limit; the last two
    // show that it stays there. Each wait fits into the 120 s advanced.
    connector->pushServiceDidFailToStartWithError(world->push, 0);
    settle();
    loop.advance(seconds(120));
  }
  EXPECT_FLOAT_EQ(connector->nextAttemptDelay(), 120.0f);
}

TEST_F(SNServiceConnectorTest, OnlineProxyChangeAndInterruptionStartOver) {
  goOnline();
  connector->reachabilityMonitorProxiesDidChange(nullptr);
  settle();
  // The sensor ID is stored by now, so the restart needs no identification, and a proxy change
  // does not report unreachable.
  EXPECT_EQ(statuses.seen, std::vector<int>{SNServiceConnectorStatusStartingPush});
  connector->pushServiceDidStart(world->push);
  settle();
  statuses.seen.clear();

  // However briefly the channel was up, an interruption reconnects at once.
  connector->pushServiceWasInterrupted(world->push);
  // Checked without settling, as the new push service must already be started when the
  // interruption callback returns.
  EXPECT_EQ(statuses.seen, (std::vector<int>{4, 6}));
  EXPECT_NE(world->push, nullptr);
}

TEST_F(SNServiceConnectorTest, OnlyAnInterruptionResetsTheDelayNotBeingOnline) {
  store->setValuesForKeys(
      {{SNUserDefaultsTokenKey, "TOKEN"}, {SNUserDefaultsServerSensorIDKey, 17}});
  settle();
  reachable();
  // Waits of 0.5, 1 and 2 s pass here and leave a delay of 4 s, the value looked for again after
  // the time online.
  for (int i = 0; i < 3; ++i) {
    connector->pushServiceDidFailToStartWithError(world->push, 0);
    settle();
    loop.advance(seconds(connector->nextAttemptDelay()));
  }
  ASSERT_EQ(connector->status(), SNServiceConnectorStatusStartingPush);
  connector->pushServiceDidStart(world->push);
  settle();
  ASSERT_EQ(connector->status(), SNServiceConnectorStatusOnline);
  loop.advance(seconds(600));
  EXPECT_FLOAT_EQ(connector->nextAttemptDelay(), 4.0f) << "being online does not reset the delay";

  // Interrupted: a new attempt at once, then two refused logins wait 0.5 s and 1 s.
  statuses.seen.clear();
  world->pushStartTimes.clear();
  double interrupted = now();
  connector->pushServiceWasInterrupted(world->push);
  settle();
  EXPECT_EQ(statuses.seen, (std::vector<int>{4, 6}));
  for (double wait : {0.5, 1.0}) {
    size_t starts = world->pushStartTimes.size();
    double refused = now();
    connector->pushServiceDidFailToStartWithError(world->push,
                                                  KVPushServiceErrorAuthenticationRefused);
    settle();
    EXPECT_EQ(connector->status(), SNServiceConnectorStatusPushFailed);
    // Nothing may start one millisecond early and exactly one start must come on time, which fixes
    // the wait from both sides.
    loop.advance(seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(world->pushStartTimes.size(), starts) << wait;
    loop.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(world->pushStartTimes.size(), starts + 1) << wait;
    EXPECT_NEAR(world->pushStartTimes.back() - refused, wait, 1e-6);
  }
  // The first start belongs to the reconnect after the interruption and shares its virtual time.
  EXPECT_NEAR(world->pushStartTimes.front() - interrupted, 0.0, 1e-6);
}

TEST_F(SNServiceConnectorTest, SignedOutAndUnreachableScheduleNothing) {
  struct Case {
    const char* name;
    std::function<void()> event;
    int status;
  };
  std::vector<Case> cases = {
      {"unreachable",
       [this] { connector->reachabilityMonitorReachabilityDidChange(nullptr, false); },
       SNServiceConnectorStatusUnreachable},
      {"token removed", [this] { store->setValue(nullptr, SNUserDefaultsTokenKey); },
       SNServiceConnectorStatusSignedOut},
  };
  // Both cases use the same connector, so the second also shows that it recovers from being
  // unreachable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->setValuesForKeys(
        {{SNUserDefaultsTokenKey, "TOKEN"}, {SNUserDefaultsServerSensorIDKey, 17}});
    settle();
    reachable();
    connector->pushServiceDidFailToStartWithError(world->push, 0);
    settle();
    ASSERT_EQ(connector->status(), SNServiceConnectorStatusPushFailed);  // a retry is pending
    size_t starts = world->pushStartTimes.size();
    c.event();
    settle();
    EXPECT_EQ(connector->status(), c.status);
    // Far beyond the 0.5 s of the pending retry: had the event not cancelled it, a further push
    // start would be counted.
    loop.advance(seconds(600));
    EXPECT_EQ(connector->status(), c.status);
    EXPECT_EQ(world->pushStartTimes.size(), starts);
  }
}

TEST_F(SNServiceConnectorTest, FailedIdentificationsRetryWithStatusThree) {
  struct Case {
    const char* name;
    int error;
    // The last case reports success but stores 0, which the connector must refuse when it reads
    // the ID back.
    int storedID;
    const char* line;
  } cases[] = {
      {"service error", SNNetworkServiceErrorUnreachable, 17, "Sensor identification error 2!"},
      {"invalid data", SNNetworkServiceErrorInvalidData, 17, "Sensor identification error 3!"},
      {"no valid sensor ID stored", SNNetworkServiceErrorNone, 0, "Invalid sensor ID"},
  };
  store->setValue("TOKEN", SNUserDefaultsTokenKey);
  settle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an ID stored the connector would go straight to the push service and never identify.
    store->setValue(nullptr, SNUserDefaultsServerSensorIDKey);
    world->identifyError = c.error;
    world->identifiedSensorID = c.storedID;
    statuses.seen.clear();
    int before = world->identifications;
    reachable();
    EXPECT_EQ(statuses.seen, (std::vector<int>{5, 3}));
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(world->push, nullptr);
    loop.advance(seconds(0.5));
    settle();
    // One identification came from reachable() and one from the timer.
    EXPECT_EQ(world->identifications, before + 2) << "retried after 0.5 s";
    EXPECT_EQ(connector->status(), SNServiceConnectorStatusIdentificationFailed);
  }
}

TEST_F(SNServiceConnectorTest, PushStartReportsInSevenAndEightAreIgnored) {
  store->setValuesForKeys(
      {{SNUserDefaultsTokenKey, "TOKEN"}, {SNUserDefaultsServerSensorIDKey, 17}});
  settle();
  reachable();
  world->pushClientIDs.clear();
  // Not settled on purpose: the identification's answer stays queued, which holds the connector in
  // the confirming status.
  connector->pushServiceDidStart(world->push);
  ASSERT_EQ(connector->status(), SNServiceConnectorStatusConfirmingIdentification);
  connector->pushServiceDidStart(world->push);  // the identification has not answered yet
  EXPECT_EQ(connector->status(), SNServiceConnectorStatusConfirmingIdentification);
  EXPECT_EQ(world->identifications, 1);
  settle();
  ASSERT_EQ(connector->status(), SNServiceConnectorStatusOnline);
  statuses.seen.clear();
  connector->pushServiceDidStart(world->push);
  settle();
  EXPECT_TRUE(statuses.seen.empty());
  // The stored ID made a first identification unnecessary, so the single one counted is the
  // confirmation.
  EXPECT_EQ(world->identifications, 1);
  EXPECT_TRUE(world->pushClientIDs.empty());
}

TEST_F(SNServiceConnectorTest, AConfirmationFindingAnotherSensorLogsInAgainAsThatSensor) {
  store->setValuesForKeys(
      {{SNUserDefaultsTokenKey, "TOKEN"}, {SNUserDefaultsServerSensorIDKey, 17}});
  settle();
  // The channel is opened as sensor 17 from the settings; the confirmation then stores 23.
  world->identifiedSensorID = 23;
  reachable();
  statuses.seen.clear();
  // Storing the token and becoming reachable each made a push service, so the list is cut down to
  // the current one.
  world->pushClientIDs = {world->push->clientID};
  connector->pushServiceDidStart(world->push);
  settle();
  EXPECT_EQ(statuses.seen, (std::vector<int>{7, 6}));
  EXPECT_EQ(world->pushClientIDs, (std::vector<std::string>{"com.kelvane.tollan.sensor.17",
                                                            "com.kelvane.tollan.sensor.23"}));
  connector->pushServiceDidStart(world->push);
  settle();
  EXPECT_EQ(connector->status(), SNServiceConnectorStatusOnline);
}

TEST_F(SNServiceConnectorTest, ForcedSleepClosesTheChannelWithoutAStatusChange) {
  tollan::NotificationCenter::defaultCenter().post(
      SNPowerManagementSystemWillForceSleepNotification);
  // Without a push channel there is nothing to close.
  EXPECT_EQ(world->immediateStops, 0);
  goOnline();
  tollan::NotificationCenter::defaultCenter().post(
      SNPowerManagementSystemWillForceSleepNotification);
  settle();
  EXPECT_EQ(world->immediateStops, 1);
  EXPECT_TRUE(statuses.seen.empty());
  EXPECT_EQ(world->push, nullptr);
}

TEST_F(SNServiceConnectorTest, TokenRemovalSignsOutAndLateIdentificationIsIgnored) {
  goOnline();
  store->setValue(nullptr, SNUserDefaultsTokenKey);
  settle();
  EXPECT_EQ(statuses.seen, std::vector<int>{SNServiceConnectorStatusSignedOut});
  connector->reachabilityMonitorReachabilityDidChange(nullptr, false);
  settle();
  statuses.seen.clear();
  // A success report with a valid ID still stored: only the status, now unreachable, keeps it from
  // having an effect.
  connector->identificationServiceDidIdentifySensorWithError(nullptr, 0);
  EXPECT_TRUE(statuses.seen.empty());
}

}  // namespace
