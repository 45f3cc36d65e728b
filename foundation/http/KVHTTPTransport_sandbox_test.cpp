// The HTTP client's time-outs against the fake service, inside the sandbox: they measure
// inactivity, not the length of a transfer. Short time-outs stand in for the request layer's 80 s.
#include "foundation/http/KVHTTPTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/http/KVHTTPRequest.h"
#include "testing/fake_service/FakeService.h"

namespace tollan {
namespace {

using fake::FakeResponse;
using fake::FakeService;
using namespace std::chrono_literals;

class KVHTTPTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* certs = std::getenv("TOLLAN_TEST_CERTS");
    if (!std::getenv("TOLLAN_SANDBOX") || !certs)
      GTEST_SKIP() << "needs the sandbox (testing/sandbox/run-in-sandbox)";
    FakeService::Options options;
    options.port = 443;
    options.certificateFile = std::string(certs) + "/service.crt";
    options.keyFile = std::string(certs) + "/service.key";
    service = std::make_unique<FakeService>(options);
    ASSERT_TRUE(service->start());
  }

  KVHTTPTransportResponse send(const std::string& path) {
    KVHTTPTransportRequest request;
    request.url = "https://" + std::string(KVServiceAPIHost()) + "/" + path;
    request.connectTimeout = seconds(1);
    request.inactivityTimeout = seconds(1);
    return KVHTTPTransportSend(request);
  }

  std::unique_ptr<FakeService> service;
};

TEST_F(KVHTTPTransportTest, StalledAnswerTimesOut) {
  FakeResponse stalled = FakeResponse::withStatus(200, "late");
  stalled.delay = 3000ms;
  service->script("GET", "stall", {{stalled, 0}});
  auto started = std::chrono::steady_clock::now();
  KVHTTPTransportResponse response = send("stall");
  EXPECT_EQ(response.failure, KVHTTPTransportFailure::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
}

TEST_F(KVHTTPTransportTest, MovingTransferOutlastsTheInactivityTimeOut) {
  FakeResponse slow = FakeResponse::withStatus(200, "abcdefg");
  slow.trickle = 300ms;
  service->script("GET", "slow", {{slow, 0}});
  auto started = std::chrono::steady_clock::now();
  KVHTTPTransportResponse response = send("slow");
  EXPECT_EQ(response.failure, KVHTTPTransportFailure::None) << response.underlyingText;
  EXPECT_EQ(response.body, "abcdefg");
  EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
}

}  // namespace
}  // namespace tollan
