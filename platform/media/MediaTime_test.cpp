#include "platform/media/MediaTime.h"

#include <gtest/gtest.h>

namespace tollan {
namespace {

TEST(MediaTimeTest, ComparesExactlyAcrossTimescales) {
  struct Case {
    MediaTime a, b;
    int expected;
  } cases[] = {
      {{1, 3, 0}, {333333333, 1000000000, 0}, 1},  // 1/3 s is just after 0.333333333 s
      {{900, 600, 0}, {1500, 1000, 0}, 0},
      {{-1, 600, 0}, {0, 1, 0}, -1},
      {MediaTime::indefinite(), {INT64_MAX / 2, 1, 0}, 1},
      {MediaTime::indefinite(), MediaTime::indefinite(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.expected) << c.a.value << "/" << c.a.timescale;
    EXPECT_EQ(compare(c.b, c.a), -c.expected);
  }
}

TEST(MediaTimeTest, ArithmeticKeepsTheFinerUnitAndIndefiniteSpreads) {
  MediaTime sum = add({1, 600, 0}, {1, 48000, 0});
  EXPECT_EQ(sum.timescale, 48000);
  EXPECT_EQ(sum.value, 81);
  MediaTime diff = subtract({15, 1, 0}, {300, 600, 0});
  EXPECT_DOUBLE_EQ(diff.seconds(), 14.5);
  EXPECT_TRUE(add(MediaTime::indefinite(), {1, 1, 0}).isIndefinite());
  EXPECT_EQ(MediaTime::fromSeconds(-0.3, 600).value, -180);
  EXPECT_EQ((MediaTime{-1, 1200, 0}).convertedTo(600).value, -1);  // half rounds away from zero
}

}  // namespace
}  // namespace tollan
