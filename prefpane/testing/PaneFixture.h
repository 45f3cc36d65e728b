// The ground the pane's test programs build the pane on: a private bus for the suite, Qt's loop
// serving the main run loop, the process's system bus connection on that loop, and the system and
// per-user stores in the test's own folder, all in place for one test and taken down after it.
// A test program derives its fixture from PaneFixture and loads the pane with its own services.
//
//   class TollanPreferencePaneTest : public tollan::test::PaneFixture { ... };
//   TEST_F(TollanPreferencePaneTest, ...) { load(services); tollan::waitUntil([&] { return ...; });
//   }
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/testing/PaneProbe.h"
#include "testing/bus/PrivateBus.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"
#include "testing/qt/Wait.h"

namespace tollan::test {

class PaneFixture : public ::testing::Test {
 protected:
  // With `virtualTime` the main loop runs on clock_, which only the test moves (loop_.advance()).
  explicit PaneFixture(bool virtualTime = false) : virtualTime_(virtualTime) {}

  static void SetUpTestSuite() { bus_ = new tollan::PrivateBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  // The stores bind the system bus when they are made, so they come after it.
  void SetUp() override {
    ASSERT_TRUE(bus_->isRunning()) << bus_->error();
    systemBus_.emplace(loop_);
    useSystemStore(
        SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder_ / "system"));
    userStore_ =
        SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorUserDefaults>>(folder_ / "user");
    useUserStore_.emplace(SNSensorDefaults::currentUserProcessDefault(), *userStore_);
  }

  // The pane goes first and its last posted work runs; the stores, the bus and the loop go with
  // the fixture, after everything a derived fixture holds.
  void TearDown() override {
    pane_.reset();
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

  // Makes `store` the process's system store for the rest of the test, in place of the one in
  // the folder; before load(), since the pane keeps the store it found.
  void useSystemStore(std::shared_ptr<SNSensorDefaults> store) {
    useSystemStore_.reset();
    systemStore_ = std::move(store);
    useSystemStore_.emplace(SNSensorDefaults::systemProcessDefault(), *systemStore_);
  }

  // The host's steps.
  void load(TollanPreferencePaneServices services) {
    window_ = std::make_unique<QMainWindow>();
    pane_ = std::make_unique<TollanPreferencePane>(std::move(services));
    window_->setCentralWidget(pane_->assignMainView());
    pane_->mainViewDidLoad();
    window_->show();
    pane_->didSelect();
  }

  tollan::BusConnection& connection() { return systemBus_->connection(); }

  // Answers once every notification this process has posted so far has come back from the bus:
  // the bus keeps one sender's messages in order, so a marker posted now comes back after them.
  bool flushBus() {
    bool back = false;
    tollan::ScopedObservation marker = connection().observe(
        "TollanTestBusMarker", [&back](const tollan::DistributedNotification&) { back = true; });
    connection().postNotification("TollanTestBusMarker");
    return tollan::waitUntil([&] { return back; });
  }

  // The pane's widget of that object name, in its window, its sheets or its alerts.
  template <class T = QWidget>
  T* find(const char* name) const {
    T* found = paneWidget<T>(window_.get(), name);
    if (!found)
      ADD_FAILURE() << "no " << name << " in the pane's window";
    return found;
  }
  TollanPreferencePaneProbe probe() { return TollanPreferencePaneProbe(*pane_); }

  inline static tollan::PrivateBus* bus_ = nullptr;
  tollan::VirtualClock clock_;
  const bool virtualTime_;
  tollan::RunLoop loop_{tollan::makeQtRunLoopBackend(), virtualTime_
                                                            ? static_cast<tollan::Clock&>(clock_)
                                                            : tollan::Clock::system()};
  tollan::TestFolder folder_;

 private:
  tollan::ScopedMainLoop main_{loop_};
  std::optional<tollan::ScopedSystemBus> systemBus_;
  std::shared_ptr<SNSensorDefaults> systemStore_, userStore_;
  std::optional<tollan::ScopedOverride<SNSensorDefaults>> useSystemStore_, useUserStore_;

 protected:
  std::unique_ptr<QMainWindow> window_;
  std::unique_ptr<TollanPreferencePane> pane_;
};

}  // namespace tollan::test
