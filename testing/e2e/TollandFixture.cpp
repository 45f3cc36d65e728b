/*
 * Builds the sandboxed surroundings of a daemon test, takes them down in reverse, and offers waits
 * that run the loop until the fake service or a log shows what a case expects. The waits share
 * `loop`, so bus and service events are handled while they block.
 */
#include "testing/e2e/TollandFixture.h"

#include <cstdlib>

namespace tollan::e2e {

void TollandFixture::SetUp() {
  // The skip returns from this function only, so a derived SetUp has to check IsSkipped() itself.
  if (!sandbox::isInside())
    GTEST_SKIP() << sandbox::kSkipReason;
  session_.emplace(loop);
  bus = &session_->bus();
  removeSettings();

  service = std::make_unique<fake::FakeService>(sandbox::serviceOptions(/*plainPort=*/true));
  addRoutes(*service);
  push = std::make_unique<fake::FakePushEndpoint>(*service);
  service->addAccount(sandbox::sensorAccount(kEmail, "secret", kToken, kAlarmSystemID, kSensorID));
  std::string error;
  ASSERT_TRUE(service->start(&error)) << error;
}

void TollandFixture::TearDown() {
  // gtest also calls TearDown after a skip, when nothing was built.
  if (!sandbox::isInside())
    return;
  // The daemon goes while its service still exists; `push` refers to the service and `bus` points
  // into session_, so both go before their owners.
  daemon.stop();
  push.reset();
  service.reset();
  bus = nullptr;
  session_.reset();
}

void TollandFixture::startDaemon() {
  std::string error;
  ASSERT_TRUE(daemon.start(&error, std::getenv("TOLLAN_E2E_ECHO") != nullptr)) << error;
}

nlohmann::json TollandFixture::signedIn(nlohmann::json extra) const {
  nlohmann::json values = {{"token", kToken}, {"username", kEmail}};
  // update() overwrites, so a key in `extra` replaces the default token or username.
  values.update(extra);
  return values;
}

void TollandFixture::setAlarm(bool on) {
  service->updateAccount(
      kToken, [on](fake::FakeAccount& account) { account.alarmSystems[0]["switch_status"] = on; });
}

bool TollandFixture::waitForLogins(size_t count, Clock::Duration timeout) {
  return loop.runUntil(
      [&] {
        // Counts from the whole list on each check; refused logins add 0.
        size_t accepted = 0;
        for (const auto& login : push->logins())
          accepted += login.accepted;
        return accepted >= count;
      },
      timeout);
}

std::vector<fake::FakeRequest> TollandFixture::waitForRequests(const char* method,
                                                               const std::string& path,
                                                               size_t count,
                                                               Clock::Duration timeout) {
  loop.runUntil([&] { return service->requests(method, path).size() >= count; }, timeout);
  // Also answers after a timeout, perhaps with fewer than `count`, so callers check the size.
  return service->requests(method, path);
}

bool TollandFixture::says(DaemonProcess& process,
                          const std::string& text,
                          size_t* next,
                          Clock::Duration timeout) {
  size_t index = 0;
  bool found = process.waitForLine(loop, text, timeout, next ? *next : 0, &index).has_value();
  if (found && next)
    *next = index + 1;
  return found;
}

}  // namespace tollan::e2e
