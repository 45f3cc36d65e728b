#include "prefpane/cameras/VideoDeviceWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QTableView>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "prefpane/cameras/CameraTestSupport.h"
#include "prefpane/cameras/SNVideoDevicePreferenceController.h"
#include "testing/bus/PrivateBus.h"
#include "testing/clips/TestClips.h"
#include "testing/files/TestFolder.h"

namespace {

using namespace std::chrono_literals;

// The watch on a folder standing in for /dev: only camera nodes count there, and /dev/v4l/by-id
// is followed once it appears.
TEST(VideoDeviceWatchTest, ReportsCameraNodesAndTheirStableNamesOnly) {
  tollan::RunLoop loop;
  tollan::TestFolder devFolder;
  const std::string& dev = devFolder.path();
  int reports = 0;
  tollan::VideoDeviceWatch watch(loop, dev, "", [&] { ++reports; });
  ASSERT_TRUE(watch.isWatching());

  struct Case {
    const char* what;
    std::function<void()> change;
    bool reported;
  } cases[] = {
      {"a terminal appears", [&] { std::ofstream(dev + "/ttyS9"); }, false},
      {"a camera node appears", [&] { std::ofstream(dev + "/video3"); }, true},
      {"udev sets its permissions", [&] { chmod((dev + "/video3").c_str(), 0660); }, true},
      {"the stable-name folder appears", [&] { mkdir((dev + "/v4l").c_str(), 0755); }, true},
      {"its by-id folder appears", [&] { mkdir((dev + "/v4l/by-id").c_str(), 0755); }, true},
      {"a stable name appears",
       [&] { ASSERT_EQ(symlink("../../video3", (dev + "/v4l/by-id/usb-Cam-index0").c_str()), 0); },
       true},
      {"the camera node goes", [&] { unlink((dev + "/video3").c_str()); }, true},
  };
  for (const Case& c : cases) {
    const int before = reports;
    c.change();
    loop.runUntil([&] { return reports > before; }, c.reported ? 2s : 200ms);
    EXPECT_EQ(reports > before, c.reported) << c.what;
  }
}

// Adding and removing a clip file in the clip folder rebuilds the camera list by itself.
TEST(VideoDeviceWatchTest, AClipFileAddedOrRemovedRebuildsTheCameraList) {
  tollan::PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << bus.error();
  tollan::TestFolder settings;
  auto store =
      SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(settings.path());
  tollan::clips::ClipFolder clips;
  sn::test::ClipCameras cameras(clips.path());
  tollan::RunLoop loop;

  SNVideoDevicePreferenceController::Sources sources;
  sources.cameras = &cameras;
  sources.defaults = store.get();
  sources.loop = &loop;
  sources.deviceFolder = "";
  sources.clipFolder = clips.path();
  SNVideoDevicePreferenceController controller(sources);
  QTableView* table = controller.videoDevicesTableView();
  auto rows = [&] { return controller.numberOfRowsInTableView(table); };
  auto name = [&](int row) { return controller.tableViewObjectValue(table, 1, row); };
  EXPECT_EQ(rows(), 0);

  tollan::clips::ClipSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 0.5;
  ASSERT_EQ(clips.add("hall.mp4", spec), "clip:hall.mp4");
  EXPECT_TRUE(loop.runUntil([&] { return rows() == 1; }, 5s));
  EXPECT_EQ(name(0), "hall");

  ASSERT_EQ(clips.add("yard.mp4", spec), "clip:yard.mp4");
  EXPECT_TRUE(loop.runUntil([&] { return rows() == 2; }, 5s));
  EXPECT_EQ(name(1), "yard");

  ASSERT_EQ(unlink((clips.path() + "/hall.mp4").c_str()), 0);
  EXPECT_TRUE(loop.runUntil([&] { return rows() == 1; }, 5s));
  EXPECT_EQ(name(0), "yard");
  // The one camera left is the default and is shown enabled.
  EXPECT_EQ(controller.tableViewObjectValue(table, 0, 0), true);
}

}  // namespace
