// The test fixture of the end-to-end programs: the sandbox's main loop and system bus, no settings
// files of an earlier case, and the fake service (REST and the push channel) with one account whose
// one alarm system holds this machine as its sensor. A case writes the settings it wants, starts
// the real daemon and watches it.
//
//   class MyTest : public TollandFixture { ... };
//   TEST_F(MyTest, GoesOnline) {
//     ASSERT_TRUE(writeSettings(signedIn()));
//     startDaemon();
//     ASSERT_TRUE(waitForLogins(1)) << daemon.tail();
//     ASSERT_TRUE(daemonSays("Starting surveillance..."));
//   }
//
// A fixture of its own calls this SetUp first and returns when it skipped or failed, and calls
// this TearDown last.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"
#include "testing/e2e/TollandHarness.h"
#include "testing/fake_service/FakePushEndpoint.h"
#include "testing/fake_service/FakeService.h"
#include "testing/sandbox/SandboxSupport.h"

namespace tollan::e2e {

inline constexpr char kToken[] = "T0ken+of/the=account";
inline constexpr char kEmail[] = "ann@example.com";
inline constexpr int kSensorID = 7;
inline constexpr int kAlarmSystemID = 4;

class TollandFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops the daemon, then lets go of the service, the bus and the loop.
  void TearDown() override;

  // Routes of the fixture's own, added before the service starts.
  virtual void addRoutes(fake::FakeService&) {}

  // The daemon with the test's environment; TOLLAN_E2E_ECHO copies its lines to standard error.
  void startDaemon();
  // The settings of the signed-in account, with `extra`.
  nlohmann::json signedIn(nlohmann::json extra = nlohmann::json::object()) const;
  // The account's alarm system armed or disarmed on the service; the daemon hears of it with the
  // next push update or status request.
  void setAlarm(bool on);
  // Waits for push connections whose login was accepted, `count` in all.
  bool waitForLogins(size_t count, Clock::Duration timeout = seconds(20));
  std::vector<fake::FakeRequest> waitForRequests(const char* method,
                                                 const std::string& path,
                                                 size_t count,
                                                 Clock::Duration timeout = seconds(20));
  // The first line of `process` from `*next` on that contains `text`; its index + 1 in `*next`.
  bool says(DaemonProcess& process,
            const std::string& text,
            size_t* next = nullptr,
            Clock::Duration timeout = seconds(15));
  bool daemonSays(const std::string& text,
                  size_t* next = nullptr,
                  Clock::Duration timeout = seconds(15)) {
    return says(daemon, text, next, timeout);
  }

  RunLoop loop;
  BusConnection* bus = nullptr;  // the sandbox's system bus
  std::unique_ptr<fake::FakeService> service;
  std::unique_ptr<fake::FakePushEndpoint> push;
  DaemonProcess daemon{TOLLAN_DAEMON_PATH};

 private:
  std::optional<sandbox::LoopAndBus> session_;
};

}  // namespace tollan::e2e
