#include "platform/capture/VideoDeviceWatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QTableView>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "platform/capture/V4L2Camera.h"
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
      {"udev sets its permissions", [&] { chmod((dev + "/video3").c_str(), 0660); }, false},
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

// When the kernel's queue overflows, the events lost may have been cameras: that counts as one
// change, even where every event that did arrive was of no interest.
TEST(VideoDeviceWatchTest, AnOverflowedQueueReportsOnce) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limitFile >> limit;
  if (limit <= 0 || limit > 200000)
    GTEST_SKIP() << "queue limit " << limit;
  tollan::RunLoop loop;
  tollan::TestFolder devFolder;
  int reports = 0;
  tollan::VideoDeviceWatch watch(loop, devFolder.path(), "", [&] { ++reports; });
  ASSERT_TRUE(watch.isWatching());
  // Names that do not count, more than the queue holds, before the loop reads any.
  for (long i = 0; i <= limit; ++i)
    ::close(::open((devFolder.path() + "/tty" + std::to_string(i)).c_str(),
                   O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  loop.runUntil([&] { return reports > 0; }, 2s);
  loop.runUntil([&] { return reports > 1; }, 200ms);
  EXPECT_EQ(reports, 1);
}

// The machine's enumeration over a device folder, counting how often the list asks it.
class CountedV4L2Cameras : public tollan::test::ListedCameras {
 public:
  explicit CountedV4L2Cameras(std::string folder) : v4l2_(std::move(folder)) {}
  std::vector<tollan::CaptureDeviceInfo> videoDevices() override {
    ++enumerations;
    std::vector<tollan::CaptureDeviceInfo> found;
    for (const tollan::V4L2Node& node : v4l2_.nodes())
      found.push_back({node.uniqueID, node.displayName});
    return found;
  }
  int enumerations = 0;

 private:
  tollan::V4L2CameraSystem v4l2_;
};

// A real character node in the watched folder, opened and closed by each enumeration as a camera
// node is (/dev/null's numbers: it opens like a device but is no camera). The list's own look at
// the node must not count as a change of the folder; a node coming and going each rebuild once.
TEST(VideoDeviceWatchTest, TheEnumerationsOwnLookAtANodeRebuildsNothing) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making a device node needs root";
  tollan::PrivateBus bus;
  ASSERT_TRUE(bus.isRunning()) << bus.error();
  tollan::TestFolder settings;
  auto store =
      SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(settings.path());
  tollan::TestFolder devFolder;
  const std::string& dev = devFolder.path();
  ASSERT_EQ(::mknod((dev + "/video0").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0)
      << std::strerror(errno);
  CountedV4L2Cameras cameras(dev);
  tollan::RunLoop loop;

  SNVideoDevicePreferenceController::Sources sources;
  sources.cameras = &cameras;
  sources.defaults = store.get();
  sources.loop = &loop;
  sources.deviceFolder = dev;
  sources.clipFolder = "";
  SNVideoDevicePreferenceController controller(sources);
  ASSERT_EQ(cameras.enumerations, 1);
  // Anything the first rebuild caused would arrive well within this.
  loop.runUntil([&] { return cameras.enumerations > 1; }, 1s);
  EXPECT_EQ(cameras.enumerations, 1) << "the enumeration reported itself";

  struct Case {
    const char* what;
    std::function<int()> change;
  } cases[] = {
      {"a node appears",
       [&] { return ::mknod((dev + "/video1").c_str(), S_IFCHR | 0666, makedev(1, 3)); }},
      {"a node goes", [&] { return ::unlink((dev + "/video0").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = cameras.enumerations;
    ASSERT_EQ(c.change(), 0) << std::strerror(errno);
    EXPECT_TRUE(loop.runUntil([&] { return cameras.enumerations > before; }, 2s));
    loop.runUntil([&] { return cameras.enumerations > before + 1; }, 500ms);
    EXPECT_EQ(cameras.enumerations, before + 1);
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
  tollan::test::ClipCameras cameras(clips.path());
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
