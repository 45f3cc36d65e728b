// Renaming against the fake service, with the pane's habit of letting go of the renamer inside
// its delegate call.
#include "foundation/account/SNSensorRenamer.h"

#include <gtest/gtest.h>

#include "foundation/account/SNAccountSandboxTest.h"

namespace tollan::account::test {
namespace {

using fake::FakeAnswer;
using fake::FakeResponse;
using nlohmann::json;

struct Recorder : SNSensorRenameDelegate {
  void sensorRenamerDidRenameSensor(SNSensorRenamer&, const std::string& name) override {
    calls.push_back("renamed " + name);
    owner->reset();
  }
  void sensorRenamerDidFailToRenameSensorWithError(SNSensorRenamer&, int error) override {
    calls.push_back("failure " + std::to_string(error));
    owner->reset();
  }
  std::shared_ptr<SNSensorRenamer>* owner = nullptr;
  std::vector<std::string> calls;
};

class SNSensorRenamerTest : public SNAccountSandboxTest {
 protected:
  void SetUp() override {
    SNAccountSandboxTest::SetUp();
    if (!service)
      return;
    json system = {
        {"id", 7},
        {"switch_status", false},
        {"sensors", {{{"id", 5}, {"ethernet_id", "525400abcdef"}, {"location", "Den"}}}}};
    service->addAccount({kEmail, kPassword, kToken, json::array({system})});
  }
};

TEST_F(SNSensorRenamerTest, RenameEndsWithOneReport) {
  struct Case {
    const char* name;
    int sensorID;
    std::vector<FakeAnswer> answers;  // scripted; empty: the service's own answer
    std::string call;
    size_t requests;
  };
  const Case cases[] = {
      {"renamed", 5, {}, "renamed Hall", 1},
      {"answer not an object", 5, {{FakeResponse::json(json::array()), 0}}, "failure 2", 5},
      {"unknown sensor", 8, {}, "failure 0", 5},
      {"server error", 5, {{FakeResponse::json({{"error", "busy"}}, 503), 0}}, "failure 0", 5},
      {"no sensor ID", -1, {}, "failure 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearScripts();
    service->clearRequests();
    systemLog.clear();
    if (!c.answers.empty())
      service->script("PUT", "sensors/{id}.json", c.answers);

    Recorder recorder;
    auto renamer = SNSensorRenamer::create();
    std::weak_ptr<SNSensorRenamer> weak = renamer;
    recorder.owner = &renamer;
    renamer->renameSensor(c.sensorID, "Hall", kToken, &recorder);
    EXPECT_TRUE(loop.runUntil([&] { return weak.expired(); }, std::chrono::seconds(30)));

    EXPECT_EQ(recorder.calls, std::vector<std::string>{c.call});
    auto requests = service->requests();
    ASSERT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.path, "sensors/" + std::to_string(c.sensorID) + ".json");
      EXPECT_EQ(r.queryValue("token"), kToken);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body,
                "{\"sensor\":{\"id\":" + std::to_string(c.sensorID) + ",\"location\":\"Hall\"}}");
    }
    EXPECT_EQ(systemLog.contains("Invalid sensor ID"), c.sensorID == -1);
  }
  // The service holds the new name.
  service->withAccounts([](std::vector<fake::FakeAccount>& accounts) {
    EXPECT_EQ(accounts.at(0).alarmSystems[0]["sensors"][0]["location"], "Hall");
  });
}

}  // namespace
}  // namespace tollan::account::test
