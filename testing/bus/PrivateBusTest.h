// Fixture bases for tests over the suite's PrivateBus (PrivateBus.h).
//
// PrivateBusSuite starts the bus before a suite's first test and ends it after its last; every
// test first checks that it runs. A suite that wants a bus with options starts it itself:
//
//   class FooTest : public tollan::PrivateBusSuite {
//     static void SetUpTestSuite() { startPrivateBus({.serviceDirs = {...}}); }
//   };
//
// PrivateBusTest adds a loop of each test's own (on a VirtualClock when asked) and a connection
// `bus` on it to the suite's bus, and waitFor(), which runs the loop until a condition holds.
// A fixture that does more in SetUp calls the base first:
//
//   void SetUp() override {
//     ASSERT_NO_FATAL_FAILURE(PrivateBusTest::SetUp());
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoop.h"
#include "testing/bus/PrivateBus.h"

namespace tollan {

class PrivateBusSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startPrivateBus(); }
  static void TearDownTestSuite() { stopPrivateBus(); }
  static void startPrivateBus(const PrivateBus::Options& options = {}) {
    delete privateBus;
    privateBus = new PrivateBus(options);
  }
  static void stopPrivateBus() {
    delete privateBus;
    privateBus = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(privateBus->isRunning()) << privateBus->error(); }

  static inline PrivateBus* privateBus = nullptr;
};

class PrivateBusTest : public PrivateBusSuite {
 protected:
  enum Time { kRealTime, kVirtualTime };

  explicit PrivateBusTest(Time time = kRealTime)
      : loop(time == kVirtualTime ? static_cast<Clock&>(clock) : Clock::system()) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    bus = std::make_unique<BusConnection>(loop);
  }

  // Runs the loop until `done` holds, for at most `timeout` of real time.
  bool waitFor(const std::function<bool()>& done, Clock::Duration timeout = seconds(10)) {
    return loop.runUntil(done, timeout);
  }

  VirtualClock clock;  // the loop's clock with kVirtualTime
  RunLoop loop;
  std::unique_ptr<BusConnection> bus;
};

}  // namespace tollan
