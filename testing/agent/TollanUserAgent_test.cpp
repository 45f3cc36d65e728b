#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "daemon/core/SNDaemonServer.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/Credentials.h"
#include "testing/agent/TestAgent.h"
#include "testing/bus/PrivateBus.h"

namespace tollan {
namespace {

class TollanUserAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { privateBus = new PrivateBus(); }
  static void TearDownTestSuite() {
    delete privateBus;
    privateBus = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(privateBus->isRunning()) << privateBus->error();
    bus = std::make_unique<BusConnection>(loop);
  }

  static PrivateBus* privateBus;
  RunLoop loop;
  std::unique_ptr<BusConnection> bus;
};
PrivateBus* TollanUserAgentTest::privateBus = nullptr;

TEST_F(TollanUserAgentTest, RunsUnderItsCommandNameAndQuitsWhenUnloaded) {
  TestAgent agent(loop);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  std::ifstream comm("/proc/" + std::to_string(agent.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "TollanUserAgent");

  if (!isRootOrAdmin(geteuid()))
    GTEST_SKIP() << "only root or an administrator may unload the agents";
  ASSERT_EQ(bus->postNotification("SNUserAgentUnloadNotification"), 0);
  EXPECT_TRUE(agent.waitFor("unloading"));
}

TEST_F(TollanUserAgentTest, RunsOnlyScriptsThatNobodyElseCanChange) {
  SNDaemonServer server(bus.get());
  server.start();
  TestAgent::Options options;
  options.recordScripts = false;
  TestAgent agent(loop, options);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  agent.send("register");
  ASSERT_TRUE(agent.waitFor("reply registerClient ok"));

  char dir[] = "/tmp/agent-scripts-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string folder = dir;
  struct Case {
    const char* name;
    mode_t mode;
    bool runs;
  } cases[] = {
      {"owner-only", 0700, true}, {"group-writable", 0770, false}, {"world-writable", 0707, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = folder + "/" + c.name + ".sh";
    std::string marker = script + ".ran";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << marker << "'\n";
    ASSERT_EQ(chmod(script.c_str(), c.mode), 0);
    server.executeScript(script);
    if (c.runs) {
      EXPECT_TRUE(agent.waitFor("ran " + script));
      EXPECT_TRUE(loop.runUntil([&] { return access(marker.c_str(), F_OK) == 0; }, seconds(5)));
    } else {
      EXPECT_TRUE(agent.waitFor("refused script " + script));
      EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
  }
  EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}

}  // namespace
}  // namespace tollan
