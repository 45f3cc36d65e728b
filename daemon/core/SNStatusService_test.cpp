#include "daemon/core/SNStatusService.h"

#include <gtest/gtest.h>

#include <climits>

TEST(SNStatusServiceTest, LastKnownStatusIsTheSmallestIntUntilAStatusArrives) {
  EXPECT_EQ(SNStatusService::lastKnownStatus(), INT_MIN);
}

TEST(SNNetworkServiceErrorTest, RequestCodesMapToServiceErrors) {
  const int expected[8] = {5, 4, 5, 2, 5, 5, 5, 5};
  for (int code = 0; code < 8; ++code)
    EXPECT_EQ(SNAuthenticatedNetworkService::_errorFromRequestError(code), expected[code]) << code;
}
