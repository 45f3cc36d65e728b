/*
 * Drives a real agent process over a private bus and checks it from both ends. A test sends the
 * agent text commands and waits for its report lines, while an SNDaemonServer on the same run loop
 * plays the daemon where one is needed. Since the test and that server share the loop, a wait has
 * to keep it running, through the agent's waitFor() or loop.runUntil(). The tests cover the
 * process name and unloading, which scripts are run, reports of starts and stops, the settings
 * printed, and the log file.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/SNDaemonServer.h"
#include "foundation/logging/KVLogFetcher.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/Credentials.h"
#include "testing/agent/TestAgent.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/files/TestFolder.h"

namespace tollan {
namespace {

class TollanUserAgentTest : public PrivateBusTest {};

TEST_F(TollanUserAgentTest, RunsUnderItsCommandNameAndQuitsWhenUnloaded) {
  TestAgent agent(loop);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  // The kernel keeps at most 15 characters of a command name here, and "TollanUserAgent" has
  // exactly 15, so the full name can be compared.
  std::ifstream comm("/proc/" + std::to_string(agent.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "TollanUserAgent");

  // The name has been checked for every user by now; only the unloading part is skipped.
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

  TestFolder scripts;
  const std::string& folder = scripts.path();
  // What differs is the write permission of others: 0770 contains the group's write bit 0020 and
  // 0707 the world's 0002, while 0700 has neither.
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
      // The agent's line does not show that touch has finished, so the marker gets its own wait.
      EXPECT_TRUE(loop.runUntil([&] { return access(marker.c_str(), F_OK) == 0; }, seconds(5)));
    } else {
      EXPECT_TRUE(agent.waitFor("refused script " + script));
      // Checked after the refusal line, once the agent has decided; before that a missing marker
      // would prove nothing.
      EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
  }
}

// What the daemon hears from its active agent.
struct Heard : SNDaemonServerDelegate {
  // Kept in order of arrival, so a test can detect repeated or swapped reports as well as missing
  // ones.
  std::vector<std::string> reports;
  void daemonServerClientDidExecuteSurveillanceStart(SNDaemonServer*,
                                                     const SNDaemonClientHandle&) override {
    reports.push_back("executed start");
  }
  void daemonServerClientDidExecuteSurveillanceStop(SNDaemonServer*,
                                                    const SNDaemonClientHandle&) override {
    reports.push_back("executed stop");
  }
  void daemonServerClientDidCancelSurveillanceStart(SNDaemonServer*,
                                                    const SNDaemonClientHandle&) override {
    reports.push_back("cancelled start");
  }
};

TEST_F(TollanUserAgentTest, ReportsShownStartsStopsAndACancelledStartItself) {
  SNDaemonServer server(bus.get());
  Heard heard;
  server.setDelegate(&heard);
  server.start();
  TestAgent::Options options;
  options.reportsItself = true;
  TestAgent agent(loop, options);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  agent.send("register");
  ASSERT_TRUE(agent.waitFor("reply registerClient ok"));

  server.startSurveillanceWithDelay(false);
  EXPECT_TRUE(agent.waitFor("sent clientDidExecuteSurveillanceStart"));
  server.stopSurveillance();
  EXPECT_TRUE(agent.waitFor("sent clientDidExecuteSurveillanceStop"));
  // The agent's line comes through its output pipe and the daemon's callback through the bus, so
  // one can arrive before the other.
  EXPECT_TRUE(loop.runUntil([&] { return heard.reports.size() == 2; }, seconds(5)));
  EXPECT_EQ(heard.reports, (std::vector<std::string>{"executed start", "executed stop"}));

  // A delayed start counts down the arming delay (the setting's default of 20 s here), which the
  // user cancels.
  server.startSurveillanceWithDelay(true);
  EXPECT_TRUE(agent.waitFor("arming 20"));
  agent.send("cancel");
  EXPECT_TRUE(agent.waitFor("sent clientDidCancelSurveillanceStart"));
  EXPECT_TRUE(loop.runUntil([&] { return heard.reports.size() == 3; }, seconds(5)));
  EXPECT_EQ(heard.reports.back(), "cancelled start");
  agent.send("cancel");
  EXPECT_TRUE(agent.waitFor("nothing to cancel"));
  // count() includes lines already taken. The one match is the immediate start above; the
  // cancelled one must not have added a second.
  EXPECT_EQ(agent.count("sent clientDidExecuteSurveillanceStart"), 1u);
}

TEST_F(TollanUserAgentTest, ReportsTheSettingsItReads) {
  TestAgent agent(loop);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  agent.send("settings");
  auto line = agent.waitFor("settings ");
  ASSERT_TRUE(line);
  for (const char* key : {"shouldShowOSXLockScreen=", "shouldHideLockScreen=",
                          "shouldPlayUISounds=", "shouldShowStatusItem="})
    EXPECT_NE(line->find(key), std::string::npos) << key << " in " << *line;
}

// The agent's own log file, written by the log writer, is what the log collection takes.
TEST_F(TollanUserAgentTest, ItsLogFileIsCollected) {
  TestFolder homeFolder;
  const std::string& home = homeFolder.path();
  {
    TestAgent::Options options;
    options.home = home;
    options.username = "logging-agent";
    TestAgent agent(loop, options);
    ASSERT_TRUE(agent.isReady()) << agent.error();
    agent.send("settings");
    ASSERT_TRUE(agent.waitFor("settings "));
    // The destructor's SIGKILL would leave no time to flush the log, so the agent is asked to end
    // first.
    agent.send("quit");
    ASSERT_TRUE(agent.waitFor("bye"));
    loop.runFor(seconds(0.5));  // the agent flushes its log as it ends
  }
  std::string logs = home + "/.local/state/tollan";
  struct stat st;
  ASSERT_EQ(stat((logs + "/TollanUserAgent.log").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);

  KVLogFetcher::Locations locations;
  // The test never creates this folder, which leaves the agent's own logs as the source.
  locations.localLogsFolder = home + "/no-local-logs";
  locations.userLogsFolder = logs;
  locations.temporaryFolder = home;
  std::string archive =
      KVLogFetcher::collectLogs({KVLogProducer{"TollanUserAgent", true}}, locations);
  EXPECT_FALSE(archive.empty());
  std::ifstream merged(home + "/tollan_logs.records", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(merged)), std::istreambuf_iterator<char>());
  std::vector<KVLogCollectedRecord> records;
  KVLogFetcher::splitRecords(bytes, records);
  bool sawReady = false, sawBye = false;
  for (const auto& r : records) {
    // One text comes from the agent's start and the other from its end, so finding both shows that
    // the collected log spans the whole run.
    sawReady |= r.bytes.find("ready ") != std::string::npos;
    sawBye |= r.bytes.find("bye") != std::string::npos;
  }
  EXPECT_TRUE(sawReady) << records.size() << " records";
  EXPECT_TRUE(sawBye);
}

}  // namespace
}  // namespace tollan
