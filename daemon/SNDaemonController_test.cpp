#include "daemon/SNDaemonController.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/SNDaemonServer.h"
#include "daemon/surveillance/SNAppleRemoteInterface.h"
#include "daemon/testing/DaemonFixture.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/system/SNSensorDiagnostics.h"
#include "platform/bus/BusConnection.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using nlohmann::json;
using tollan::seconds;

TEST(SNDaemonStatusForConnectorStatusTest, ConnectorStatusesMapToDaemonStatuses) {
  const int expected[] = {1, 6, 4, 5, 3, 1, 1, 0, 2};
  for (int connector = 0; connector <= 8; ++connector)
    EXPECT_EQ(SNDaemonStatusForConnectorStatus(connector), expected[connector]) << connector;
  EXPECT_EQ(SNDaemonStatusForConnectorStatus(9), SNSensorDaemonStatusUnknown);
  EXPECT_EQ(SNDaemonStatusForConnectorStatus(-1), SNSensorDaemonStatusUnknown);
}

// What the controller asked of the services and the surveillance, in order, as one list.
using Calls = std::vector<std::string>;

class FakeStatusService : public SNStatusService {
 public:
  FakeStatusService(Calls* calls,
                    std::optional<std::string> token,
                    int sensorID,
                    int alarmSystemID,
                    SNStatusServiceDelegate* delegate)
      : SNStatusService(std::move(token), sensorID, alarmSystemID, delegate), calls_(calls) {}
  void requestSensorStatus() override { calls_->push_back("request status"); }
  void requestAlarmSystemActivation(bool activate) override {
    calls_->push_back(activate ? "arm" : "disarm");
  }
  void confirmSensorActive(bool active) override {
    calls_->push_back(active ? "confirm on" : "confirm off");
  }
  void setNumberOfCameras(int n) override { calls_->push_back("cameras " + std::to_string(n)); }

 private:
  Calls* calls_;
};

class FakeSurveillance : public SNSurveillanceController {
 public:
  FakeSurveillance(Calls* calls,
                   int sensorID,
                   std::optional<std::string> token,
                   SNSurveillanceControllerDelegate* delegate,
                   SNSurveillanceControllerEnvironment environment)
      : SNSurveillanceController(sensorID, std::move(token), delegate, std::move(environment)),
        calls_(calls) {}
  void setSensorID(int id) override { calls_->push_back("sensor id " + std::to_string(id)); }
  void startSurveillanceImmediately() override {
    calls_->push_back("start");
    running = true;
  }
  void stopSurveillance() override {
    calls_->push_back("stop");
    running = false;
  }
  bool isInSurveillance() const override { return running; }
  int numberOfCameras() const override { return 2; }
  void generateLiveImageWithInfo(const json& info) override {
    calls_->push_back("live image " + info.dump());
  }
  bool running = false;

 private:
  Calls* calls_;
};

// The real connector, told nothing by the network: it observes the token as in the daemon, and
// a test sets the status it answers with.
class FakeConnector : public SNServiceConnector {
 public:
  struct Quiet : SNServiceConnector::Environment {
    std::unique_ptr<KVServiceReachabilityMonitor> makeReachabilityMonitor(
        const std::string& host,
        KVServiceReachabilityMonitorDelegate* d) override {
      struct NoWatch : KVServiceReachabilityMonitor::Environment {
        std::shared_ptr<void> watchReachability(const std::string&,
                                                std::function<void(bool)>) override {
          return std::make_shared<int>(0);
        }
      };
      return std::make_unique<KVServiceReachabilityMonitor>(host, d, std::make_shared<NoWatch>());
    }
  };
  FakeConnector() : SNServiceConnector(std::make_shared<Quiet>()) {}
  int status() const override { return forced ? *forced : SNServiceConnector::status(); }
  std::optional<int> forced;
};

class SNDaemonControllerFixture : public tollan::test::DaemonFixture,
                                  public SNDaemonController::Environment {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonFixture::SetUp());
    server = std::make_unique<SNDaemonServer>(&bus());
    SNAppleRemoteInterface::Options options;
    options.unlockSequencePath = folder + "/no-unlock-file";
    remote = std::make_unique<SNAppleRemoteInterface>(loop, std::move(options));
    broadcastObserver = bus().addObserver(
        SNSensorDaemonStatusDidChangeNotification,
        [this](const tollan::DistributedNotification& n) { broadcasts.push_back(n.userInfo); });
  }
  void TearDown() override {
    controller.reset();
    bus().removeObserver(broadcastObserver);
    loop.advance(seconds(60));
    loop.runPending();
    remote.reset();
    server.reset();
    DaemonFixture::TearDown();
  }

  // SNDaemonController::Environment
  std::unique_ptr<SNSurveillanceController> makeSurveillanceController(
      int sensorID,
      std::optional<std::string> token,
      SNSurveillanceControllerDelegate* delegate) override {
    SNSurveillanceControllerEnvironment environment;
    environment.server = server.get();
    environment.remote = remote.get();
    environment.bus = &bus();
    environment.preventSystemSleep = [](bool) {};
    environment.executeScript = [](bool) {};
    environment.defaultVideoDevice = [] { return std::optional<tollan::CaptureDeviceInfo>(); };
    auto made = std::make_unique<FakeSurveillance>(&calls, sensorID, std::move(token), delegate,
                                                   std::move(environment));
    surveillance = made.get();
    return made;
  }
  std::shared_ptr<SNStatusService> makeStatusService(std::optional<std::string> token,
                                                     int sensorID,
                                                     int alarmSystemID,
                                                     SNStatusServiceDelegate* delegate) override {
    calls.push_back("new status service " + std::to_string(sensorID) + " " +
                    std::to_string(alarmSystemID));
    auto made = std::make_shared<FakeStatusService>(&calls, std::move(token), sensorID,
                                                    alarmSystemID, delegate);
    statusServices.push_back(made);
    return made;
  }
  std::shared_ptr<SNServiceConnector> makeServiceConnector() override {
    auto made = std::make_shared<FakeConnector>();
    connector = made.get();
    return made;
  }
  void startDaemonServer() override {}
  std::string handOverPath() const override { return folder + "/handover"; }

  void start() {
    controller = std::make_unique<SNDaemonController>(
        std::shared_ptr<SNDaemonController::Environment>(this, [](auto*) {}));
    controller->start();
    settle();
    calls.clear();
  }
  void settle() {
    for (int i = 0; i < 5; ++i)
      loop.runPending();
  }
  // Broadcasts come back over the bus: waits for `count` of them, then a little longer so that
  // one too many would show.
  size_t broadcastsSoFar(size_t count) {
    loop.runUntil([&] { return broadcasts.size() >= count; }, seconds(5));
    loop.runFor(seconds(0.05));
    return broadcasts.size();
  }
  // The connector reports `status` (and answers it from now on).
  void connectorStatus(int status) {
    connector->forced = status;
    controller->serviceConnectorDidChangeStatus(connector, status);
    settle();
  }
  void goOnline() {
    connectorStatus(SNServiceConnectorStatusOnline);
    ASSERT_FALSE(statusServices.empty());
    calls.clear();
    broadcasts.clear();
  }
  SNStatusService* current() { return statusServices.back().get(); }
  void payload(const json& p) {
    controller->serviceConnectorDidReceiveNotificationWithPayload(connector, p);
    settle();
  }
  json stored(const char* key) { return store->valueForKey(key); }
  void writeHandOver(const std::string& text) {
    std::string path = handOverPath();
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  std::unique_ptr<SNDaemonServer> server;
  std::unique_ptr<SNAppleRemoteInterface> remote;
  tollan::BusConnection::ObserverId broadcastObserver = 0;
  std::vector<json> broadcasts;
  Calls calls;
  std::vector<std::shared_ptr<FakeStatusService>> statusServices;
  FakeSurveillance* surveillance = nullptr;
  FakeConnector* connector = nullptr;
  std::unique_ptr<SNDaemonController> controller;
};

using SNDaemonControllerTest = SNDaemonControllerFixture;

// ---- D: the sensor status -----------------------------------------------------------------

TEST_F(SNDaemonControllerTest, AStatusWhileNotOnlineStopsSurveillanceAndConfirmsNothing) {
  store->setValue("TOKEN", SNUserDefaultsTokenKey);
  start();
  connectorStatus(SNServiceConnectorStatusConfirmingIdentification);
  payload({{"action", "update"}});  // creates a status service while not online
  ASSERT_EQ(statusServices.size(), 1u);
  surveillance->running = true;
  broadcastsSoFar(0);
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    calls.clear();
    broadcasts.clear();
    controller->statusServiceDidReceiveStatus(current(), on);
    settle();
    EXPECT_EQ(calls, Calls{"stop"});
    EXPECT_EQ(broadcastsSoFar(1), 1u) << "the broadcast carries the new server status";
    EXPECT_TRUE(log.contains(std::string("Did receive status: ") + (on ? "ON" : "OFF") +
                             ", but no push service available -> ignoring"));
  }
  // Coming online afterwards asks once more; the service is kept.
  calls.clear();
  connectorStatus(SNServiceConnectorStatusOnline);
  EXPECT_EQ(calls, Calls{"request status"});
  EXPECT_EQ(statusServices.size(), 1u);
}

TEST_F(SNDaemonControllerTest, AnOnlineStatusConfirmsAMatchingStateAndChangesAnother) {
  struct Case {
    bool running;
    bool on;
    Calls calls;
  } cases[] = {
      {true, true, {"confirm on"}},
      {false, false, {"confirm off"}},
      {false, true, {"start"}},
      {true, false, {"stop"}},
  };
  start();
  goOnline();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.running) + " " + std::to_string(c.on));
    surveillance->running = c.running;
    calls.clear();
    controller->statusServiceDidReceiveStatus(current(), c.on);
    settle();
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(SNDaemonControllerTest, ReportsOfAReplacedStatusServiceAreIgnored) {
  store->setValue("TOKEN", SNUserDefaultsTokenKey);
  start();
  goOnline();
  SNStatusService* old = current();
  auto keepOld = statusServices.back();
  connectorStatus(SNServiceConnectorStatusUnreachable);
  connectorStatus(SNServiceConnectorStatusOnline);
  ASSERT_EQ(statusServices.size(), 2u);
  calls.clear();
  controller->statusServiceDidReceiveStatus(old, true);
  controller->statusServiceDidNoticeSensorDeletion(old);
  controller->statusServiceDidReceiveSensorName(old, "Old link's name");
  settle();
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(surveillance->running);
  EXPECT_EQ(stored(SNUserDefaultsTokenKey), "TOKEN");
  EXPECT_EQ(stored(SNUserDefaultsSensorNameKey), nullptr);
}

// ---- E, F, G: name, deletion, failure ------------------------------------------------------

struct NameWrites : SNSensorDefaultsObserver {
  explicit NameWrites(int* n) : n(n) {}
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override {
    *n += key == SNUserDefaultsSensorNameKey;
  }
  int* n;
};

TEST_F(SNDaemonControllerTest, TheSensorNameIsStoredChangedAndRemoved) {
  struct Case {
    std::optional<std::string> received;
    json storedAfter;
    bool logged;
  } cases[] = {
      {std::nullopt, nullptr, false},                           // nothing stored, nothing received
      {"Hall", "Hall", true},         {"Hall", "Hall", false},  // unchanged: no write
      {"Den", "Den", true},           {std::nullopt, nullptr, true},  // removed
  };
  start();
  goOnline();
  int writes = 0;
  NameWrites observer(&writes);
  tollan::ScopedObservation observation = store->addObserver(&observer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received.value_or("<nil>"));
    size_t lines = log.count("Received updated sensor name ");
    int before = writes;
    controller->statusServiceDidReceiveSensorName(current(), c.received);
    EXPECT_EQ(stored(SNUserDefaultsSensorNameKey), c.storedAfter);
    EXPECT_EQ(log.count("Received updated sensor name ") - lines, c.logged ? 1u : 0u);
    EXPECT_EQ(writes - before, c.logged ? 1 : 0);
  }
  EXPECT_TRUE(log.contains("Received updated sensor name \"Den\""));
}

TEST_F(SNDaemonControllerTest, ADeletedSensorSignsOutWithItsIDs) {
  store->setValuesForKeys({{SNUserDefaultsTokenKey, "TOKEN"},
                           {SNUserDefaultsUsernameKey, "ann@example.com"},
                           {SNUserDefaultsServerSensorIDKey, 17},
                           {SNUserDefaultsServerAlarmSystemIDKey, 4}});
  start();
  goOnline();
  connector->forced.reset();  // from here the real connector answers, as it sees the token go
  controller->statusServiceDidNoticeSensorDeletion(current());
  settle();
  for (const char* key : {SNUserDefaultsTokenKey, SNUserDefaultsUsernameKey})
    EXPECT_TRUE(stored(key).is_null()) << key;
  EXPECT_EQ(stored(SNUserDefaultsServerSensorIDKey), -1);
  EXPECT_EQ(stored(SNUserDefaultsServerAlarmSystemIDKey), -1);
  EXPECT_EQ(connector->status(), SNServiceConnectorStatusSignedOut);
  ASSERT_GE(broadcastsSoFar(1), 1u);
  EXPECT_EQ(broadcasts.back()[SNSensorDaemonStatusKey], SNSensorDaemonStatusSignedOut);
  EXPECT_EQ(controller->status(), SNSensorDaemonStatusSignedOut);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "sensor id -1"), calls.end());
}

TEST_F(SNDaemonControllerTest, AFailedFetchIsRetriedOnceAfterThirtySecondsOnTheSameService) {
  start();
  goOnline();
  SNStatusService* service = current();
  controller->statusServiceDidFailToReceiveStatusWithError(service, SNNetworkServiceErrorTimedOut);
  controller->statusServiceDidFailToReceiveStatusWithError(service, SNNetworkServiceErrorTimedOut);
  EXPECT_TRUE(log.contains("Failed to receive sensor status -- retrying in 30s"));
  loop.advance(seconds(29.9));
  EXPECT_TRUE(calls.empty());
  loop.advance(seconds(0.1));
  EXPECT_EQ(calls, Calls{"request status"}) << "one retry, however many failures";
  loop.advance(seconds(120));
  EXPECT_EQ(calls.size(), 1u);
}

// ---- H: the surveillance controller's reports ------------------------------------------------

TEST_F(SNDaemonControllerTest, SurveillanceReportsReachTheService) {
  struct Case {
    const char* what;
    std::function<void(SNDaemonController&, SNSurveillanceController*)> report;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"user start",
       [](auto& c, auto* s) {
         c.surveillanceControllerDidStartSurveillanceDueToSensorAction(s, true);
       },
       {"cameras 2", "arm"}},
      {"server start",
       [](auto& c, auto* s) {
         c.surveillanceControllerDidStartSurveillanceDueToSensorAction(s, false);
       },
       {"cameras 2", "confirm on"}},
      {"user stop, disarm",
       [](auto& c, auto* s) {
         c.surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(s, true,
                                                                                            true);
       },
       {"disarm"}},
      {"user stop only",
       [](auto& c, auto* s) {
         c.surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(s, true,
                                                                                            false);
       },
       {"confirm off"}},
      {"server stop",
       [](auto& c, auto* s) {
         c.surveillanceControllerDidStopSurveillanceDueToSensorActionWantsAlarmDeactivation(
             s, false, true);
       },
       {"confirm off"}},
      {"cancel",
       [](auto& c, auto* s) { c.surveillanceControllerDidCancelSurveillance(s); },
       {"stop", "disarm"}},
  };
  start();
  for (bool online : {false, true}) {
    if (online)
      goOnline();
    EXPECT_EQ(controller->surveillanceControllerIsAllowedToStartSurveillance(surveillance), online);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (online ? " online" : " offline"));
      calls.clear();
      c.report(*controller, surveillance);
      Calls expected = c.calls;
      if (!online)  // no status service: only the local stop of a cancel remains
        expected = c.calls.front() == "stop" ? Calls{"stop"} : Calls{};
      EXPECT_EQ(calls, expected);
    }
  }
}

// ---- C: push payloads -----------------------------------------------------------------------

TEST_F(SNDaemonControllerTest, OnlyObjectsWithAStringActionAct) {
  start();
  goOnline();
  const json ignored[] = {
      json::array({{{"action", "update"}}}),
      json::array({"update"}),
      {{"action", json::array({"update"})}},
      {{"action", 1}},
      {{"action", {{"update", true}}}},
      {{"action", nullptr}},
      {{"info", "update"}},
      {{"action", "reboot"}},
      nullptr,
      "update",
  };
  for (const json& p : ignored) {
    SCOPED_TRACE(p.dump());
    payload(p);
    EXPECT_TRUE(calls.empty());
  }
  payload({{"action", "update"}});
  EXPECT_EQ(calls, Calls{"request status"});
  calls.clear();
  payload({{"action", "create_image"}, {"info", {{"k", 1}}}});
  EXPECT_EQ(calls, Calls{R"(live image {"k":1})"});
}

// ---- A2: the hand-over file ----------------------------------------------------------------

TEST_F(SNDaemonControllerTest, HandOverFiles) {
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>%s</dict></plist>";
  auto dict = [&](const std::string& entries) {
    std::string text = plist;
    return text.replace(text.find("%s"), 2, entries);
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    json token, username;
    bool idsKept;
  };
  const std::vector<Case> cases = {
      {"only a new token", [&] { writeHandOver(dict("<key>token</key><string>NEW</string>")); },
       "NEW", "old@example.com", false},
      {"both, new account",
       [&] {
         writeHandOver(
             dict("<key>username</key><string>new@example.com</string>"
                  "<key>token</key><string>NEW</string>"));
       },
       "NEW", "new@example.com", false},
      {"the same token", [&] { writeHandOver(dict("<key>token</key><string>OLD</string>")); },
       "OLD", "old@example.com", true},
      {"unparsable", [&] { writeHandOver("<plist><dict><key>token"); }, "OLD", "old@example.com",
       true},
      {"a link",
       [&] {
         std::string target = folder + "/elsewhere";
         std::ofstream(target) << dict("<key>token</key><string>NEW</string>");
         chmod(target.c_str(), 0600);
         ASSERT_EQ(symlink(target.c_str(), handOverPath().c_str()), 0);
       },
       "OLD", "old@example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller.reset();
    store->setValuesForKeys({{SNUserDefaultsTokenKey, "OLD"},
                             {SNUserDefaultsUsernameKey, "old@example.com"},
                             {SNUserDefaultsServerSensorIDKey, 17},
                             {SNUserDefaultsServerAlarmSystemIDKey, 4}});
    c.write();
    start();
    EXPECT_EQ(stored(SNUserDefaultsTokenKey), c.token);
    EXPECT_EQ(stored(SNUserDefaultsUsernameKey), c.username);
    EXPECT_EQ(stored(SNUserDefaultsServerSensorIDKey), c.idsKept ? 17 : -1);
    EXPECT_EQ(stored(SNUserDefaultsServerAlarmSystemIDKey), c.idsKept ? 4 : -1);
    struct stat st;
    EXPECT_NE(lstat(handOverPath().c_str(), &st), 0) << "the hand-over file is gone";
    if (std::string(c.what) == "a link") {
      EXPECT_EQ(access((folder + "/elsewhere").c_str(), F_OK), 0) << "the link was not followed";
    }
  }
}

TEST_F(SNDaemonControllerTest, FirstBroadcastIsOfflineWithNoServerStatusAndResendsAnswerOnce) {
  start();
  ASSERT_EQ(broadcastsSoFar(1), 1u);
  EXPECT_EQ(broadcasts.front()[SNSensorDaemonStatusKey], SNSensorDaemonStatusOffline);
  EXPECT_EQ(broadcasts.front()[SNServerSensorStatusKey], INT_MIN);
  broadcasts.clear();
  bus().postNotification(SNSensorDaemonStatusSendRequestNotification);
  EXPECT_EQ(broadcastsSoFar(1), 1u);
}

}  // namespace
