#include "daemon/core/SNStatusService.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>

#include "platform/runloop/RunLoop.h"
#include "testing/loop/ScopedMainLoop.h"

TEST(SNStatusServiceTest, LastKnownStatusIsTheSmallestIntUntilAStatusArrives) {
  EXPECT_EQ(SNStatusService::lastKnownStatus(), INT_MIN);
}

TEST(SNNetworkServiceErrorTest, RequestCodesMapToServiceErrors) {
  const int expected[8] = {5, 4, 5, 2, 5, 5, 5, 5};
  for (int code = 0; code < 8; ++code)
    EXPECT_EQ(SNAuthenticatedNetworkService::_errorFromRequestError(code), expected[code]) << code;
}

namespace {

// Counts the status requests instead of sending them.
class CountingStatusService : public SNStatusService {
 public:
  explicit CountingStatusService(std::shared_ptr<int> counter = std::make_shared<int>(0))
      : SNStatusService("TOKEN", 18, 4, nullptr), count(std::move(counter)) {}
  void requestSensorStatus() override { ++*count; }
  int requests() const { return *count; }
  std::shared_ptr<int> count;
};

class SNStatusServiceRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { mainLoop_.emplace(loop); }
  void TearDown() override {
    loop.advance(tollan::seconds(120));
    mainLoop_.reset();
  }
  tollan::VirtualClock clock;
  tollan::RunLoop loop{clock};
  std::optional<tollan::ScopedMainLoop> mainLoop_;
};

}  // namespace

TEST_F(SNStatusServiceRetryTest, AtMostOneRetryIsPendingPerService) {
  auto service = std::make_shared<CountingStatusService>();
  // Every failure of an outage asks again (a push "update" each time, say): one chain only.
  for (int i = 0; i < 4; ++i)
    service->requestSensorStatusAfterDelay(30.0);
  EXPECT_TRUE(service->isRetryPending());
  loop.advance(tollan::seconds(29.9));
  EXPECT_EQ(service->requests(), 0);
  loop.advance(tollan::seconds(0.1));
  EXPECT_EQ(service->requests(), 1);
  EXPECT_FALSE(service->isRetryPending());
  loop.advance(tollan::seconds(300));
  EXPECT_EQ(service->requests(), 1);

  // Once it has run, the next failure schedules the next one.
  service->requestSensorStatusAfterDelay(30.0);
  loop.advance(tollan::seconds(30));
  EXPECT_EQ(service->requests(), 2);
}

TEST_F(SNStatusServiceRetryTest, ThePendingRetryOutlivesItsOwnerButAReleasedServiceAddsNone) {
  auto requests = std::make_shared<int>(0);
  auto service = std::make_shared<CountingStatusService>(requests);
  std::weak_ptr<CountingStatusService> weak = service;
  service->requestSensorStatusAfterDelay(30.0);
  service->ownerDidRelease();
  service.reset();
  ASSERT_FALSE(weak.expired()) << "the pending retry holds its service";
  loop.advance(tollan::seconds(30));
  EXPECT_EQ(*requests, 1);
  loop.runPending();
  EXPECT_TRUE(weak.expired());

  auto released = std::make_shared<CountingStatusService>();
  released->ownerDidRelease();
  released->requestSensorStatusAfterDelay(30.0);
  EXPECT_FALSE(released->isRetryPending());
}
