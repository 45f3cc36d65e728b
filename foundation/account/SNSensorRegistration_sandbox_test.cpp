// Registration against the fake service: each kind of alarm-systems list and creation answer, the
// name round trip, and the exact body of the creation.
#include "foundation/account/SNSensorRegistration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "foundation/account/SNAccountSandboxTest.h"
#include "foundation/system/SNHardwareInfo.h"
#include "platform/host/Host.h"

namespace tollan::account::test {
namespace {

namespace fs = std::filesystem;
using fake::FakeAnswer;
using fake::FakeResponse;
using nlohmann::json;

constexpr const char* kIdentity = "525400abcdef";

struct Recorder : SNSensorRegistrationDelegate {
  void sensorRegistrationDidComplete(SNSensorRegistration&) override {
    calls.push_back("complete");
  }
  void sensorRegistrationNeedsSensorName(SNSensorRegistration&) override {
    calls.push_back("needs name");
  }
  void sensorRegistrationDidFailWithError(SNSensorRegistration&, int error) override {
    calls.push_back("failure " + std::to_string(error));
  }
  std::vector<std::string> calls;
};

// This computer as the registration sees it: one wired interface and a model name, from a
// prepared /sys.
class SNSensorRegistrationTest : public SNAccountSandboxTest {
 protected:
  void SetUp() override {
    root_ = fs::path("/var/tmp") / ("registration_root_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::path eth = root_ / "sys/class/net/eth0";
    fs::create_directories(eth / "device");
    std::ofstream(eth / "ifindex") << "2\n";
    std::ofstream(eth / "type") << "1\n";
    std::ofstream(eth / "address") << "52:54:00:AB:CD:EF\n";
    fs::create_directories(root_ / "sys/class/dmi/id");
    std::ofstream(root_ / "sys/class/dmi/id/product_name") << "Tollan Test Box\n";
    host::setRoot(root_.string());
    SNAccountSandboxTest::SetUp();
  }
  void TearDown() override {
    SNAccountSandboxTest::TearDown();
    host::setRoot("");
    fs::remove_all(root_);
  }

  struct Outcome {
    std::vector<std::string> calls;
    int sensorID;
    std::string sensorName;
  };

  Outcome registerOnce(const std::string& name) {
    Recorder recorder;
    SNHardwareInfo info;
    auto registration = SNSensorRegistration::create(&info);
    registration->setDelegate(&recorder);
    registration->setSensorName(name);
    registration->registerSensorWithToken(kToken);
    // A second start while the first runs has no effect.
    registration->registerSensorWithToken("other");
    SNSensorRegistration* raw = registration.get();
    EXPECT_TRUE(loop.runUntil([&] { return !recorder.calls.empty(); }, std::chrono::seconds(30)));
    Outcome outcome{{}, raw->sensorID(), raw->sensorName()};
    runUntilReleased(registration);
    outcome.calls = recorder.calls;
    return outcome;
  }

  // Every request carries the token as its "token" parameter and nothing else identifies it.
  void expectTokenOnly() {
    for (const auto& r : service->requests()) {
      EXPECT_EQ(r.queryValue("token"), kToken) << r.target;
      EXPECT_EQ(r.queryItems.size(), 1u) << r.target;
      EXPECT_FALSE(r.header("Authorization")) << r.target;
    }
  }

  fs::path root_;
};

json sensor(int id, const char* ethernetID, std::optional<json> location) {
  json s = {{"id", id},
            {"alarm_system_id", 7},
            {"ethernet_id", ethernetID},
            {"status", 0},
            {"excluded", false}};
  if (location)
    s["location"] = *location;
  return s;
}

json systemWith(json sensors) {
  return json::array({{{"id", 7}, {"switch_status", false}, {"sensors", sensors}}});
}

TEST_F(SNSensorRegistrationTest, EachAnswerEndsTheRegistrationOnce) {
  struct Case {
    const char* name;
    std::vector<FakeAnswer> alarmSystems;
    std::vector<FakeAnswer> creation;  // scripted POST answers; none expected when empty
    std::string sensorName;
    std::string call;
    int sensorID;
    std::string finalName;
    size_t listRequests;
    const char* logLine;
  };
  const json other = sensor(3, "001122334455", json("Kitchen"));
  const Case cases[] = {
      {"no alarm system",
       {{FakeResponse::json(json::array()), 0}},
       {},
       "Desk",
       "failure 3",
       -1,
       "Desk",
       1,
       "Should have exactly one alarm system! (array of 0)"},
      {"two alarm systems",
       {{FakeResponse::json(json::array({{{"id", 1}}, {{"id", 2}}})), 0}},
       {},
       "Desk",
       "failure 3",
       -1,
       "Desk",
       1,
       "Should have exactly one alarm system! (array of 2)"},
      {"alarm system id null",
       {{FakeResponse::json(json::array({{{"id", nullptr}, {"sensors", json::array()}}})), 0}},
       {},
       "Desk",
       "failure 3",
       -1,
       "Desk",
       1,
       "Should have exactly one alarm system! (array of 1)"},
      {"alarm system id not a number",
       {{FakeResponse::json(json::array({{{"id", "7"}}})), 0}},
       {},
       "Desk",
       "failure 3",
       -1,
       "Desk",
       1,
       "Should have exactly one alarm system!"},
      {"list that is not JSON",
       {{FakeResponse::withStatus(200, std::string("<p>token=") + kToken + "</p>"), 0}},
       {},
       "Desk",
       "failure 1",
       -1,
       "Desk",
       5,
       "Invalid response while retrieving alarm system ID (29 bytes, not JSON)"},
      // The validation runs on every answer: a 500 counts as a server error only when its body
      // is a list, and the service's error page is an invalid answer.
      {"500 five times",
       {{FakeResponse::withStatus(500, "[]"), 5}},
       {},
       "Desk",
       "failure 0",
       -1,
       "Desk",
       5,
       "Error getting alarm system ID: 4"},
      {"the error page five times",
       {{FakeResponse::errorPage(500), 5}},
       {},
       "Desk",
       "failure 1",
       -1,
       "Desk",
       5,
       "Invalid response while retrieving alarm system ID ("},
      {"this computer's record is adopted without a POST",
       {{FakeResponse::json(systemWith({other, sensor(12, kIdentity, json("Study"))})), 0}},
       {},
       "Desk",
       "complete",
       12,
       "Study",
       1,
       "Retrieved existing sensor name \"Study\" (ID 12), stopping registration"},
      {"a match without \"location\" is passed over",
       {{FakeResponse::json(
             systemWith({sensor(4, kIdentity, std::nullopt), sensor(5, kIdentity, json("Den"))})),
         0}},
       {},
       "",
       "complete",
       5,
       "Den",
       1,
       "(ID 5)"},
      {"a match with a null \"location\" is found without a name",
       {{FakeResponse::json(systemWith({sensor(6, kIdentity, json(nullptr))})), 0}},
       {},
       "Desk",
       "complete",
       6,
       "",
       1,
       "Retrieved existing sensor name \"\" (ID 6)"},
      {"a match without a usable ID",
       {{FakeResponse::json(systemWith({{{"ethernet_id", kIdentity}, {"location", "Hall"}}})), 0}},
       {},
       "Desk",
       "failure 1",
       -1,
       "Hall",
       1,
       "(ID -1)"},
      {"an upper-case or non-text ethernet_id does not match, and no name was given",
       {{FakeResponse::json(systemWith({sensor(8, "525400ABCDEF", json("A")),
                                        {{"id", 9}, {"ethernet_id", 525400}, {"location", "B"}},
                                        other})),
         0}},
       {},
       "",
       "needs name",
       -1,
       "",
       1,
       "No existing sensor name, asking the user to supply one"},
      {"\"Ethernet has already been taken\"",
       {{FakeResponse::json(systemWith({other})), 0}},
       {{FakeResponse::json({{"result", {"Ethernet has already been taken"}}}), 0}},
       "Desk",
       "failure 2",
       -1,
       "Desk",
       1,
       "Error registering sensor: exists in different account"},
      {"id 0",
       {{FakeResponse::json(systemWith({})), 0}},
       {{FakeResponse::json({{"id", 0}}), 0}},
       "Desk",
       "failure 1",
       0,
       "Desk",
       1,
       "Got ID: 0"},
      {"no id",
       {{FakeResponse::json(systemWith({})), 0}},
       {{FakeResponse::json({{"result", {"Location is too long"}}}), 0}},
       "Desk",
       "failure 1",
       0,
       "Desk",
       1,
       "Got ID: 0"},
      {"id 5",
       {{FakeResponse::json(systemWith({})), 0}},
       {{FakeResponse::json({{"id", 5}}), 0}},
       "Desk",
       "complete",
       5,
       "Desk",
       1,
       "Got ID: 5"},
      {"creation refused",
       {{FakeResponse::json(systemWith({})), 0}},
       {{FakeResponse::json({{"result", {"Location can't be blank"}}}, 422), 0}},
       "Desk",
       "failure 0",
       -1,
       "Desk",
       1,
       "Error registering sensor: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearScripts();
    service->clearRequests();
    service->script("GET", "alarm_systems.json", c.alarmSystems);
    if (!c.creation.empty())
      service->script("POST", "sensors.json", c.creation);

    Outcome outcome = registerOnce(c.sensorName);
    EXPECT_EQ(outcome.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(outcome.sensorID, c.sensorID);
    EXPECT_EQ(outcome.sensorName, c.finalName);
    EXPECT_EQ(service->requests("GET", "alarm_systems.json").size(), c.listRequests);
    size_t creations = c.creation.empty() ? 0 : c.call == "failure 0" ? 5 : 1;
    EXPECT_EQ(service->requests("POST", "sensors.json").size(), creations);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    expectTokenOnly();
  }
}

// The service has no record of this computer: the caller is asked for a name, and a second start
// on the same object fetches the list again and creates the record with exactly this body.
TEST_F(SNSensorRegistrationTest, NameRequestThenCreation) {
  json system = systemWith({sensor(3, "001122334455", json("Kitchen"))})[0];
  service->addAccount({kEmail, kPassword, kToken, json::array({system})});

  Recorder recorder;
  SNHardwareInfo info;
  auto registration = SNSensorRegistration::create(&info);
  registration->setDelegate(&recorder);
  registration->registerSensorWithToken(kToken);
  ASSERT_TRUE(loop.runUntil([&] { return !recorder.calls.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"needs name"});
  EXPECT_EQ(registration->sensorID(), -1);

  registration->setSensorName("Front door \xC3\xA9");
  registration->registerSensorWithToken(kToken);
  ASSERT_TRUE(loop.runUntil([&] { return recorder.calls.size() == 2; }, std::chrono::seconds(30)));
  EXPECT_EQ(recorder.calls.back(), "complete");
  EXPECT_EQ(registration->sensorID(), 4);
  EXPECT_EQ(registration->sensorName(), "Front door \xC3\xA9");

  auto requests = service->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "alarm_systems.json");
  EXPECT_EQ(requests[1].path, "alarm_systems.json");
  EXPECT_EQ(requests[2].method, "POST");
  EXPECT_EQ(requests[2].path, "sensors.json");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body,
            "{\"sensor\":{\"alarm_system_id\":7,\"ethernet_id\":\"525400abcdef\","
            "\"location\":\"Front door \xC3\xA9\",\"model\":\"Tollan Test Box\",\"status\":0}}");
  EXPECT_TRUE(logged("Registering: 525400abcdef"));
  EXPECT_TRUE(logged("Alarm system ID found (7)"));
  expectTokenOnly();

  // Started once more, the registration adopts the record it made.
  registration->setSensorName("");
  registration->registerSensorWithToken(kToken);
  ASSERT_TRUE(loop.runUntil([&] { return recorder.calls.size() == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(recorder.calls.back(), "complete");
  EXPECT_EQ(registration->sensorID(), 4);
  EXPECT_EQ(registration->sensorName(), "Front door \xC3\xA9");
  runUntilReleased(registration);
  EXPECT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(service->requests("POST", "sensors.json").size(), 1u);
}

// Without a sensor identity nothing could be matched or created, so nothing is sent.
TEST_F(SNSensorRegistrationTest, NoIdentityFailsBeforeAnythingIsSent) {
  fs::remove_all(root_ / "sys/class/net/eth0");
  Recorder recorder;
  SNHardwareInfo info;
  auto registration = SNSensorRegistration::create(&info);
  registration->setDelegate(&recorder);
  registration->setSensorName("Desk");
  registration->registerSensorWithToken(kToken);
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"failure 0"});
  EXPECT_EQ(registration->sensorID(), -1);
  runUntilReleased(registration);
  EXPECT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(service->requestCount(), 0u);
  EXPECT_TRUE(logged("No sensor identity found, cannot register"));
}

}  // namespace
}  // namespace tollan::account::test
