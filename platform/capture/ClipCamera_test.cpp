#include "platform/capture/ClipCamera.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "testing/clips/TestClips.h"

namespace tollan {
namespace {

// One short clip shared by the cases: 1.5 s of the moving block, so a loop comes quickly.
class ClipCameraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new clips::ClipFolder();
    clips::ClipSpec spec;
    spec.scene = clips::Scene::kLightingStep;
    spec.seconds = 1.5;
    spec.eventTime = 0.75;
    uid_ = folder_->add("step.mp4", spec);
    std::ofstream(folder_->path() + "/notes.txt") << "not a clip";
  }
  static void TearDownTestSuite() { delete folder_; }

  struct Frames {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<VideoFrame> frames;
    std::vector<uint8_t> firstLuma;  // Y (or G) of the centre pixel of each frame
    bool waitFor(size_t n, int seconds = 10) {
      std::unique_lock<std::mutex> lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return frames.size() >= n; });
    }
  };

  static VideoCaptureDevice::FrameHandler collect(Frames* out) {
    return [out](const VideoFrame& f) {
      std::lock_guard<std::mutex> lock(out->mutex);
      out->frames.push_back(f);
      const size_t bpp = f.pixelFormat == kPixelFormatYUVS ? 2 : 4;
      out->firstLuma.push_back(f.data[size_t(f.height / 2) * f.bytesPerRow +
                                      size_t(f.width / 2) * bpp + (bpp == 4 ? 2 : 0)]);
      out->cv.notify_all();
    };
  }

  static clips::ClipFolder* folder_;
  static std::string uid_;
};
clips::ClipFolder* ClipCameraTest::folder_ = nullptr;
std::string ClipCameraTest::uid_;

TEST_F(ClipCameraTest, EveryVideoFileIsACameraNamedClipAndItsFileName) {
  ASSERT_EQ(uid_, "clip:step.mp4");
  ClipCameraSystem system(folder_->path());
  auto devices = system.devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uniqueID, "clip:step.mp4");
  EXPECT_EQ(devices[0].displayName, "step");
  EXPECT_FALSE(system.deviceWithUniqueID("clip:notes.txt"));
  EXPECT_FALSE(system.deviceWithUniqueID("clip:../step.mp4"));
  EXPECT_FALSE(system.deviceWithUniqueID("step.mp4"));
  auto camera = system.deviceWithUniqueID(uid_);
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->isConnected());
  EXPECT_FALSE(camera->isInUseByAnotherApplication());
}

TEST_F(ClipCameraTest, DeliversTheRequestedSizeAndLayoutAndLoops) {
  struct {
    std::vector<uint32_t> formats;
    int w, h;
    uint32_t expected;
  } cases[] = {{{kPixelFormatARGB, kPixelFormatYUVS}, 640, 480, kPixelFormatYUVS},
               {{kPixelFormatARGB}, 320, 240, kPixelFormatARGB}};
  for (const auto& c : cases) {
    ClipCameraSystem system(folder_->path(), ClipCameraSystem::Pacing::kAsFastAsTaken);
    auto camera = system.deviceWithUniqueID(uid_);
    std::string error;
    ASSERT_TRUE(camera->open(&error)) << error;
    Frames got;
    ASSERT_TRUE(camera->startCapture({c.w, c.h, 20, c.formats}, collect(&got), &error)) << error;
    // Two passes and a bit: 1.5 s at 20 fps is 30 frames.
    ASSERT_TRUE(got.waitFor(70));
    camera->stopCapture();
    for (size_t i = 0; i < 70; ++i) {
      const VideoFrame& f = got.frames[i];
      ASSERT_EQ(f.width, c.w);
      ASSERT_EQ(f.height, c.h);
      ASSERT_EQ(f.pixelFormat, c.expected);
      ASSERT_EQ(f.bytesPerRow, size_t(c.w) * (c.expected == kPixelFormatYUVS ? 2 : 4));
      ASSERT_EQ(f.duration, 50000000);
      if (i > 0) {
        ASSERT_EQ(f.presentationTime - got.frames[i - 1].presentationTime, 50000000);
      }
    }
    // Dark before the step, bright after it, dark again on the second pass.
    EXPECT_LT(got.firstLuma[5] + 10, got.firstLuma[20]);
    EXPECT_NEAR(got.firstLuma[35], got.firstLuma[5], 3);
    EXPECT_NEAR(got.firstLuma[50], got.firstLuma[20], 3);
  }
}

// A clip slower than the request gives each picture once, at its own rate, as a camera would; a
// faster one is thinned to the requested rate. Either way no two frames in a row are one picture.
TEST_F(ClipCameraTest, EachPictureGoesOutOnceAtTheClipsRateUpToTheRequestedOne) {
  struct Case {
    int clipFps;
    int64_t frameSpacing;  // ns between frames at a 20 fps request
  } cases[] = {{10, 100000000}, {5, 200000000}, {40, 50000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clipFps) + " fps clip");
    clips::ClipFolder folder;
    clips::ClipSpec spec;
    spec.scene = clips::Scene::kStillWithNoise;  // every picture differs from the one before
    spec.fps = c.clipFps;
    spec.seconds = 1.0;
    spec.width = 160;
    spec.height = 120;
    const std::string uid = folder.add("rate.mp4", spec);
    ASSERT_FALSE(uid.empty());
    ClipCameraSystem system(folder.path(), ClipCameraSystem::Pacing::kAsFastAsTaken);
    auto camera = system.deviceWithUniqueID(uid);
    std::string error;
    ASSERT_TRUE(camera->open(&error)) << error;
    std::mutex mutex;
    std::vector<VideoFrame> frames;
    std::vector<std::vector<uint8_t>> pictures;
    ASSERT_TRUE(camera->startCapture(
        {160, 120, 20, {kPixelFormatYUVS}},
        [&](const VideoFrame& f) {
          std::lock_guard<std::mutex> lock(mutex);
          if (frames.size() >= 30)
            return;
          frames.push_back(f);
          pictures.emplace_back(f.data, f.data + f.bytesPerRow * f.height);
        },
        &error));
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (frames.size() >= 30)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    camera->stopCapture();
    ASSERT_EQ(frames.size(), 30u);
    for (size_t i = 1; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].presentationTime - frames[i - 1].presentationTime, c.frameSpacing);
      EXPECT_EQ(frames[i - 1].duration, c.frameSpacing);
      EXPECT_NE(pictures[i], pictures[i - 1]) << "the same picture twice in a row";
    }
  }
}

TEST_F(ClipCameraTest, RealTimePacingGivesTheRequestedRate) {
  ClipCameraSystem system(folder_->path());
  auto camera = system.deviceWithUniqueID(uid_);
  std::string error;
  ASSERT_TRUE(camera->open(&error));
  Frames got;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(camera->startCapture({640, 480, 20, {kPixelFormatYUVS}}, collect(&got), &error));
  ASSERT_TRUE(got.waitFor(11));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  camera->stopCapture();
  // Frame 11 is due 0.5 s after the first; never earlier.
  EXPECT_GE(elapsed, 0.49);
}

TEST_F(ClipCameraTest, StopDuringABlockedHandlerReturnsOnceTheHandlerIsFreed) {
  ClipCameraSystem system(folder_->path(), ClipCameraSystem::Pacing::kAsFastAsTaken);
  auto camera = system.deviceWithUniqueID(uid_);
  std::string error;
  ASSERT_TRUE(camera->open(&error));
  std::mutex m;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  ASSERT_TRUE(camera->startCapture(
      {640, 480, 20, {kPixelFormatYUVS}},
      [&](const VideoFrame&) {
        std::unique_lock<std::mutex> lock(m);
        inHandler = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      },
      &error));
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return inHandler; }));
    release = true;
    cv.notify_all();
  }
  camera->stopCapture();
  camera->close();
}

}  // namespace
}  // namespace tollan
