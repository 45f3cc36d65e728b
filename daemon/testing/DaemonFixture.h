// The world of a daemon test: a loop on a virtual clock that is the process's main loop, the
// suite's private bus as its system bus, the system log captured, and the system store in the
// test's folder; logging at trace level. A derived fixture lets its own objects go in its
// TearDown, then calls this one's, which ends the store, the bus and the main loop.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/bus/BusConnection.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/Clock.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan::test {

class DaemonFixture : public PrivateBusSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    mainLoop_.emplace(loop);
    systemBus.emplace(loop);
    folder = testFolder_.path();
    store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder);
    useStore.emplace(SNSensorDefaults::systemProcessDefault(), *store);
    KVLogSetLevel("*", KVLogLevelTrace);
  }
  void TearDown() override {
    useStore.reset();
    store.reset();
    systemBus.reset();
    mainLoop_.reset();
  }

  BusConnection& bus() { return systemBus->connection(); }

  SystemLogCapture log;
  VirtualClock clock;
  RunLoop loop{clock};
  std::optional<ScopedMainLoop> mainLoop_;
  std::optional<ScopedSystemBus> systemBus;
  TestFolder testFolder_;
  std::string folder;
  std::shared_ptr<SNSensorDefaults> store;
  std::optional<ScopedOverride<SNSensorDefaults>> useStore;
};

}  // namespace tollan::test
