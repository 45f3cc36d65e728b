// The daemon's services against the fake service, inside the sandbox: the API host resolves to
// 127.0.0.1, the fake's certificate verifies against the sandbox's CA, this machine's identity is
// the sandbox's eth0, and the settings are the real system store on the sandbox's bus. Outside the
// sandbox every case is skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/KVServiceReachabilityMonitor.h"
#include "daemon/core/SNSensorIdentificationService.h"
#include "daemon/core/SNStatusService.h"
#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/http/testing/SandboxRequestLayer.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"
#include "testing/sandbox/SandboxSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tollan::RunLoop;
using tollan::fake::FakeAccount;
using tollan::fake::FakeAnswer;
using tollan::fake::FakeResponse;
using tollan::fake::FakeService;

// The characters +, / and = need escaping in a URL query, so comparing the received token also
// tests the encoding. The start of the text has no such characters and can be searched for in the
// log whether or not the token was escaped.
constexpr const char* kToken = "T0ken-of-the+account/=";

std::string mac() {
  return tollan::sandbox::ethernetID();
}

// Entries in extra replace the defaults of the same name, which is how the cases below give an ID
// of null, text or an oversized number.
json sensor(int id, const std::string& ethernet, json extra = json::object()) {
  json s = {{"id", id}, {"ethernet_id", ethernet}, {"alarm_system_id", 4}};
  s.update(extra);
  return s;
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() still runs TearDown(), which therefore repeats the test before it touches
    // anything.
    if (!tollan::sandbox::isInside())
      GTEST_SKIP() << tollan::sandbox::kSkipReason;
    requests_.emplace(loop, pause_);
    service = std::make_unique<FakeService>(tollan::sandbox::serviceOptions());
    std::string error;
    ASSERT_TRUE(service->start(&error)) << error;
    SNSensorDefaults& defaults = SNSensorDefaults::systemDefaults();
    // The settings outlive a single test, so IDs stored by an earlier one are removed. The tests
    // then read -1 for both.
    defaults.setValuesForKeys({{SNUserDefaultsServerSensorIDKey, nullptr},
                               {SNUserDefaultsServerAlarmSystemIDKey, nullptr}});
  }
  void TearDown() override {
    if (!tollan::sandbox::isInside())
      return;
    // Gives late answers time to write their log lines before the log is searched for the token.
    loop.runFor(50ms);
    EXPECT_EQ(log.count("T0ken-of-the"), 0u) << "the token reached a log line";
    // The service goes before the request layer, the reverse of the order in which they were set
    // up.
    service.reset();
    requests_.reset();
  }
  void account(json alarmSystems) {
    service->addAccount(FakeAccount{"ann@example.com", "pw", kToken, std::move(alarmSystems)});
  }
  bool runUntil(const std::function<bool()>& done) { return loop.runUntil(done, 30s); }

  // One loop for the whole program: requests that nobody waits for (the version report, the
  // camera count) still end on it after their test.
  static RunLoop& sharedLoop() {
    // Never deleted, so it is still there for whatever ends last.
    static RunLoop* loop = new RunLoop;
    return *loop;
  }
  tollan::SystemLogCapture log;
  RunLoop& loop = sharedLoop();
  std::unique_ptr<FakeService> service;

 private:
  // Declared before the request layer that is given it, and so destroyed after it.
  FakeRetryPause pause_;
  std::optional<SandboxRequestLayer> requests_;
};

// ---- identification -------------------------------------------------------------------------

struct IdentificationResult : SNSensorIdentificationServiceDelegate {
  // A list instead of one value, so that a second report would make the comparison fail.
  std::vector<int> errors;
  void identificationServiceDidIdentifySensorWithError(SNSensorIdentificationService*,
                                                       int error) override {
    errors.push_back(error);
  }
};

class SNSensorIdentificationServiceTest : public ServiceFixture {
 protected:
  // Returns every error reported by one complete identification. The result lives on this stack
  // frame and the service has only a plain pointer to it, so the method must not return before the
  // service is gone.
  std::vector<int> identify(std::optional<std::string> token = kToken) {
    IdentificationResult result;
    auto identification = std::make_shared<SNSensorIdentificationService>(token, &result);
    identification->identifySensor();
    std::weak_ptr<SNSensorIdentificationService> weak = identification;
    // Only the service's own outstanding work keeps it alive from here on, so the expiry of the
    // weak pointer marks its end.
    identification.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
    // Leaves room for an unwanted further report to reach the log or the fake service.
    loop.runFor(100ms);
    return result.errors;
  }
  json stored(const char* key) { return SNSensorDefaults::systemDefaults().valueForKey(key); }
};

TEST_F(SNSensorIdentificationServiceTest, AMatchingSensorStoresBothIDsAndSendsTheVersion) {
  // Two entries carry this computer's address, sensor 9 in system 3 and sensor 18 in system 4,
  // with a foreign sensor between them.
  account(json::array({{{"id", 3}, {"switch_status", false}, {"sensors", {sensor(9, mac())}}},
                       {{"id", 4},
                        {"switch_status", true},
                        {"sensors", {sensor(17, "aabbccddeeff"), sensor(18, mac())}}}}));
  EXPECT_EQ(identify(), std::vector<int>{SNNetworkServiceErrorNone});
  // The later match in list order wins.
  EXPECT_EQ(stored(SNUserDefaultsServerSensorIDKey), 18);
  EXPECT_EQ(stored(SNUserDefaultsServerAlarmSystemIDKey), 4);
  // The logout, the list and the version report. The identification does not wait for the last, so
  // it may still be on its way when identify() returns.
  ASSERT_TRUE(service->waitForRequests(3, 5s));
  auto logout = service->requests("GET", "logout");
  auto list = service->requests("GET", "alarm_systems.json");
  ASSERT_EQ(logout.size(), 1u);
  ASSERT_EQ(list.size(), 1u);
  // The web session has to be ended before the list is asked for.
  EXPECT_LT(logout[0].received, list[0].received);
  EXPECT_EQ(list[0].queryValue("token").value_or(""), kToken);
  auto version = service->requests("PUT", "sensors/18.json");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].json(), json({{"sensor", {{"software_version", "2.1.1"}}}}));
}

TEST_F(SNSensorIdentificationServiceTest, FailuresGiveTheirCodeOnceAndStoreNothing) {
  struct Case {
    const char* what;
    json alarmSystems;
    std::vector<FakeAnswer> script;
    bool stopService;
    int error;
  };
  // The same address in capitals: the lookup compares letter case, so this must not count as a
  // match.
  std::string upper = mac();
  for (auto& c : upper)
    c = static_cast<char>(toupper(c));
  // The large IDs are chosen for what a cut to 32 bits would make of them: 4294967313 is 2^32 + 17
  // and -4294967279 is 17 - 2^32, so both would become a believable 17, and alarm system
  // 4294967300 would become 4. An entry that is no usable match gives invalid data, while an
  // answer that is not a list at all gives the general failure.
  const Case cases[] = {
      {"no match",
       json::array({{{"id", 4}, {"sensors", {sensor(5, "aabbccddeeff")}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"empty list", json::array(), {}, false, SNNetworkServiceErrorInvalidData},
      {"letter case differs",
       json::array({{{"id", 4}, {"sensors", {sensor(5, upper)}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"alarm system 0",
       json::array({{{"id", 4}, {"sensors", {sensor(17, mac(), {{"alarm_system_id", 0}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"null id",
       json::array({{{"id", 4}, {"sensors", {sensor(5, mac(), {{"id", nullptr}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      // IDs that an int does not hold exactly are refused, never narrowed into another ID.
      {"id beyond int",
       json::array({{{"id", 4}, {"sensors", {sensor(1, mac(), {{"id", 4294967313}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"negative id beyond int",
       json::array({{{"id", 4}, {"sensors", {sensor(1, mac(), {{"id", -4294967279}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"huge float id",
       json::array({{{"id", 4}, {"sensors", {sensor(1, mac(), {{"id", 1e20}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"fractional id",
       json::array({{{"id", 4}, {"sensors", {sensor(1, mac(), {{"id", 17.5}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"id as text",
       json::array({{{"id", 4}, {"sensors", {sensor(1, mac(), {{"id", "17"}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"alarm system beyond int",
       json::array(
           {{{"id", 4}, {"sensors", {sensor(17, mac(), {{"alarm_system_id", 4294967300}})}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"negative id",
       json::array({{{"id", 4}, {"sensors", {sensor(-17, mac())}}}}),
       {},
       false,
       SNNetworkServiceErrorInvalidData},
      {"not JSON",
       json::array(),
       {{FakeResponse::withStatus(200, "<html>"), 0}},
       false,
       SNNetworkServiceErrorFailed},
      {"an object",
       json::array(),
       {{FakeResponse::json({{"a", 1}}), 0}},
       false,
       SNNetworkServiceErrorFailed},
      {"service down", json::array(), {}, true, SNNetworkServiceErrorUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fake service, so scripts, recorded requests and accounts of the previous
    // case are removed first.
    service->clearScripts();
    service->clearRequests();
    service->withAccounts([](std::vector<FakeAccount>& a) { a.clear(); });
    account(c.alarmSystems);
    if (!c.script.empty())
      service->script("GET", "alarm_systems.json", c.script);
    // Nothing starts the service again, so a case that stops it has to stand last in the table.
    if (c.stopService)
      service->stop();
    // A list of exactly one error also proves that the failure was reported only once.
    EXPECT_EQ(identify(), std::vector<int>{c.error});
    EXPECT_EQ(stored(SNUserDefaultsServerSensorIDKey), -1);
    // The version is sent with PUT, so no such request means that no version was reported for a
    // sensor that was not found.
    EXPECT_TRUE(service->requests("PUT", "").empty());
  }
}

// The text of an answer that is not the list stands in the log, but only its first 4 KiB and how
// long it was: one odd answer must not push every earlier record out of the log.
TEST_F(SNSensorIdentificationServiceTest, AnUnreadableAnswerIsLoggedCutWithItsLength) {
  // 5000 and 3 characters make the 5003 bytes named in the log line. The closing word lies far
  // behind the cut at 4096 and must not appear.
  const std::string answer = std::string(5000, 'x') + "END";
  service->script("GET", "alarm_systems.json", {{FakeResponse::withStatus(200, answer), 0}});
  EXPECT_EQ(identify(), std::vector<int>{SNNetworkServiceErrorFailed});
  EXPECT_TRUE(log.contains("Error getting sensor ID: couldn't parse response " +
                           std::string(4096, 'x') + "... (5003 bytes in all), retrying..."));
  // A run one character longer than the cut would mean that more of the answer got through.
  EXPECT_FALSE(log.contains(std::string(4097, 'x')));
  EXPECT_FALSE(log.contains("END"));
}

TEST_F(SNSensorIdentificationServiceTest, AfterStopNothingIsSentOrStored) {
  json list = json::array({{{"id", 4}, {"switch_status", true}, {"sensors", {sensor(18, mac())}}}});
  account(list);
  struct Case {
    const char* what;
    const char* slowPath;  // answered after a pause, during which the service is stopped
    // Stopped during the logout, the list is never requested; stopped during the list, that
    // request has already been sent and counts as 1.
    size_t listRequests;
  } cases[] = {{"during the logout", "logout", 0}, {"during the list", "alarm_systems.json", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service->clearScripts();
    service->clearRequests();
    FakeResponse slow = std::string(c.slowPath) == "logout" ? FakeResponse::withStatus(200, "{}")
                                                            : FakeResponse::json(list);
    // Leaves time to stop the service after the request has arrived and before its answer.
    slow.delay = 300ms;
    service->script("GET", c.slowPath, {{slow, 1}});
    IdentificationResult result;
    auto identification = std::make_shared<SNSensorIdentificationService>(kToken, &result);
    identification->identifySensor();
    // Waits for the fake to receive the request, so the stop surely falls while it is in flight.
    ASSERT_TRUE(runUntil([&] { return service->requests("GET", c.slowPath).size() == 1; }));
    identification->stopRequest();
    std::weak_ptr<SNSensorIdentificationService> weak = identification;
    identification.reset();
    EXPECT_TRUE(runUntil([&] { return weak.expired(); }));
    // Twice the delay of the slow answer, so anything it could still set off would have happened.
    loop.runFor(600ms);
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(service->requests("GET", "alarm_systems.json").size(), c.listRequests);
    EXPECT_TRUE(service->requests("PUT", "").empty());
    EXPECT_EQ(stored(SNUserDefaultsServerSensorIDKey), -1);
    EXPECT_EQ(stored(SNUserDefaultsServerAlarmSystemIDKey), -1);
  }
}

TEST_F(SNSensorIdentificationServiceTest, NoTokenSendsNothing) {
  account(json::array());
  // The missing token is reported as a failure like any other, once, and not even the logout is
  // sent.
  EXPECT_EQ(identify(std::nullopt), std::vector<int>{SNNetworkServiceErrorFailed});
  EXPECT_EQ(service->requestCount(), 0u);
  EXPECT_TRUE(log.contains("No token present -- aborting sensor identification"));
}

// ---- status ---------------------------------------------------------------------------------

struct StatusEvents : SNStatusServiceDelegate {
  // Each callback becomes one text, so a single comparison covers which callbacks came, in which
  // order and with what values.
  std::vector<std::string> events;
  void statusServiceDidReceiveSensorName(SNStatusService*,
                                         const std::optional<std::string>& name) override {
    // A name reported as absent shows as <nil>, which is different from no name callback at all.
    events.push_back("name:" + name.value_or("<nil>"));
  }
  void statusServiceDidNoticeSensorDeletion(SNStatusService*) override {
    events.push_back("deleted");
  }
  void statusServiceDidFailToReceiveStatusWithError(SNStatusService*, int e) override {
    events.push_back("failed:" + std::to_string(e));
  }
  void statusServiceDidReceiveStatus(SNStatusService*, bool on) override {
    events.push_back(on ? "ON" : "OFF");
  }
  void statusServiceDidConfirmSensorActiveWithError(SNStatusService*, int e) override {
    events.push_back("confirmed:" + std::to_string(e));
  }
  void statusServiceDidRequestAlarmSystemActivationWithError(SNStatusService*, int e) override {
    events.push_back("activation:" + std::to_string(e));
  }
};

class SNStatusServiceTest : public ServiceFixture {
 protected:
  std::shared_ptr<SNStatusService> make() {
    // The IDs match sensor 18 and alarm system 4 in the lists that the tests give the account.
    return std::make_shared<SNStatusService>(kToken, 18, 4, &events);
  }
  // Waits for the expected number of events and a little longer for surplus ones, then hands them
  // over and empties the list for the next step.
  std::vector<std::string> until(size_t count) {
    EXPECT_TRUE(runUntil([&] { return events.events.size() >= count; }));
    loop.runFor(50ms);
    auto out = events.events;
    events.events.clear();
    return out;
  }
  StatusEvents events;
};

TEST_F(SNStatusServiceTest, TheSensorEntryDecidesTheStatus) {
  struct Case {
    const char* what;
    json systemSwitch;  // null: the system has no "switch_status"
    json sensorExtra;
    std::vector<std::string> events;
    int lastStatus;  // INT_MAX: unchanged
  };
  // The name comes first, and only if the entry has a location, so a null status still follows a
  // reported name. An excluded sensor is off even when its system is on, and a missing status
  // counts as 0 where a null one fails. Fractions are cut towards zero, 7.9 to 7 and -2.5 to -2.
  // The number 4294967296 is 2^32 and would turn into a plausible 0 if it were narrowed.
  const Case cases[] = {
      {"on",
       true,
       {{"excluded", false}, {"status", 2}, {"location", "Hall"}},
       {"name:Hall", "ON"},
       2},
      {"off", false, {{"excluded", false}, {"status", 1}}, {"OFF"}, 1},
      {"excluded", true, {{"excluded", true}, {"status", 3}}, {"OFF"}, 3},
      {"null location",
       true,
       {{"excluded", false}, {"location", nullptr}, {"status", 4}},
       {"name:<nil>", "ON"},
       4},
      {"null status",
       true,
       {{"excluded", false}, {"location", "Den"}, {"status", nullptr}},
       {"name:Den", "failed:3"},
       INT_MAX},
      {"missing status", true, {{"excluded", false}}, {"ON"}, 0},
      {"null excluded", true, {{"excluded", nullptr}, {"status", 5}}, {"failed:3"}, INT_MAX},
      {"no switch status", nullptr, {{"excluded", false}, {"status", 6}}, {"OFF"}, 6},
      // The integer value: a fraction by its integer part; a number beyond an int is refused.
      {"a fraction", true, {{"excluded", false}, {"status", 7.9}}, {"ON"}, 7},
      {"a negative fraction", true, {{"excluded", false}, {"status", -2.5}}, {"ON"}, -2},
      {"beyond an int",
       true,
       {{"excluded", false}, {"status", 4294967296LL}},
       {"failed:3"},
       INT_MAX},
      {"far beyond an int", true, {{"excluded", false}, {"status", 1e300}}, {"failed:3"}, INT_MAX},
      {"below an int", true, {{"excluded", false}, {"status", -3e9}}, {"failed:3"}, INT_MAX},
      {"a string beyond an int",
       true,
       {{"excluded", false}, {"status", "99999999999"}},
       {"failed:3"},
       INT_MAX},
  };
  auto status = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->withAccounts([](std::vector<FakeAccount>& a) { a.clear(); });
    json system = {{"id", 4}, {"sensors", {sensor(18, mac(), c.sensorExtra)}}};
    // A null in the table means leaving the key out of the answer, not sending a null.
    if (!c.systemSwitch.is_null())
      system["switch_status"] = c.systemSwitch;
    account(json::array({system}));
    // The value is shared by the whole process and carries over from case to case, so a failing
    // case is compared with what stood there just before.
    int before = SNStatusService::lastKnownStatus();
    status->requestSensorStatus();
    EXPECT_EQ(until(c.events.size()), c.events);
    EXPECT_EQ(SNStatusService::lastKnownStatus(), c.lastStatus == INT_MAX ? before : c.lastStatus);
  }
  EXPECT_TRUE(log.contains("Alarm system switch status property missing from sensor info"));
}

// The process-wide status is the current link's: a service its owner has let go (the link was
// lost, perhaps the account changed) still reports to its delegate, but no longer sets it.
TEST_F(SNStatusServiceTest, OnlyAServiceStillInUseSetsTheLastKnownStatus) {
  auto sensorWith = [&](int status) {
    // Replaces the whole account, so the next request finds the same sensor with only its status
    // changed.
    service->withAccounts([](std::vector<FakeAccount>& a) { a.clear(); });
    account(json::array(
        {{{"id", 4},
          {"switch_status", true},
          {"sensors", {sensor(18, mac(), {{"excluded", false}, {"status", status}})}}}}));
  };
  auto status = make();
  sensorWith(11);
  status->requestSensorStatus();
  EXPECT_EQ(until(1), std::vector<std::string>{"ON"});
  EXPECT_EQ(SNStatusService::lastKnownStatus(), 11);

  sensorWith(12);
  status->requestSensorStatus();
  // The loop has not run since the request, so the service is released while its answer is still
  // outstanding.
  status->ownerDidRelease();
  EXPECT_EQ(until(1), std::vector<std::string>{"ON"});
  // Still 11: the status of 12 reached the delegate as ON but not the shared value.
  EXPECT_EQ(SNStatusService::lastKnownStatus(), 11);
}

TEST_F(SNStatusServiceTest, AMissingSensorIsADeletionAndOnlyTheNewestRequestReports) {
  // Alarm system 4 is listed but holds no sensors, which is reported as a deletion and not as a
  // failure.
  account(json::array({{{"id", 4}, {"switch_status", true}, {"sensors", json::array()}}}));
  service->script("GET", "alarm_systems.json", {{FakeResponse::json(json::array()), 1}});
  auto status = make();
  status->requestSensorStatus();
  status->requestSensorStatus();  // the first is cancelled and never reports
  EXPECT_EQ(until(1), std::vector<std::string>{"deleted"});
  // A late report from the cancelled first request would show up in this time.
  loop.runFor(300ms);
  EXPECT_TRUE(events.events.empty());
}

TEST_F(SNStatusServiceTest, ArmDisarmConfirmationsAndTheCameraCount) {
  account(json::array({{{"id", 4}, {"switch_status", false}, {"sensors", {sensor(18, mac())}}}}));
  auto status = make();
  status->requestAlarmSystemActivation(true);
  // Each call is awaited before the next, so every result belongs to a known request.
  EXPECT_EQ(until(1), std::vector<std::string>{"activation:0"});
  status->requestAlarmSystemActivation(false);
  EXPECT_EQ(until(1), std::vector<std::string>{"activation:0"});
  status->confirmSensorActive(true);
  EXPECT_EQ(until(1), std::vector<std::string>{"confirmed:0"});
  status->confirmSensorActive(false);
  EXPECT_EQ(until(1), std::vector<std::string>{"confirmed:0"});
  status->setNumberOfCameras(2);
  // Repeats the same count, which must not lead to a second request.
  status->setNumberOfCameras(2);
  // Four POST requests and one PUT for the camera count.
  ASSERT_TRUE(service->waitForRequests(5, 5s));
  loop.runFor(200ms);
  // Arming addresses the sensor, ID 18, while disarming addresses the alarm system, ID 4.
  for (const char* path : {"sensors/18/arm_from_sensor", "alarm_systems/4/disarm",
                           "sensors/18/confirm_activation", "sensors/18/confirm_deactivation"}) {
    auto requests = service->requests("POST", path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_TRUE(requests[0].body.empty()) << path;
  }
  auto count = service->requests("PUT", "sensors/18.json");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].json(), json({{"sensor", {{"camera_count", 2}}}}));
  // A new service given 0 sends nothing.
  make()->setNumberOfCameras(0);
  loop.runFor(200ms);
  // The one request is still that of the first service.
  EXPECT_EQ(service->requests("PUT", "sensors/18.json").size(), 1u);

  service->script("POST", "sensors/{id}/confirm_activation", {{FakeResponse::withStatus(500), 0}});
  status->confirmSensorActive(true);
  // An HTTP status of 500 reaches the delegate as error 5.
  EXPECT_EQ(until(1), std::vector<std::string>{"confirmed:5"});
}

// The controller asks a status service whose fetch failed to try again after a while; a service
// its owner has let go runs the retry already pending, but schedules no further one.
struct Retrying : SNStatusServiceDelegate {
  int failures = 0;
  void statusServiceDidFailToReceiveStatusWithError(SNStatusService* service, int) override {
    ++failures;
    // Asks for the retry from inside the failure callback, so each failure leads to the next one
    // as long as the service accepts it.
    service->requestSensorStatusAfterDelay(0.05);
  }
};

TEST_F(SNStatusServiceTest, AReleasedServiceSchedulesNoFurtherRetry) {
  service->stop();  // every status request fails
  Retrying owned, released;
  auto kept = std::make_shared<SNStatusService>(kToken, 18, 4, &owned);
  auto dropped = std::make_shared<SNStatusService>(kToken, 18, 4, &released);
  kept->requestSensorStatus();
  dropped->requestSensorStatus();
  // Released before its first failure arrives. That failure is still reported, but the retry the
  // delegate then asks for is refused.
  dropped->ownerDidRelease();
  std::weak_ptr<SNStatusService> weak = dropped;
  dropped.reset();
  // Three failures of the kept service take at least two retry pauses, time enough for the
  // released one to have failed again if it had a retry.
  EXPECT_TRUE(runUntil([&] { return owned.failures >= 3; }));
  EXPECT_EQ(released.failures, 1);
  // With no retry pending, nothing holds on to the released service.
  EXPECT_TRUE(weak.expired());
  // A request in flight on the shared loop could outlast this test, and the delegate is a local
  // variable; clearing it prevents a call into a dead object. The release then ends the chain of
  // retries.
  kept->setDelegate(nullptr);
  kept->ownerDidRelease();
}

// ---- reachability over real sockets ----------------------------------------------------------

bool portOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection to the loopback address succeeds only while something is listening on the port.
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return open;
}

// Switches the fake's port-80 listener and waits until the switch has taken effect.
void setPortEighty(FakeService& service, bool on) {
  service.setPlainListenerEnabled(on);
  // At most 200 pauses of 10 ms, so about two seconds. The sleep is in real time, because the
  // sockets do not follow the virtual clock.
  for (int i = 0; i < 200 && portOpen(80) != on; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(portOpen(80), on);
}

struct Reports : KVServiceReachabilityMonitorDelegate {
  std::vector<bool> values;
  void reachabilityMonitorReachabilityDidChange(KVServiceReachabilityMonitor*, bool r) override {
    values.push_back(r);
  }
};

TEST(KVServiceReachabilityMonitorSandboxTest, PortEightyDecides) {
  if (!tollan::sandbox::isInside())
    GTEST_SKIP() << tollan::sandbox::kSkipReason;
  tollan::VirtualClock clock;
  tollan::ScopedMainLoop main(clock);
  RunLoop& loop = main.loop();
  // Progress is measured by counting the monitor's log lines, so every level is switched on before
  // it starts.
  KVLogSetLevel("*", KVLogLevelTrace);
  tollan::SystemLogCapture log;
  FakeService service(tollan::sandbox::serviceOptions(/*plainPort=*/true));
  ASSERT_TRUE(service.start());
  // Closed before the monitor starts, so that its very first test already fails.
  setPortEighty(service, false);

  Reports reports;
  KVServiceReachabilityMonitor monitor(KVServiceAPIHost(), &reports);
  // Needed to hit the confirmation 60 s after the start; the failed series will have used about 33
  // of them.
  tollan::Clock::TimePoint started = clock.now();
  monitor.start();
  auto results = [&] { return log.count("Connection test result: "); };
  // The system's first report expects reachable; with port 80 closed the whole series fails.
  for (size_t i = 1; i <= 7; ++i) {
    // Waits for the result of each test before moving the clock, since the answer comes from a
    // real socket.
    ASSERT_TRUE(loop.runUntil([&] { return results() == i; }, 10s))
        << "test " << i << "\n"
        << ::testing::PrintToString(log.lines());
    // The pause after test i is 1.7 to the power of i - 1 seconds: 1, 1.7, 2.89 and so on up to
    // about 14.2 after the sixth. The extra millisecond carries the clock past rounding, and after
    // the seventh test there is nothing to wait for.
    if (i < 7)
      loop.advance(tollan::seconds(std::pow(1.7, i - 1)) + 1ms);
  }
  EXPECT_TRUE(log.contains("exceeded max # attempts, giving up"));
  // The failed series ends without a report to the delegate.
  EXPECT_TRUE(reports.values.empty());

  // Port 80 open again: the still-unreachable confirmation finds it.
  setPortEighty(service, true);
  // Exactly to the confirmation: its 15 s time-out must not pass before the real answer.
  loop.advance(started + 60s - clock.now());
  ASSERT_TRUE(loop.runUntil([&] { return !reports.values.empty(); }, 10s));
  EXPECT_EQ(reports.values, std::vector<bool>{true});

  // Activity postpones the confirmation; without it, one failed confirmation is believed.
  setPortEighty(service, false);
  size_t before = results();
  for (int i = 0; i < 3; ++i) {
    // Three times 59 s is 177 s, almost three full intervals, yet no test runs because each report
    // of activity begins the 60 s anew.
    loop.advance(59s);
    KVServiceReachabilityMonitor::reportNetworkActivity();
  }
  loop.runFor(100ms);
  EXPECT_EQ(results(), before);
  // A full interval without activity, so the confirmation runs and finds the port closed.
  loop.advance(60s);
  // The earlier true and now a false make two reports.
  ASSERT_TRUE(loop.runUntil([&] { return reports.values.size() == 2; }, 10s));
  EXPECT_EQ(reports.values.back(), false);
}

}  // namespace
