// The HTTP client's time-outs against the fake service, inside the sandbox: they measure
// inactivity, not the length of a transfer. Short time-outs stand in for the request layer's 80 s.
#include "foundation/http/KVHTTPTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "foundation/http/KVHTTPRequest.h"
#include "testing/fake_service/FakeService.h"

// The largest block the current thread asks for while tracking is on: the transfer runs on the
// test's thread, the fake service on threads of its own.
namespace {
thread_local bool tTracking = false;
thread_local size_t tLargest = 0;
}  // namespace

// These replace the global pair, so malloc and free are each other's match here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  if (tTracking && n > tLargest)
    tLargest = n;
  if (void* p = std::malloc(n ? n : 1))
    return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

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

// A body past the limit ends the transfer as a failure of its own, before it is held whole: with
// its length announced at once, without it when the limit is reached.
TEST_F(KVHTTPTransportTest, ABodyPastTheLimitFailsWithoutBeingHeld) {
  const size_t limit = KVHTTPTransportMaxBodyBytes;
  EXPECT_EQ(limit, 16u * 1024 * 1024);
  struct {
    const char* name;
    size_t size;
    bool chunked;
    bool taken;
  } cases[] = {
      {"80 MiB, length announced", 80 * 1024 * 1024, false, false},
      {"80 MiB, chunked", 80 * 1024 * 1024, true, false},
      {"the limit itself, chunked", limit, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse big = FakeResponse::withStatus(200, std::string(c.size, 'x'));
    big.contentType = "text/plain";
    big.chunked = c.chunked;
    service->script("GET", "big", {{big, 1}});
    tLargest = 0;
    tTracking = true;
    KVHTTPTransportResponse response = send("big");
    tTracking = false;
    if (c.taken) {
      EXPECT_EQ(response.failure, KVHTTPTransportFailure::None) << response.underlyingText;
      EXPECT_EQ(response.body.size(), c.size);
      continue;
    }
    EXPECT_EQ(response.failure, KVHTTPTransportFailure::BodyTooLarge) << response.failureText;
    EXPECT_EQ(response.failureText, "The answer's body is larger than 16777216 bytes");
    EXPECT_TRUE(response.body.empty());
    // Growing a buffer up to the limit may ask for twice that at most; never for the whole body.
    EXPECT_LE(tLargest, 2 * limit);
  }
}

}  // namespace
}  // namespace tollan
