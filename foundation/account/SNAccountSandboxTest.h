// What the account requests' tests share: the fake online service on the API host inside the
// sandbox (real TLS against the sandbox's test CA), a main loop of their own, pauses between
// attempts recorded instead of slept, and a check after every test that neither the token nor the
// password reached the log buffer file or the system log. Outside the sandbox every case is
// skipped.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/http/testing/SandboxRequestLayer.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/fake_service/FakeService.h"

namespace tollan::account::test {

inline constexpr const char* kEmail = "ann@example.com";
inline constexpr const char* kPassword = "pa55:W0rd&%x";
inline constexpr const char* kToken = "T0k3n+Zq9/xY7=vu";

class SNAccountSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the main loop until the object has been let go of by every request that held it, so each
  // of its delegate calls has come in and no later one can.
  template <typename T>
  void runUntilReleased(std::shared_ptr<T>& object) {
    std::weak_ptr<T> weak = object;
    object.reset();
    EXPECT_TRUE(loop.runUntil([&] { return weak.expired(); }, std::chrono::seconds(30)));
  }

  // Requests time out after this long from now on, in place of the request layer's 80 s.
  static void setRequestTimeOut(std::chrono::milliseconds timeout);

  // Every text the log buffer file and the system log received during the test.
  std::vector<std::string> loggedTexts();
  bool logged(const std::string& text);

  RunLoop loop;
  SystemLogCapture systemLog;
  std::unique_ptr<fake::FakeService> service;
  std::vector<double> pauses;  // written by the request workers, read once they are done
  void recordPause(Clock::Duration d);

 private:
  FakeRetryPause pause_{[this](Clock::Duration d) { recordPause(d); }};
  std::optional<SandboxRequestLayer> requests_;
  std::string logPath_;
  bool active_ = false;
};

}  // namespace tollan::account::test
