#include "daemon/surveillance/SNPowerManagement.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "platform/power/testing/FakeLogind.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"

namespace tollan {
namespace {

class SNPowerManagementTest : public PrivateBusTest {
 protected:
  void SetUp() override {
    KVLogSetLevel("*", KVLogLevelTrace);
    PrivateBusTest::SetUp();
  }
  void TearDown() override {
    power.reset();
    logind.reset();
    bus.reset();
  }

  void startWithLogind() {
    logind = std::make_unique<FakeLogind>(loop);
    ASSERT_TRUE(logind->isRunning()) << logind->error();
    power = std::make_unique<SNPowerManagement>(*bus, center);
    ASSERT_TRUE(waitFor([&] { return logind->heldLocks("sleep", "delay") == 1; }));
  }

  SystemLogCapture log;
  NotificationCenter center;
  std::unique_ptr<FakeLogind> logind;
  std::unique_ptr<SNPowerManagement> power;
};

TEST_F(SNPowerManagementTest, IdleSleepIsRefusedExactlyWhileTheFlagIsSet) {
  ASSERT_NO_FATAL_FAILURE(startWithLogind());
  EXPECT_TRUE(log.contains("Registering for sleep notifications..."));
  EXPECT_FALSE(power->isPreventingSystemSleep());
  EXPECT_EQ(logind->heldLocks("idle", "block"), 0u);

  struct Step {
    bool prevent;
    const char* logText;
  } steps[] = {{true, "Preventing system sleep"}, {true, "Preventing system sleep"},
               {false, "Enabling system sleep"},  {true, "Preventing system sleep"},
               {false, "Enabling system sleep"},  {false, "Enabling system sleep"}};
  for (const Step& s : steps) {
    log.clear();
    if (s.prevent)
      power->preventSystemSleep();
    else
      power->enableSystemSleep();
    EXPECT_EQ(power->isPreventingSystemSleep(), s.prevent);
    EXPECT_TRUE(waitFor([&] {
      return logind->heldLocks("idle", "block") == (s.prevent ? 1u : 0u);
    })) << "prevent "
        << s.prevent;
    EXPECT_TRUE(log.contains(s.logText));
  }
}

TEST_F(SNPowerManagementTest, ForcedSleepIsAnnouncedBeforeTheDelayLockGoes) {
  ASSERT_NO_FATAL_FAILURE(startWithLogind());
  std::vector<size_t> heldWhenPosted;
  center.addObserver(
      SNPowerManagementSystemWillForceSleepNotification, nullptr,
      [&](const Notification&) { heldWhenPosted.push_back(logind->heldLocks("sleep", "delay")); });
  // Whether or not surveillance runs, a forced sleep goes ahead after the notification.
  for (bool surveilling : {false, true}) {
    SCOPED_TRACE(surveilling ? "surveilling" : "idle");
    if (surveilling)
      power->preventSystemSleep();
    heldWhenPosted.clear();
    log.clear();

    logind->emitPrepareForSleep(true);
    ASSERT_TRUE(waitFor([&] { return logind->heldLocks("sleep", "delay") == 0; }));
    EXPECT_EQ(heldWhenPosted, std::vector<size_t>{1});
    EXPECT_TRUE(log.contains("System will enter forced sleep, sending notification"));

    logind->emitPrepareForSleep(false);
    ASSERT_TRUE(waitFor([&] { return logind->heldLocks("sleep", "delay") == 1; }));
    EXPECT_TRUE(waitFor([&] { return log.contains("System will power on"); }));
  }

  heldWhenPosted.clear();
  logind->emitPrepareForShutdown(true);
  EXPECT_TRUE(waitFor([&] { return log.contains("System will power off"); }));
  EXPECT_TRUE(heldWhenPosted.empty());
}

TEST_F(SNPowerManagementTest, WithoutLogindTheDaemonRunsWithoutPowerHandling) {
  power = std::make_unique<SNPowerManagement>(*bus, center);
  ASSERT_TRUE(waitFor([&] { return log.contains("IORegisterForSystemPower failed"); }));
  // logind turning up later changes nothing: no lock is taken.
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  power->preventSystemSleep();
  EXPECT_TRUE(power->isPreventingSystemSleep());
  loop.runFor(seconds(0.1));
  EXPECT_EQ(logind->inhibitCalls(), 0u);
  EXPECT_EQ(log.count("IORegisterForSystemPower failed"), 1u);
}

}  // namespace
}  // namespace tollan
