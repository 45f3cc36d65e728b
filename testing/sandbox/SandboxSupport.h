// What the test programs that run inside the sandbox (run-in-sandbox) share: the fake service
// where the sandbox points the API and push hosts, this machine's identity there, a test's main
// loop with the sandbox's system bus, and the check that no log text holds a secret.
//
//   if (!sandbox::isInside())
//     GTEST_SKIP() << sandbox::kSkipReason;
//   session_.emplace(loop_);
//   service_ = std::make_unique<fake::FakeService>(sandbox::serviceOptions());
//   ...
//   EXPECT_EQ(sandbox::textsHolding(log_.lines(), sandbox::secretParts(kToken, kPassword)),
//             std::vector<std::string>());
#pragma once

#include <string>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan::sandbox {

inline constexpr char kSkipReason[] = "needs the sandbox (testing/sandbox/run-in-sandbox)";

// True inside the sandbox; a case that needs it skips elsewhere.
bool isInside();

// The folder of the sandbox's test CA and the certificates it signed.
std::string certificateFolder();

// The fake service on 127.0.0.1:443, with the service certificate of the sandbox's test CA; with
// `plainPort`, on port 80 as well.
fake::FakeService::Options serviceOptions(bool plainPort = false);

// This machine's identity inside the sandbox: eth0's address as 12 lower-case hex digits.
std::string ethernetID();

// An account with one alarm system, disarmed, whose one sensor is this machine, at "Office".
fake::FakeAccount sensorAccount(const std::string& email,
                                const std::string& password,
                                const std::string& token,
                                int alarmSystemID,
                                int sensorID);

// `loop` as the main loop, and a connection to the sandbox's system bus on it, for as long as the
// object lives. The connection goes first.
class LoopAndBus {
 public:
  explicit LoopAndBus(RunLoop& loop) : mainLoop_(loop), systemBus_(loop) {}
  BusConnection& bus() { return systemBus_.connection(); }

 private:
  ScopedMainLoop mainLoop_;
  ScopedSystemBus systemBus_;
};

// A token and a password as no log text may carry them: whole, in parts, and the start of each as
// a URL carries it.
std::vector<std::string> secretParts(const std::string& token, const std::string& password);
// Each text that holds one of `secrets`, as "\"<secret>\" in: <text>"; empty when none does.
std::vector<std::string> textsHolding(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& secrets);

}  // namespace tollan::sandbox
