#include "daemon/SNDaemonController.h"

#include <gtest/gtest.h>

TEST(SNDaemonControllerTest, ConnectorStatusesMapToDaemonStatuses) {
  const int expected[] = {1, 6, 4, 5, 3, 1, 1, 0, 2};
  for (int connector = 0; connector <= 8; ++connector)
    EXPECT_EQ(SNDaemonStatusForConnectorStatus(connector), expected[connector]) << connector;
  EXPECT_EQ(SNDaemonStatusForConnectorStatus(9), SNSensorDaemonStatusUnknown);
  EXPECT_EQ(SNDaemonStatusForConnectorStatus(-1), SNSensorDaemonStatusUnknown);
}
