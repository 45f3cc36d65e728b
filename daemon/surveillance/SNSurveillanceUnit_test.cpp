#include "daemon/surveillance/SNSurveillanceUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "daemon/surveillance/PXMotionDetector.h"
#include "foundation/logging/KVLog.h"
#include "platform/capture/testing/TestCaptureSystem.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/clips/TestClips.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using namespace tollan;

class RecordingDelegate : public SNSurveillanceUnitDelegate {
 public:
  void surveillanceUnitDidDetectMotion(SNSurveillanceUnit* unit) override {
    // As the controller does: the frame that showed the motion is taken there and then.
    if (motions++ == 0)
      still = unit->captureImageImmediately();
  }
  void surveillanceUnitDidRecordMovie(SNSurveillanceUnit*, SNData movie, SNData) override {
    movies.push_back(movie);
  }
  int motions = 0;
  ImageRef still;
  std::vector<SNData> movies;
};

class FakeRecorder : public SNSurveillanceUnitRecorder {
 public:
  void setMaximumDuration(double seconds) override { maximumDuration = seconds; }
  void startRecording() override { ++starts; }
  void cancelRecording() override { ++cancels; }
  double maximumDuration = 0;
  int starts = 0;
  int cancels = 0;
};

class SNSurveillanceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainLoop_.emplace(loop_);
    KVLogSetLevel("*", 6);
    // The standard detector, kept in view so a test can see what it was made with and what it
    // has seen.
    parts_.makeMotionDetector = [this](float s, std::function<void()> report) {
      auto observer = SNSurveillanceUnitParts::standard().makeMotionDetector(s, std::move(report));
      detectors_.push_back(std::dynamic_pointer_cast<PXMotionDetector>(observer));
      return observer;
    };
  }
  void TearDown() override {
    loop_.runFor(std::chrono::milliseconds(20));
    mainLoop_.reset();
  }

  RunLoop loop_;
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  SystemLogCapture log_;
  RecordingDelegate delegate_;
  SNSurveillanceUnitParts parts_;
  std::vector<std::shared_ptr<PXMotionDetector>> detectors_;
};

TEST_F(SNSurveillanceUnitTest, VerifyDeviceNamesWhatIsWrong) {
  TestCaptureSystem system;
  system.addCamera("ok");
  system.addCamera("gone")->connected = false;
  system.addCamera("busy")->inUse = true;
  struct {
    const char* uid;
    bool usable;
    const char* line;
  } cases[] = {{"ok", true, nullptr},
               {"nothing", false, "Device with ID nothing does not exist"},
               {"gone", false, "Device with ID gone not connected"},
               {"busy", false, "Device with ID busy in use"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SNSurveillanceUnit::verifyDeviceWithID(c.uid), c.usable) << c.uid;
    if (c.line) {
      EXPECT_TRUE(log_.contains(c.line)) << c.uid;
    }
  }
}

TEST_F(SNSurveillanceUnitTest, StartAndStopAreIdempotentAndMakeANewDetectorEachRun) {
  TestCaptureSystem system;
  system.addCamera("cam");
  SNSurveillanceUnit unit("cam", 0.75f, &delegate_, parts_);
  EXPECT_EQ(unit.description(), "<SNSurveillanceUnit> : \"cam\"");
  unit.stopSurveillance();  // idle: nothing
  unit.startSurveillance();
  unit.startSurveillance();
  ASSERT_EQ(detectors_.size(), 1u);
  ASSERT_TRUE(detectors_[0]);
  EXPECT_FLOAT_EQ(detectors_[0]->sensitivity(), 0.75f);
  EXPECT_EQ(detectors_[0]->differenceData()->width, 128);
  EXPECT_EQ(detectors_[0]->differenceData()->height, 96);
  EXPECT_TRUE(unit.isInSurveillance());
  ASSERT_TRUE(unit.capturer());
  EXPECT_EQ(unit.capturer()->width(), 640);
  EXPECT_EQ(unit.capturer()->height(), 480);
  unit.stopSurveillance();
  EXPECT_FALSE(unit.isInSurveillance());
  EXPECT_FALSE(unit.capturer());
  unit.startSurveillance();
  EXPECT_EQ(detectors_.size(), 2u);
  EXPECT_EQ(log_.count("cam: starting surveillance"), 2u);
  EXPECT_EQ(log_.count("cam: stopping surveillance"), 1u);
  unit.stopSurveillance();
}

TEST_F(SNSurveillanceUnitTest, ACaptureThatDoesNotStartLeavesTheUnitNotRunning) {
  TestCaptureSystem system;
  system.addCamera("mute")->failToStream = true;
  SNSurveillanceUnit unit("mute", 0.5f, &delegate_, parts_);
  unit.startSurveillance();
  EXPECT_FALSE(unit.isInSurveillance());
  EXPECT_TRUE(log_.contains("mute: could not start capture"));
  EXPECT_FALSE(unit.blackImage());  // no capturer
}

TEST_F(SNSurveillanceUnitTest, MotionOnAClipReachesTheDelegateAndAStillSceneGivesNone) {
  // The detector needs 70 frames before it can judge anything, so the block enters after 3.9 s;
  // the camera delivers as fast as the unit takes frames, so the clips play in well under their
  // length.
  clips::ClipFolder folder;
  clips::ClipSpec moving;
  moving.scene = clips::Scene::kMovingBlock;
  moving.seconds = 5.5;
  moving.eventTime = 3.9;
  clips::ClipSpec still = moving;
  still.scene = clips::Scene::kStillWithNoise;
  const int frames = int(moving.seconds * moving.fps);
  const std::string movingUid = folder.add("block.mp4", moving);
  const std::string stillUid = folder.add("still.mp4", still);
  TestCaptureSystem system(folder.path(), ClipCameraSystem::Pacing::kAsFastAsTaken);
  for (const auto& [uid, expectMotion] : {std::pair{movingUid, true}, std::pair{stillUid, false}}) {
    RecordingDelegate delegate;
    detectors_.clear();
    SNSurveillanceUnit unit(uid, 0.5f, &delegate, parts_);
    unit.startSurveillance();
    ASSERT_TRUE(unit.isInSurveillance());
    ASSERT_EQ(detectors_.size(), 1u);
    const PXMotionDetector* detector = detectors_[0].get();
    ASSERT_TRUE(detector) << "the unit runs the motion detector";
    // One pass through the clip: it loops, and the jump back to its start is a change of its own.
    ASSERT_TRUE(loop_.runUntil(
        [&] { return delegate.motions > 0 || detector->differenceData()->frameCount >= frames; },
        seconds(60)));
    unit.stopSurveillance();
    EXPECT_EQ(delegate.motions > 0, expectMotion) << uid;
    if (expectMotion) {
      ASSERT_TRUE(delegate.still) << "the frame that showed the motion was there to take";
      EXPECT_EQ(delegate.still->width, 640);
    }
  }
}

TEST_F(SNSurveillanceUnitTest, StillsDecodeAs640x480AndThumbnailsShowTheCentre) {
  clips::ClipFolder folder;
  clips::ClipSpec spec;
  spec.seconds = 2;
  const std::string uid = folder.add("still.mp4", spec);
  TestCaptureSystem system(folder.path());
  SNSurveillanceUnit unit(uid, 0.5f, &delegate_, parts_);
  unit.startSurveillance();
  ImageRef image;
  bool answered = false;
  unit.captureImageWithHandler([&](ImageRef i) { image = i, answered = true; });
  ASSERT_TRUE(loop_.runUntil([&] { return answered; }, seconds(10)));
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->yuyv()) << "a still of a YUYV camera keeps the camera's frame";
  SNData jpeg = SNSurveillanceUnit::dataFromImage(image, false);
  SNData thumb = SNSurveillanceUnit::dataFromImage(image, true);
  ASSERT_TRUE(jpeg && thumb);
  ImageRef full = decodeJpeg(jpeg->data(), jpeg->size());
  ImageRef small = decodeJpeg(thumb->data(), thumb->size());
  ASSERT_TRUE(full && small);
  EXPECT_EQ(full->width, 640);
  EXPECT_EQ(full->height, 480);
  // The JPEG shows the frame: against the frame's own colours (the pipeline's conversion), every
  // 8 x 8 block keeps its mean within a few steps and the pixels stay close on average.
  double totalError = 0, worstBlock = 0;
  for (int by = 0; by < 480; by += 8)
    for (int bx = 0; bx < 640; bx += 8)
      for (int channel = 1; channel < 4; ++channel) {
        double blockError = 0;
        for (int y = by; y < by + 8; ++y)
          for (int x = bx; x < bx + 8; ++x) {
            const int d = int(full->row(y)[x * 4 + channel]) - int(image->row(y)[x * 4 + channel]);
            blockError += d;
            totalError += std::abs(d);
          }
        worstBlock = std::max(worstBlock, std::abs(blockError) / 64);
      }
  EXPECT_LT(totalError / (640.0 * 480 * 3), 2.5);
  EXPECT_LT(worstBlock, 6.0);
  EXPECT_EQ(small->width, 100);
  EXPECT_EQ(small->height, 100);
  // The thumbnail's middle is the image's middle: compare 10 x 10 thumbnail pixels with the
  // 48 x 48 image pixels they stand for.
  auto mean = [](const ArgbImage& im, int x0, int y0, int side, int channel) {
    double sum = 0;
    for (int y = y0; y < y0 + side; ++y)
      for (int x = x0; x < x0 + side; ++x)
        sum += im.row(y)[x * 4 + channel];
    return sum / (side * side);
  };
  for (int channel = 1; channel < 4; ++channel) {
    EXPECT_NEAR(mean(*small, 45, 45, 10, channel), mean(*image, 296, 216, 48, channel), 6);
    EXPECT_NEAR(mean(*small, 0, 0, 10, channel), mean(*image, 80, 0, 48, channel), 6);
  }
  EXPECT_FALSE(SNSurveillanceUnit::dataFromImage(nullptr, true));

  SNData black = unit.blackImage();
  ASSERT_TRUE(black);
  ImageRef blackImage = decodeJpeg(black->data(), black->size());
  EXPECT_EQ(blackImage->width, 640);
  EXPECT_EQ(blackImage->height, 480);
  SNData blackThumb = SNSurveillanceUnit::blackThumbnail();
  ImageRef blackSmall = decodeJpeg(blackThumb->data(), blackThumb->size());
  EXPECT_EQ(blackSmall->width, 100);
  EXPECT_EQ(blackSmall->row(50)[50 * 4 + 1], 0);
  unit.stopSurveillance();
  EXPECT_FALSE(unit.blackImage());
}

TEST_F(SNSurveillanceUnitTest, RecordingThroughTheRecorder) {
  TestCaptureSystem system;
  system.addCamera("cam");
  std::vector<std::shared_ptr<FakeRecorder>> recorders;
  parts_.makeRecorder = [&](std::shared_ptr<PXCapturer> capturer, SNSurveillanceUnit*) {
    EXPECT_TRUE(capturer);
    recorders.push_back(std::make_shared<FakeRecorder>());
    return recorders.back();
  };
  parts_.maxNSecondsPerMovie = [] { return 12; };
  SNSurveillanceUnit unit("cam", 0.5f, &delegate_, parts_);
  unit.startSurveillance();
  unit.startRecording();
  unit.startRecording();  // one at a time
  ASSERT_EQ(recorders.size(), 1u);
  EXPECT_EQ(recorders[0]->starts, 1);
  EXPECT_DOUBLE_EQ(recorders[0]->maximumDuration, 12.0);
  EXPECT_TRUE(unit.isRecording());
  auto movie = std::make_shared<const std::vector<uint8_t>>(3, 7);
  unit.recorderDidRecordMovie(recorders[0].get(), movie, nullptr);
  ASSERT_EQ(delegate_.movies.size(), 1u);
  EXPECT_EQ(delegate_.movies[0], movie);
  EXPECT_FALSE(unit.isRecording());

  unit.startRecording();
  ASSERT_EQ(recorders.size(), 2u);
  unit.recorderDidFailToRecordMovie(recorders[1].get());
  EXPECT_TRUE(log_.contains("Failed to capture movie"));
  EXPECT_EQ(delegate_.movies.size(), 1u);

  unit.startRecording();
  unit.stopSurveillance();  // cancels the recording: no movie
  EXPECT_EQ(recorders[2]->cancels, 1);
  EXPECT_FALSE(unit.isRecording());
  EXPECT_EQ(delegate_.movies.size(), 1u);
}

TEST_F(SNSurveillanceUnitTest, WithoutARecorderARecordingFails) {
  TestCaptureSystem system;
  system.addCamera("cam");
  SNSurveillanceUnit unit("cam", 0.5f, &delegate_, parts_);
  unit.startSurveillance();
  unit.startRecording();
  EXPECT_FALSE(unit.isRecording());
  EXPECT_TRUE(log_.contains("Failed to capture movie"));
  unit.stopSurveillance();
}

}  // namespace
