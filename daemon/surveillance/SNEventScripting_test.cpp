#include "daemon/surveillance/SNEventScripting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>

#include "daemon/core/SNDaemonServer.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/syslog/SystemLog.h"
#include "testing/agent/TestAgent.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

// The scripts go through the process's own daemon server, on the process's bus and main loop, to
// an agent that reports them instead of running them.
class SNEventScriptingTest : public PrivateBusSuite {
 protected:
  static void SetUpTestSuite() {
    startPrivateBus();
    // The process's server is one of the suite's own, on its bus and loop, for the suite.
    mainLoop = new ScopedMainLoop();
    loop = &mainLoop->loop();
    systemBus = new ScopedSystemBus(*loop);
    server = new SNDaemonServer(&systemBus->connection());
    useServer = new ScopedOverride<SNDaemonServer>(SNDaemonServer::processDefault(), *server);
    testFolder = new TestFolder();
    folder = testFolder->path();
    store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder);
    useStore =
        new ScopedOverride<SNSensorDefaults>(SNSensorDefaults::systemProcessDefault(), *store);
    SNDaemonServer::sharedServer().start();
    TestAgent::Options options;
    options.username = "alice";
    agent = new TestAgent(*loop, options);
  }
  static void TearDownTestSuite() {
    delete agent;
    agent = nullptr;
    delete useStore;
    useStore = nullptr;
    store.reset();
    delete useServer;
    delete server;
    delete systemBus;
    loop = nullptr;
    delete mainLoop;
    delete testFolder;
    testFolder = nullptr;
    stopPrivateBus();
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    ASSERT_TRUE(agent->isReady()) << agent->error();
    KVLogSetLevel("*", KVLogLevelTrace);
    if (!SNDaemonServer::sharedServer().activeClient()) {
      agent->send("register");
      ASSERT_TRUE(agent->waitFor("reply registerClient ok"));
    }
  }

  static ScopedMainLoop* mainLoop;
  static RunLoop* loop;
  static ScopedSystemBus* systemBus;
  static SNDaemonServer* server;
  static ScopedOverride<SNDaemonServer>* useServer;
  static TestFolder* testFolder;
  static std::string folder;
  static std::shared_ptr<SNSensorDefaults> store;
  static ScopedOverride<SNSensorDefaults>* useStore;
  static TestAgent* agent;
  SystemLogCapture log;
};
ScopedMainLoop* SNEventScriptingTest::mainLoop = nullptr;
RunLoop* SNEventScriptingTest::loop = nullptr;
ScopedSystemBus* SNEventScriptingTest::systemBus = nullptr;
SNDaemonServer* SNEventScriptingTest::server = nullptr;
ScopedOverride<SNDaemonServer>* SNEventScriptingTest::useServer = nullptr;
TestFolder* SNEventScriptingTest::testFolder = nullptr;
std::string SNEventScriptingTest::folder;
std::shared_ptr<SNSensorDefaults> SNEventScriptingTest::store;
ScopedOverride<SNSensorDefaults>* SNEventScriptingTest::useStore = nullptr;
TestAgent* SNEventScriptingTest::agent = nullptr;

TEST_F(SNEventScriptingTest, EachScriptGoesToTheActiveAgentWhenItsFileExists) {
  struct Case {
    const char* key;
    void (*execute)();
  } cases[] = {
      {SNUserDefaultsMotionScriptPathKey, &SNEventScripting::executeMotionScript},
      {SNUserDefaultsActivationScriptPathKey, &SNEventScripting::executeActivationScript},
      {SNUserDefaultsDeactivationScriptPathKey, &SNEventScripting::executeDeactivationScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string script = folder + "/" + c.key + ".sh";
    std::ofstream(script) << "#!/bin/sh\n";
    for (const Case& other : cases)
      ASSERT_TRUE(store->setValue(other.key == c.key ? script : folder + "/missing", other.key));
    c.execute();
    EXPECT_TRUE(agent->waitFor("script " + script));
  }
}

TEST_F(SNEventScriptingTest, MissingFileIsLoggedAndUnsetPathSkipped) {
  std::string missing = folder + "/no such script";
  ASSERT_TRUE(store->setValue(missing, SNUserDefaultsMotionScriptPathKey));
  ASSERT_TRUE(store->setValue(nullptr, SNUserDefaultsActivationScriptPathKey));
  ASSERT_TRUE(store->setValue("", SNUserDefaultsDeactivationScriptPathKey));
  size_t asked = agent->count("asked executeScript");

  SNEventScripting::executeMotionScript();
  SNEventScripting::executeActivationScript();
  SNEventScripting::executeDeactivationScript();
  loop->runUntil([] { return SNDaemonServer::sharedServer().isIdle(); }, seconds(5));
  loop->runFor(seconds(0.05));

  EXPECT_EQ(log.count("No script found at path " + missing), 1u);
  EXPECT_EQ(log.count("No script found"), 1u);
  EXPECT_FALSE(log.contains("to execute script"));
  EXPECT_EQ(agent->count("asked executeScript"), asked);
}

}  // namespace
}  // namespace tollan
