#include "daemon/surveillance/PXCapturerQT.h"

#include <gtest/gtest.h>

#include <array>

#include <atomic>
#include <chrono>
#include <optional>

#include "daemon/surveillance/PXConvert.h"
#include "foundation/logging/KVLog.h"
#include "platform/capture/testing/TestCaptureSystem.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/clips/TestClips.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using namespace tollan;

// Records what a capturer tells it, and the camera memory each raw frame came in, so a delivery
// can be told apart as zero-copy (same memory) or a copy.
class RecordingObserver : public PXCaptureObserver {
 public:
  explicit RecordingObserver(bool acceptsImmutable = true, bool wantsSound = false)
      : acceptsImmutable_(acceptsImmutable), wantsSound_(wantsSound) {}

  void capturerDidCaptureFrame(PXCapturer*,
                               const uint8_t* frame,
                               PXCaptureType type,
                               int32_t w,
                               int32_t h) override {
    Frame f{frame, type, w, h, frame == lastRaw.load(), uint8_t(frame ? frame[0] : 0), {}};
    if (frame)
      std::copy(frame, frame + 8, f.head.begin());
    frames.push_back(f);
    if (onFrame)
      onFrame();
  }
  bool acceptsImmutableFramesFromCapturer(PXCapturer*) override { return acceptsImmutable_; }
  void capturerWillStart(PXCapturer*) override { events.push_back("willStart"); }
  void capturerDidStop(PXCapturer*) override { events.push_back("didStop"); }
  void capturerDidCaptureAudioBuffer(PXCapturer*, const PXAudioSampleBuffer&) override {
    ++soundBuffers;
  }
  bool implementsCapturerDidCaptureAudioBuffer() const override { return wantsSound_; }
  void capturerDidCaptureVideoFrame(PXCapturer*,
                                    const PXPixelBuffer& frame,
                                    const PXSampleBuffer& buffer) override {
    lastRaw = frame.data;
    std::lock_guard<std::mutex> lock(mutex);
    rawTimes.push_back(buffer.presentationTime);
  }

  struct Frame {
    const uint8_t* data;
    PXCaptureType type;
    int32_t w, h;
    bool zeroCopy;
    uint8_t first;
    std::array<uint8_t, 8> head;  // the first bytes as delivered
  };
  std::vector<Frame> frames;
  std::vector<std::string> events;
  std::atomic<int> soundBuffers{0};
  std::atomic<const uint8_t*> lastRaw{nullptr};
  std::mutex mutex;
  std::vector<int64_t> rawTimes;
  std::function<void()> onFrame;

 private:
  bool acceptsImmutable_;
  bool wantsSound_;
};

class PXCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mainLoop_.emplace(loop_);
    KVLogSetLevel("*", 6);
  }
  void TearDown() override {
    loop_.runFor(std::chrono::milliseconds(20));  // deferred releases
    mainLoop_.reset();
  }

  bool runUntil(const std::function<bool()>& done, double seconds = 10) {
    return loop_.runUntil(done, tollan::seconds(seconds));
  }

  VirtualClock clock_;
  RunLoop loop_{clock_};
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  SystemLogCapture log_;
};

TEST_F(PXCapturerTest, ClipCameraGives640x480YuvsTwentyFramesASecondWithoutCopies) {
  clips::ClipFolder folder;
  clips::ClipSpec spec;
  spec.seconds = 2;
  const std::string uid = folder.add("still.mp4", spec);
  ASSERT_FALSE(uid.empty());
  TestCaptureSystem system(folder.path());
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, uid);
  auto a = std::make_shared<RecordingObserver>();
  auto b = std::make_shared<RecordingObserver>();
  capturer->addObserver(a);
  capturer->addObserver(b);
  ASSERT_TRUE(capturer->startCaptureWithWidth(640, 480, 20, PXCaptureYUVS));
  loop_.runFor(std::chrono::milliseconds(1000));
  capturer->stopCapture();

  // About a second of real time at 20 frames a second.
  EXPECT_GE(a->frames.size(), 15u);
  EXPECT_LE(a->frames.size(), 22u);
  ASSERT_EQ(a->frames.size(), b->frames.size());
  for (const auto& f : a->frames) {
    EXPECT_EQ(f.type, PXCaptureYUVS);
    EXPECT_EQ(f.w, 640);
    EXPECT_EQ(f.h, 480);
    EXPECT_TRUE(f.zeroCopy);
  }
  std::lock_guard<std::mutex> lock(a->mutex);
  for (size_t i = 1; i < a->rawTimes.size(); ++i)
    EXPECT_EQ(a->rawTimes[i] - a->rawTimes[i - 1], 50000000);
  EXPECT_EQ(a->events, (std::vector<std::string>{"willStart", "didStop"}));
}

TEST_F(PXCapturerTest, OneObserverThatNeedsItsOwnCopyMakesEveryoneGetTheCopy) {
  TestCaptureSystem system;
  auto camera = system.addCamera("cam");
  struct {
    uint32_t cameraFormat;
    PXCaptureType requested;
    bool secondAccepts;
    PXCaptureType delivered;
    bool zeroCopy;
  } cases[] = {
      {kPixelFormatYUVS, PXCaptureYUVS, true, PXCaptureYUVS, true},
      {kPixelFormatYUVS, PXCaptureYUVS, false, PXCaptureYUVS, false},
      // A camera that gives ARGB although YUVS was asked for: type 2 frames.
      {kPixelFormatARGB, PXCaptureYUVS, true, PXCaptureARGB8888, true},
      {kPixelFormatARGB, PXCaptureARGB8888, false, PXCaptureARGB8888, false},
      // Conversions always go through the frame buffer.
      {kPixelFormatARGB, PXCaptureGray8, true, PXCaptureGray8, false},
      {kPixelFormatARGB, PXCaptureRGBA8888, true, PXCaptureRGBA8888, false},
  };
  for (const auto& c : cases) {
    camera->pixelFormat = c.cameraFormat;
    auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
    auto first = std::make_shared<RecordingObserver>(true);
    auto second = std::make_shared<RecordingObserver>(c.secondAccepts);
    capturer->addObserver(first);
    capturer->addObserver(second);
    ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, c.requested));
    const int before = camera->delivered();
    camera->push(2);
    ASSERT_TRUE(runUntil([&] { return camera->delivered() >= before + 2; }));
    capturer->stopCapture();
    ASSERT_EQ(first->frames.size(), 2u);
    for (auto* o : {first.get(), second.get()}) {
      EXPECT_EQ(o->frames[1].type, c.delivered);
      EXPECT_EQ(o->frames[1].zeroCopy, c.zeroCopy) << int(c.requested) << c.secondAccepts;
    }
    // The fake camera's frame n holds byte n + i at offset i: frame 1 starts with the ARGB pixels
    // (1, 2, 3, 4) and (5, 6, 7, 8), converted by the pipeline's own formulas.
    std::array<uint8_t, 8> argb = {1, 2, 3, 4, 5, 6, 7, 8}, expected{};
    if (c.requested == PXCaptureGray8) {
      PXConvert_ARGB8888_to_8(argb.data(), expected.data(), 2, 1);
      EXPECT_TRUE(
          std::equal(expected.begin(), expected.begin() + 2, first->frames[1].head.begin()));
    } else if (c.requested == PXCaptureRGBA8888) {
      PXConvert_ARGB8888_to_RGBA8888(argb.data(), expected.data(), 2, 1);
      EXPECT_EQ(first->frames[1].head, expected);
    }
    EXPECT_EQ(
        camera->request().pixelFormats,
        (c.requested == PXCaptureYUVS ? std::vector<uint32_t>{kPixelFormatARGB, kPixelFormatYUVS}
                                      : std::vector<uint32_t>{kPixelFormatARGB}));
  }
}

TEST_F(PXCapturerTest, AStillWithinTheCurrentFrameAgeIsAnsweredAtOnce) {
  TestCaptureSystem system;
  auto camera = system.addCamera("cam");
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
  auto observer = std::make_shared<RecordingObserver>(false);  // every frame is copied
  capturer->addObserver(observer);
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  camera->push();
  ASSERT_TRUE(runUntil([&] { return observer->frames.size() == 1; }));

  int calls = 0;
  ImageRef image;
  clock_.advance(seconds(0.349));
  capturer->captureCGImageWithHandler([&](ImageRef i) { ++calls, image = i; });
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 48);
  EXPECT_TRUE(log_.contains("Frame image immediately available"));

  clock_.advance(seconds(0.001));  // now exactly 0.35 s old
  calls = 0;
  capturer->captureCGImageWithHandler([&](ImageRef i) { ++calls, image = i; });
  EXPECT_EQ(calls, 0);
  camera->push();  // a running camera answers within the first attempts
  ASSERT_TRUE(runUntil([&] { return calls == 1; }));
  EXPECT_TRUE(image);
  EXPECT_TRUE(log_.contains("Got frame image"));
  capturer->stopCapture();
}

TEST_F(PXCapturerTest, AStalledCameraAnswersOnceWithNothingAfterTwentyChecks) {
  TestCaptureSystem system;
  auto camera = system.addCamera("cam");
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
  auto observer = std::make_shared<RecordingObserver>(true);
  capturer->addObserver(observer);
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  int calls = 0;
  bool gotImage = true;
  capturer->captureCGImageWithHandler([&](ImageRef i) { ++calls, gotImage = i != nullptr; });
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(runUntil([&] { return calls > 0; }));
  loop_.runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gotImage);
  EXPECT_EQ(log_.count("No frame image yet (current frame: 0.000000s ago)"), 20u);
  EXPECT_EQ(log_.count("No frame image yet; giving up"), 1u);
  capturer->stopCapture();
}

TEST_F(PXCapturerTest, AStillRequestWhoseCapturerStopsEndsWithOneEmptyAnswer) {
  TestCaptureSystem system;
  system.addCamera("cam");
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  int calls = 0;
  bool gotImage = true;
  capturer->captureCGImageWithHandler([&](ImageRef i) { ++calls, gotImage = i != nullptr; });
  capturer->stopCapture();
  capturer.reset();  // the request keeps it alive until it has answered
  ASSERT_TRUE(runUntil([&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gotImage);
}

TEST_F(PXCapturerTest, WithNoObserversAPendingStillStillFillsTheBuffer) {
  TestCaptureSystem system;
  auto camera = system.addCamera("cam");
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  ImageRef image;
  int calls = 0;
  capturer->captureCGImageWithHandler([&](ImageRef i) { ++calls, image = i; });
  camera->push();
  ASSERT_TRUE(runUntil([&] { return calls > 0; }));
  EXPECT_TRUE(image);
  EXPECT_TRUE(log_.contains("Frame image requested; retaining"));
  // Outside a delivery nothing new is retained, but the buffered frame is still current. The
  // frame was copied once, into the still, which every still of it shares.
  EXPECT_EQ(capturer->captureCGImageImmediately(), image);
  EXPECT_TRUE(log_.contains("No pixel buffer is available; not retaining current frame"));
  ImageRef again;
  capturer->captureCGImageWithHandler([&](ImageRef i) { again = i; });
  EXPECT_EQ(again, image);
  // Once that frame is too old, the next one makes a new still.
  clock_.advance(seconds(0.35));
  again = nullptr;
  capturer->captureCGImageWithHandler([&](ImageRef i) { again = i; });
  camera->push();
  ASSERT_TRUE(runUntil([&] { return again != nullptr; }));
  EXPECT_NE(again, image);
  capturer->stopCapture();
}

TEST_F(PXCapturerTest, SoundRunsExactlyWhileAnObserverWantsIt) {
  TestCaptureSystem system;
  system.addCamera("cam");
  auto capturer =
      std::static_pointer_cast<PXCapturerQT>(PXCapturer::initWithType(PXCapturerTypeQTKit, "cam"));
  auto detector = std::make_shared<RecordingObserver>(true, false);
  capturer->addObserver(detector);
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  EXPECT_FALSE(capturer->isRunningAudio());
  auto recorder = std::make_shared<RecordingObserver>(true, true);
  capturer->addObserver(recorder);
  EXPECT_TRUE(capturer->isRunningAudio());
  system.sound->deliver();
  EXPECT_EQ(recorder->soundBuffers, 1);
  capturer->removeObserver(recorder);
  EXPECT_FALSE(capturer->isRunningAudio());
  EXPECT_FALSE(system.sound->running);
  EXPECT_EQ(system.sound->starts, 1);
  capturer->stopCapture();
}

TEST_F(PXCapturerTest, RestartingTellsObserversWillStartThenDidStop) {
  TestCaptureSystem system;
  system.addCamera("cam");
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
  auto observer = std::make_shared<RecordingObserver>();
  capturer->addObserver(observer);
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
  capturer->stopCapture();
  capturer->stopCapture();
  EXPECT_EQ(observer->events,
            (std::vector<std::string>{"willStart", "willStart", "didStop", "didStop"}));
}

TEST_F(PXCapturerTest, AFrameOfAnotherSizeIsDroppedAndLoggedOncePerStart) {
  TestCaptureSystem system;
  auto camera = system.addCamera("cam");
  camera->forcedWidth = 32;
  auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, "cam");
  auto observer = std::make_shared<RecordingObserver>();
  capturer->addObserver(observer);
  for (int start = 0; start < 2; ++start) {
    ASSERT_TRUE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS));
    const int before = camera->delivered();
    camera->push(3);
    ASSERT_TRUE(runUntil([&] { return camera->delivered() >= before + 3; }));
  }
  capturer->stopCapture();
  EXPECT_TRUE(observer->frames.empty());
  EXPECT_EQ(log_.count("Frame size does not match requested size"), 2u);
}

TEST_F(PXCapturerTest, UnusableCamerasDoNotStart) {
  TestCaptureSystem system;
  system.addCamera("gone")->connected = false;
  system.addCamera("busy")->inUse = true;
  system.addCamera("mute")->failToStream = true;
  struct {
    const char* uid;
    const char* line;
  } cases[] = {{"nothing", "Device with ID nothing does not exist, stopping"},
               {"gone", "Device with ID gone not connected, stopping"},
               {"busy", "Device with ID busy in use, stopping"},
               {"mute", "no pixel format"}};
  for (const auto& c : cases) {
    auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, c.uid);
    EXPECT_FALSE(capturer->startCaptureWithWidth(64, 48, 20, PXCaptureYUVS)) << c.uid;
    EXPECT_TRUE(log_.contains(c.line)) << c.uid;
  }
}

// Stopping while the capture thread waits for the main thread, and stopping from inside an
// observer's frame call, both return at once (the test's time limit catches a deadlock).
TEST_F(PXCapturerTest, StopDuringDeliveryReturnsPromptly) {
  clips::ClipFolder folder;
  clips::ClipSpec spec;
  spec.seconds = 1;
  const std::string uid = folder.add("still.mp4", spec);
  TestCaptureSystem system(folder.path(), ClipCameraSystem::Pacing::kAsFastAsTaken);
  for (bool fromObserver : {false, true}) {
    auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, uid);
    auto observer = std::make_shared<RecordingObserver>();
    capturer->addObserver(observer);
    if (fromObserver) {
      observer->onFrame = [&] {
        if (observer->frames.size() == 5)
          capturer->stopCapture();
      };
    }
    ASSERT_TRUE(capturer->startCaptureWithWidth(640, 480, 20, PXCaptureYUVS));
    ASSERT_TRUE(runUntil([&] { return observer->frames.size() >= 5; }));
    const auto start = std::chrono::steady_clock::now();
    capturer->stopCapture();
    loop_.runFor(std::chrono::milliseconds(50));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    const size_t seen = observer->frames.size();
    loop_.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(observer->frames.size(), seen);
  }
}

}  // namespace
