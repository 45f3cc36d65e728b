// The pane shows as enabled the camera that the daemon arms while no camera is enabled: both
// take it from platform/capture's one rule, over the same enumeration. Here the real
// surveillance controller arms on two clip cameras while the camera list shows them.
#include <QTableView>

#include <gtest/gtest.h>

#include <chrono>

#include "daemon/core/SNDaemonServer.h"
#include "daemon/surveillance/SNAppleRemoteInterface.h"
#include "daemon/surveillance/SNSurveillanceController.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/input/RemoteControl.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/cameras/CameraTestSupport.h"
#include "prefpane/cameras/SNVideoDevicePreferenceController.h"
#include "testing/bus/PrivateBus.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/clips/TestClips.h"
#include "testing/files/TestFolder.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using namespace std::chrono_literals;

class NoRemote : public tollan::RemoteDeviceFinder {
 public:
  std::unique_ptr<tollan::RemoteDevice> openRemote() override { return nullptr; }
};

TEST(DefaultCameraTest, PaneAndDaemonPickTheSameCamera) {
  tollan::PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << bus.error();
  tollan::ScopedMainLoop main;
  tollan::RunLoop& loop = main.loop();
  tollan::ScopedSystemBus systemBus(loop);
  tollan::SystemLogCapture log;
  KVLogSetLevel("*", KVLogLevelTrace);

  tollan::TestFolder testFolder;
  const std::string& folder = testFolder.path();
  auto store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder);
  tollan::ScopedOverride<SNSensorDefaults> useStore(SNSensorDefaults::systemProcessDefault(),
                                                    *store);
  // Stored, but disabled: neither side may take it for an enabled camera.
  ASSERT_TRUE(store->setValue(
      nlohmann::json::array({{{"uid", "clip:yard.mp4"}, {"name", "yard"}, {"enabled", false}}}),
      SNUserDefaultsVideoDevicesKey));

  tollan::clips::ClipFolder clips;
  tollan::clips::ClipSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 1;
  ASSERT_FALSE(clips.add("yard.mp4", spec).empty());
  ASSERT_FALSE(clips.add("hall.mp4", spec).empty());
  tollan::test::ClipCameras cameras(clips.path());
  // The daemon reaches the cameras through the process's capture system.
  tollan::ScopedOverride<tollan::CaptureSystem> useCameras(tollan::CaptureSystem::processDefault(),
                                                           cameras);

  SNVideoDevicePreferenceController::Sources sources;
  sources.cameras = &cameras;
  sources.defaults = store.get();
  sources.loop = &loop;
  sources.deviceFolder = "";
  sources.clipFolder = "";
  SNVideoDevicePreferenceController pane(sources);
  QTableView* table = pane.videoDevicesTableView();
  std::vector<std::string> shownEnabled;
  for (int row = 0; row < pane.numberOfRowsInTableView(table); ++row)
    if (pane.tableViewObjectValue(table, 0, row) == true)
      shownEnabled.push_back(pane.tableViewObjectValue(table, 1, row).get<std::string>());

  {
    SNDaemonServer server;
    server.start();
    SNAppleRemoteInterface::Options remoteOptions;
    remoteOptions.unlockSequencePath = folder + "/no-unlock-file";
    remoteOptions.finder = std::make_unique<NoRemote>();
    SNAppleRemoteInterface remote(loop, std::move(remoteOptions));
    SNSurveillanceControllerEnvironment environment;
    environment.server = &server;
    environment.remote = &remote;
    environment.preventSystemSleep = [](bool) {};
    environment.executeScript = [](bool) {};
    environment.temporaryDirectory = folder + "/";
    SNSurveillanceController daemon(7, std::string("T0K"), nullptr, std::move(environment));
    daemon.startSurveillanceImmediately();
    EXPECT_EQ(daemon.numberOfCameras(), 1);
    daemon.stopSurveillance();
    loop.runUntil([&] { return server.isIdle(); }, 5s);
  }

  // The clips list in name order, so the rule's first camera is "hall", not the stored "yard".
  ASSERT_EQ(shownEnabled, std::vector<std::string>{"hall"});
  EXPECT_TRUE(log.contains("No preferred video device available, adding default one"));
  EXPECT_TRUE(log.contains("Active device: clip:hall.mp4 -- hall"));
}

}  // namespace
