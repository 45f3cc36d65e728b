// The Qt loop with the request layer, against the fake service: run by ctest inside the sandbox
// (testing/sandbox/run-in-sandbox), where the API host is the fake service on this machine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "foundation/http/KVHTTPRequest.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/qtloop/testing/ExecUntil.h"
#include "platform/runloop/RunLoop.h"
#include "testing/fake_service/FakeService.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan {
namespace {

using namespace std::chrono_literals;

// Members are destroyed in reverse order, so main_ ends while the loop it refers to still exists.
class RunLoopQtSandboxTest : public ::testing::Test {
 protected:
  RunLoop loop_{makeQtRunLoopBackend()};
  ScopedMainLoop main_{loop_};
};

TEST_F(RunLoopQtSandboxTest, AnHTTPCompletionArrivesOnTheGuiThread) {
  if (!std::getenv("TOLLAN_SANDBOX"))
    GTEST_SKIP() << "needs the sandbox (testing/sandbox/run-in-sandbox)";
  // A string cannot be built from a null pointer, so whatever sets TOLLAN_SANDBOX must set
  // TOLLAN_TEST_CERTS as well.
  std::string certs = std::getenv("TOLLAN_TEST_CERTS");
  fake::FakeService::Options options;
  options.port = 443;
  options.certificateFile = certs + "/service.crt";
  options.keyFile = certs + "/service.key";
  fake::FakeService service(options);
  std::string error;
  ASSERT_TRUE(service.start(&error)) << error;
  service.script("GET", "ping.json", {{fake::FakeResponse::withStatus(200), 1}});

  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  // A negative value stands for "not answered yet"; the wait below ends at the first result of 0
  // or more.
  int code = -1;
  bool onGui = false;
  auto request = KVHTTPRequest::GETRequestWithPath("ping.json", nullptr);
  request->startWithCompletionHandler([&](int result) {
    code = result;
    onGui = loop_.isCurrentThread();
  });
  // Gives up the test's own reference while the request is under way, so the completion must
  // arrive without the caller holding on to the object.
  request.reset();
  EXPECT_TRUE(execUntil([&] { return code >= 0; }, 30000ms));
  EXPECT_EQ(code, KVHTTPRequestErrorNone);
  EXPECT_TRUE(onGui);
  // Exactly one request reached the service, so nothing was sent twice.
  EXPECT_EQ(service.requests("GET", "ping.json").size(), 1u);
}

}  // namespace
}  // namespace tollan

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Made before the tests, because the backend's timers and notifiers need an application object,
  // and it outlives them all.
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
