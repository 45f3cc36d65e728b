#include "daemon/core/SNIgnoredSenderLog.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::seconds;
using tollan::Clock;

TEST(SNIgnoredSenderLogTest, OneReportPerSenderAndIntervalWithTheCountHeldBack) {
  SNIgnoredSenderLog log;
  const Clock::TimePoint t0{};
  struct Step {
    int64_t sender;
    int at;  // seconds after t0
    std::optional<uint64_t> report;
  } steps[] = {
      {65534, 0, 0},             // first: reported at once
      {65534, 1, std::nullopt},  // held
      {65534, 59, std::nullopt},
      {1000, 59, 0},   // another sender has its own interval
      {-1, 59, 0},     // and so has "the bus could not tell"
      {65534, 60, 2},  // a minute after the report: reported with the two held
      {65534, 61, std::nullopt},
      {65534, 200, 1},
      {1000, 200, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.sender) + " at " + std::to_string(s.at));
    EXPECT_EQ(log.admit(s.sender, t0 + seconds(s.at)), s.report);
  }
  EXPECT_EQ(SNIgnoredSenderLog::describeHeld(0), "");
  EXPECT_EQ(SNIgnoredSenderLog::describeHeld(2), " (2 more ignored since the last report)");
}

TEST(SNIgnoredSenderLogTest, ManySendersStayBoundedAndNewOnesAreStillReported) {
  SNIgnoredSenderLog log;
  const Clock::TimePoint t0{};
  for (int64_t uid = 0; uid < 100000; ++uid)
    EXPECT_EQ(log.admit(uid, t0), 0u) << uid;
  // The newest senders are remembered: within the interval they stay quiet.
  EXPECT_EQ(log.admit(99999, t0 + seconds(1)), std::nullopt);
}

}  // namespace
