#include "platform/power/SystemPower.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/bus/BusNative.h"
#include "platform/power/testing/FakeLogind.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"

namespace tollan {
namespace {

class SystemPowerTest : public PrivateBusTest {
 protected:
  SystemPowerTest() : PrivateBusTest(kVirtualTime) {}

  // Registers and answers whether logind took the sleep delay lock.
  bool registerPower() {
    power = std::make_unique<SystemPower>(*bus, "tester");
    std::optional<bool> ok;
    power->registerForSystemPower([this](PowerMessage m) { heard.push_back(m); },
                                  [&ok](bool result) { ok = result; });
    EXPECT_TRUE(waitFor([&] { return ok.has_value(); }));
    return ok.value_or(false);
  }

  std::unique_ptr<FakeLogind> logind;
  std::unique_ptr<SystemPower> power;
  std::vector<PowerMessage> heard;
};

TEST_F(SystemPowerTest, IdleLockFollowsTheRequests) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  ASSERT_TRUE(registerPower());
  EXPECT_TRUE(power->holdsSleepDelay());
  EXPECT_EQ(logind->heldLocks("sleep", "delay"), 1u);

  struct Step {
    bool allowed;
    size_t held;
  } steps[] = {{false, 1}, {false, 1}, {true, 0}, {true, 0}, {false, 1}, {true, 0}};
  for (const Step& s : steps) {
    power->setIdleSleepAllowed(s.allowed);
    EXPECT_TRUE(waitFor([&] {
      return logind->heldLocks("idle", "block") == s.held &&
             power->holdsIdleBlock() == (s.held > 0);
    })) << "allowed "
        << s.allowed;
  }
  // Taken twice in six steps: a repeated request takes no second lock.
  EXPECT_EQ(logind->inhibitCalls(), 3u);

  // A request taken back before logind answered leaves no lock behind.
  power->setIdleSleepAllowed(false);
  power->setIdleSleepAllowed(true);
  loop.runFor(seconds(0.2));
  EXPECT_EQ(logind->heldLocks("idle", "block"), 0u);
  EXPECT_FALSE(power->holdsIdleBlock());
}

// The bus refuses a caller's calls while too many of them are pending; a refused idle lock must
// not leave an armed machine free to sleep.
TEST_F(SystemPowerTest, ARefusedIdleLockIsAskedForAgainWithGrowingDelays) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  ASSERT_TRUE(registerPower());
  SystemLogCapture log;
  logind->refuseInhibit(3);
  power->setIdleSleepAllowed(false);
  ASSERT_TRUE(waitFor([&] { return log.count("No idle lock from logind") == 1; }));
  EXPECT_TRUE(log.contains("; asking again in 1 s"));

  // Asked again after 1, 2 and 4 s; the third retry is granted.
  struct Step {
    double wait;
    size_t refused;
    bool held;
  } steps[] = {{0.5, 1, false}, {0.5, 2, false}, {1.5, 2, false}, {0.5, 3, false},
               {3.5, 3, false}, {0.5, 3, true}};
  for (const Step& s : steps) {
    loop.advance(seconds(s.wait));
    // Each refusal has reached the lock's owner, and set its next try, before time goes on.
    EXPECT_TRUE(waitFor([&] {
      return logind->refusedInhibitCalls() == s.refused && power->holdsIdleBlock() == s.held &&
             log.count("No idle lock from logind") == s.refused;
    })) << "after " << s.wait << " s more";
    loop.runFor(seconds(0.05));
    EXPECT_EQ(logind->refusedInhibitCalls(), s.refused);
  }
  EXPECT_EQ(logind->heldLocks("idle", "block"), 1u);
  EXPECT_TRUE(log.contains("; asking again in 2 s"));
  EXPECT_TRUE(log.contains("; asking again in 4 s"));

  // Once the lock is no longer wanted, a refusal is not retried.
  power->setIdleSleepAllowed(true);
  logind->refuseInhibit(1);
  power->setIdleSleepAllowed(false);
  ASSERT_TRUE(waitFor([&] { return log.count("No idle lock from logind") == 4; }));
  power->setIdleSleepAllowed(true);
  loop.advance(seconds(120));
  loop.runFor(seconds(0.1));
  EXPECT_EQ(logind->inhibitCalls(), 2u);  // the sleep delay and the one granted idle lock
  EXPECT_EQ(logind->heldLocks("idle", "block"), 0u);
}

TEST_F(SystemPowerTest, SleepIsHeldUntilAllowedAndTheLockComesBack) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  ASSERT_TRUE(registerPower());

  logind->emitPrepareForSleep(true);
  ASSERT_TRUE(waitFor([&] { return heard.size() == 1; }));
  EXPECT_EQ(heard[0], PowerMessage::kSystemWillSleep);
  EXPECT_EQ(logind->heldLocks("sleep", "delay"), 1u);
  power->allowPowerChange();
  EXPECT_FALSE(power->holdsSleepDelay());
  EXPECT_TRUE(waitFor([&] { return logind->heldLocks("sleep", "delay") == 0; }));

  logind->emitPrepareForSleep(false);
  ASSERT_TRUE(waitFor([&] { return heard.size() == 2 && power->holdsSleepDelay(); }));
  EXPECT_EQ(heard[1], PowerMessage::kSystemHasPoweredOn);
  EXPECT_EQ(logind->heldLocks("sleep", "delay"), 1u);

  logind->emitPrepareForShutdown(true);
  ASSERT_TRUE(waitFor([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard[2], PowerMessage::kSystemWillPowerOff);
}

TEST_F(SystemPowerTest, OnlyLogindIsHeard) {
  logind = std::make_unique<FakeLogind>(loop);
  ASSERT_TRUE(logind->isRunning()) << logind->error();
  ASSERT_TRUE(registerPower());
  BusConnection impostor(loop);
  ASSERT_GE(sd_bus_emit_signal(sdBus(impostor), "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "PrepareForSleep", "b", 1),
            0);
  impostor.flush();
  // logind's own signal, sent after the impostor's, is the only one heard.
  logind->emitPrepareForShutdown(true);
  ASSERT_TRUE(waitFor([&] { return !heard.empty(); }));
  loop.runFor(seconds(0.1));
  EXPECT_EQ(heard, std::vector<PowerMessage>{PowerMessage::kSystemWillPowerOff});
}

TEST_F(SystemPowerTest, WithoutLogindRegistrationFails) {
  EXPECT_FALSE(registerPower());
  EXPECT_FALSE(power->holdsSleepDelay());
  power->setIdleSleepAllowed(false);
  loop.runFor(seconds(0.1));
  EXPECT_FALSE(power->holdsIdleBlock());
}

}  // namespace
}  // namespace tollan
