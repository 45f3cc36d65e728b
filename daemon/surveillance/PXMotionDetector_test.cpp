#include "daemon/surveillance/PXMotionDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "daemon/surveillance/PXVectorUnits.h"
#include "foundation/logging/KVLog.h"
#include "platform/syslog/SystemLog.h"

namespace tollan {
namespace {

constexpr int kCaptureW = 640;
constexpr int kCaptureH = 480;

// Camera frames at 640 x 480 in YUVS: a smooth static background, optionally a textured block of
// 200 x 200 at a given position, and sensor noise that changes with every frame.
class Scene {
 public:
  explicit Scene(int noise) : noise_(noise), background_(kCaptureW * kCaptureH) {
    for (int y = 0; y < kCaptureH; ++y)
      for (int x = 0; x < kCaptureW; ++x)
        background_[y * kCaptureW + x] = static_cast<uint8_t>(
            110 + 40 * std::sin(0.045 * x + 0.02 * y) + 30 * std::cos(0.035 * y - 0.015 * x));
    for (int y = 0; y < kBlock; ++y)
      for (int x = 0; x < kBlock; ++x)
        block_[y * kBlock + x] =
            static_cast<uint8_t>(128 + 90 * std::sin(0.09 * x) * std::cos(0.07 * y));
  }

  // blockX < 0: no block.
  std::vector<uint8_t> frame(int blockX = -1, int blockY = 140) {
    std::vector<uint8_t> f(kCaptureW * kCaptureH * 2);
    for (int y = 0; y < kCaptureH; ++y)
      for (int x = 0; x < kCaptureW; ++x) {
        int v = background_[y * kCaptureW + x];
        if (blockX >= 0 && x >= blockX && x < blockX + kBlock && y >= blockY && y < blockY + kBlock)
          v = block_[(y - blockY) * kBlock + (x - blockX)];
        if (noise_)
          v += static_cast<int>(next() % (2 * noise_ + 1)) - noise_;
        const size_t i = (static_cast<size_t>(y) * kCaptureW + x) * 2;
        f[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        f[i + 1] = 128;
      }
    return f;
  }

 private:
  static constexpr int kBlock = 200;
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  int noise_;
  uint32_t state_ = 2463534242u;
  std::vector<uint8_t> background_;
  uint8_t block_[kBlock * kBlock];
};

struct CountingDelegate : PXMotionDetectorDelegate {
  void motionDetectorDidDetectMotion(PXMotionDetector* detector) override {
    EXPECT_NE(detector, nullptr);
    ++calls;
  }
  int calls = 0;
};

class PXMotionDetectorTest : public ::testing::Test {
 protected:
  // One frame at 20 frames a second; answers whether the gate let it through to the flow.
  bool feed(PXMotionDetector& detector,
            std::vector<uint8_t>& frame,
            PXCaptureType type = PXCaptureYUVS) {
    detector.capturerDidCaptureFrame(nullptr, frame.data(), type, kCaptureW, kCaptureH);
    clock_.advance(seconds(0.05));
    return detector.opticalFlowData()->flowFrameCount > 0;
  }

  VirtualClock clock_;
};

TEST_F(PXMotionDetectorTest, FirstFrameHasNoDifference) {
  KVLogSetLevel("*", 6);
  SystemLogCapture log;
  PXMotionDetector detector(0.5f, clock_);
  detector.setWidth(128, 96);
  Scene scene(3);
  auto frame = scene.frame();
  feed(detector, frame);
  EXPECT_TRUE(log.contains("No previous frame, returning zero difference..."));
  EXPECT_EQ(detector.differenceData()->frameCount, 1);
  EXPECT_TRUE(detector.differenceData()->isFirstDifference);
  KVLogSetLevel("*", 0);
}

// A steady noisy scene: no sample in the warm-up, one opening at frame 70 when the ring still
// held an empty slot, closed again 2.0 s later and from then on, with no motion reported.
TEST_F(PXMotionDetectorTest, SteadySceneOpensOnlyAtFrame70) {
  PXMotionDetector detector(0.5f, clock_);
  detector.setWidth(128, 96);
  CountingDelegate delegate;
  detector.setDelegate(&delegate);
  Scene scene(4);
  std::vector<int> openFrames;
  for (int n = 1; n <= 220; ++n) {
    auto frame = scene.frame();
    if (feed(detector, frame))
      openFrames.push_back(n);
    if (n == 59) {
      EXPECT_EQ(detector.differenceData()->sampleCount, 0);
    }
    if (n == 60) {
      EXPECT_EQ(detector.differenceData()->sampleCount, 1);
    }
  }
  ASSERT_FALSE(openFrames.empty());
  EXPECT_EQ(openFrames.front(), 70);
  // Open while the last significant frame is less than 2.0 s old: frames 70 to 109.
  EXPECT_EQ(openFrames.back(), 109);
  EXPECT_EQ(openFrames.size(), 40u);
  EXPECT_EQ(delegate.calls, 0);
  EXPECT_GT(detector.differenceData()->sampleMean, 0.0f);
}

TEST_F(PXMotionDetectorTest, NoiselessStillSceneNeverOpens) {
  PXMotionDetector detector(1.0f, clock_);
  detector.setWidth(128, 96);
  Scene scene(0);
  auto frame = scene.frame();
  for (int n = 1; n <= 100; ++n)
    EXPECT_FALSE(feed(detector, frame)) << "frame " << n;
}

// A textured block crossing the picture at sensitivity 0.5: the gate opens at frame 70 and the
// first decision comes on the 13th flow frame; then the camera freezes on its last frame.
TEST_F(PXMotionDetectorTest, MovingBlockIsReportedUntilTheCameraFreezes) {
  KVLogSetLevel("*", 5);
  SystemLogCapture log;
  PXMotionDetector::resetThresholdLogsForTesting();
  PXMotionDetector detector(0.5f, clock_);
  PXMotionDetector second(0.5f, clock_);
  detector.setWidth(128, 96);
  second.setWidth(128, 96);
  CountingDelegate delegate;
  detector.setDelegate(&delegate);
  Scene scene(3);

  int firstCall = 0;
  int firstOpen = 0;
  std::vector<uint8_t> frame;
  for (int n = 1; n <= 120; ++n) {
    frame = scene.frame(20 + 3 * n);
    const int before = delegate.calls;
    const bool open = feed(detector, frame);
    second.capturerDidCaptureFrame(nullptr, frame.data(), PXCaptureYUVS, kCaptureW, kCaptureH);
    if (open && !firstOpen)
      firstOpen = n;
    if (delegate.calls > before && !firstCall)
      firstCall = n;
  }
  EXPECT_EQ(firstOpen, 70);
  EXPECT_EQ(firstCall, 82);
  EXPECT_GE(delegate.calls, 30);  // every analysed frame from 82 to 120 that holds motion
  EXPECT_GE(detector.motionAmount(), 0.02f);
  EXPECT_EQ(log.count("Motion amt threshold: 0.020000"), 1u);
  EXPECT_EQ(log.count("Same sign chain threshold: 9"), 1u);

  // The camera freezes. For up to one second the picture may still be a repeat of a moving
  // scene, so the previous flow field is copied into each new slot and the reports go on.
  const PXOpticalFlowData* flow = detector.opticalFlowData();
  const int lastSlot = (flow->historyIndex + 11) % 12;
  const std::vector<uint8_t> lastX = flow->flowXHistory[lastSlot];
  const std::vector<uint8_t> lastY = flow->flowYHistory[lastSlot];
  ASSERT_NE(std::count(lastY.begin(), lastY.end(), 127), static_cast<long>(lastY.size()));
  int lastReport = 0;
  bool open = true;
  for (int n = 1; n <= 200; ++n) {
    const int slot = flow->historyIndex;
    const int before = delegate.calls;
    open = feed(detector, frame);
    if (delegate.calls > before)
      lastReport = n;
    if (n <= 20) {
      ASSERT_TRUE(open) << "repeat " << n;
      EXPECT_TRUE(flow->flowXHistory[slot] == lastX) << "repeat " << n;
      EXPECT_TRUE(flow->flowYHistory[slot] == lastY) << "repeat " << n;
    } else if (n == 21) {
      // More than a second without a change: a frozen picture, written as a still field.
      EXPECT_EQ(std::count(flow->flowXHistory[slot].begin(), flow->flowXHistory[slot].end(), 127),
                128 * 96);
      EXPECT_EQ(std::count(flow->flowYHistory[slot].begin(), flow->flowYHistory[slot].end(), 127),
                128 * 96);
    }
  }
  EXPECT_EQ(lastReport, 20)
      << "reports go on through the copies and end with the first still field";
  EXPECT_FALSE(open) << "the gate closes 2.0 s after the last report";
  KVLogSetLevel("*", 0);
}

// A source that delivers each picture several times (a slow clip, a camera that sends
// duplicates) still shows its motion: repeats copy the previous field instead of stopping it.
TEST_F(PXMotionDetectorTest, RepeatedPicturesOfAMovingBlockAreReported) {
  for (int repeats : {1, 2, 3, 4}) {
    PXMotionDetector detector(0.5f, clock_);
    detector.setWidth(128, 96);
    CountingDelegate delegate;
    detector.setDelegate(&delegate);
    Scene scene(3);
    std::vector<uint8_t> frame;
    int reportsFromFrame100 = 0;
    for (int n = 0; n < 180; ++n) {
      // The block keeps its mean speed of 3 pixels a frame, in steps of 3 x repeats.
      if (n % repeats == 0)
        frame = scene.frame(20 + 3 * n);
      const int before = delegate.calls;
      feed(detector, frame);
      reportsFromFrame100 += n >= 100 && delegate.calls > before;
    }
    EXPECT_GE(reportsFromFrame100, 70) << repeats << " deliveries of each picture";
  }
}

TEST_F(PXMotionDetectorTest, ThresholdsFollowSensitivity) {
  const struct {
    float sensitivity;
    float amount;
    int chain;
  } cases[] = {{0.0f, 0.05f, 11},
               {0.25f, 0.035f, 10},
               {0.5f, 0.02f, 9},
               {0.75f, 0.015f, 8},
               {1.0f, 0.01f, 7}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(PXMotionDetector::motionAmountThresholdForSensitivity(c.sensitivity), c.amount)
        << c.sensitivity;
    EXPECT_EQ(PXMotionDetector::sameSignChainThresholdForSensitivity(c.sensitivity), c.chain)
        << c.sensitivity;
  }
}

// Same picture as ARGB and as YUVS gives the same analysis image; other capture sizes are area
// averaged to the analysis size. Both forms of the loops (wide where the processor has AVX2).
TEST_F(PXMotionDetectorTest, DownscalesEveryCaptureSize) {
  for (const bool wide : {true, false}) {
    PXSetWideVectorsEnabledForTesting(wide);
    const struct {
      int w, h;
      PXCaptureType type;
    } cases[] = {{640, 480, PXCaptureYUVS},     {640, 480, PXCaptureARGB8888},
                 {1280, 960, PXCaptureYUVS},    {320, 240, PXCaptureYUVS},
                 {352, 288, PXCaptureARGB8888}, {100, 90, PXCaptureYUVS}};
    for (const auto& c : cases) {
      auto grey = [&](int x, int y) { return (x * 7 + y * 3) % 256; };
      std::vector<uint8_t> frame(static_cast<size_t>(c.w) * c.h *
                                 (c.type == PXCaptureYUVS ? 2 : 4));
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          const uint8_t g = static_cast<uint8_t>(grey(x, y));
          const size_t i = static_cast<size_t>(y) * c.w + x;
          if (c.type == PXCaptureYUVS) {
            frame[2 * i] = g;
            frame[2 * i + 1] = 128;
          } else {
            frame[4 * i] = 255;
            frame[4 * i + 1] = frame[4 * i + 2] = frame[4 * i + 3] = g;
          }
        }
      PXMotionDetector detector(0.5f, clock_);
      detector.setWidth(128, 96);
      detector.capturerDidCaptureFrame(nullptr, frame.data(), c.type, c.w, c.h);
      const std::vector<uint8_t>& small = detector.differenceData()->currentFrame;
      const double sx = c.w / 128.0, sy = c.h / 96.0;
      int off = 0;
      for (int oy = 0; oy < 96; ++oy)
        for (int ox = 0; ox < 128; ++ox) {
          // Area average in double over [ox sx, (ox + 1) sx) x [oy sy, (oy + 1) sy).
          double sum = 0;
          for (int y = static_cast<int>(oy * sy); y < std::ceil((oy + 1) * sy); ++y)
            for (int x = static_cast<int>(ox * sx); x < std::ceil((ox + 1) * sx); ++x) {
              const double wx = std::min(x + 1.0, (ox + 1) * sx) - std::max<double>(x, ox * sx);
              const double wy = std::min(y + 1.0, (oy + 1) * sy) - std::max<double>(y, oy * sy);
              sum += wx * wy * grey(x, y);
            }
          const double want = sum / (sx * sy);
          off += std::abs(small[oy * 128 + ox] - want) > 0.5 + 1e-3;
        }
      EXPECT_EQ(off, 0) << c.w << "x" << c.h << " type " << c.type << (wide ? " wide" : " plain");
    }
  }
  PXSetWideVectorsEnabledForTesting(true);
}

// The camera's frames with noise of every level: the wide and the plain loops see the same
// analysis images, differences and gate.
TEST_F(PXMotionDetectorTest, WideAndPlainLoopsAgree) {
  VirtualClock wideClock, plainClock;
  PXMotionDetector wide(0.5f, wideClock), plain(0.5f, plainClock);
  wide.setWidth(128, 96);
  plain.setWidth(128, 96);
  Scene scene(60);
  for (int n = 1; n <= 90; ++n) {
    auto frame = scene.frame(20 + 3 * n);
    PXSetWideVectorsEnabledForTesting(true);
    wide.capturerDidCaptureFrame(nullptr, frame.data(), PXCaptureYUVS, kCaptureW, kCaptureH);
    PXSetWideVectorsEnabledForTesting(false);
    plain.capturerDidCaptureFrame(nullptr, frame.data(), PXCaptureYUVS, kCaptureW, kCaptureH);
    wideClock.advance(seconds(0.05));
    plainClock.advance(seconds(0.05));
    ASSERT_TRUE(wide.differenceData()->currentFrame == plain.differenceData()->currentFrame)
        << "frame " << n;
    ASSERT_TRUE(wide.differenceData()->integratedDifference ==
                plain.differenceData()->integratedDifference)
        << "frame " << n;
    ASSERT_EQ(wide.differenceData()->sampleMean, plain.differenceData()->sampleMean);
    ASSERT_EQ(wide.opticalFlowData()->flowFrameCount, plain.opticalFlowData()->flowFrameCount);
    const PXOpticalFlowData& w = *wide.opticalFlowData();
    const PXOpticalFlowData& p = *plain.opticalFlowData();
    ASSERT_TRUE(w.motionMask == p.motionMask) << "frame " << n;
    ASSERT_TRUE(w.positiveXRuns == p.positiveXRuns && w.negativeXRuns == p.negativeXRuns &&
                w.positiveYRuns == p.positiveYRuns && w.negativeYRuns == p.negativeYRuns)
        << "frame " << n;
    ASSERT_EQ(wide.motionAmount(), plain.motionAmount()) << "frame " << n;
  }
  PXSetWideVectorsEnabledForTesting(true);
}

TEST_F(PXMotionDetectorTest, ChangedCaptureSizeKeepsAnalysing) {
  PXMotionDetector detector(0.5f, clock_);
  detector.setWidth(128, 96);
  std::vector<uint8_t> big(640 * 480 * 2, 100), small(320 * 240 * 2, 180);
  detector.capturerDidCaptureFrame(nullptr, big.data(), PXCaptureYUVS, 640, 480);
  detector.capturerDidCaptureFrame(nullptr, small.data(), PXCaptureYUVS, 320, 240);
  EXPECT_EQ(detector.differenceData()->sourceWidth, 320);
  EXPECT_EQ(detector.differenceData()->frameCount, 2);
  EXPECT_EQ(detector.differenceData()->currentFrame[0], 180);
  EXPECT_EQ(detector.differenceData()->previousFrame[0], 100);
}

TEST_F(PXMotionDetectorTest, RejectsWrongTypeAndFramesBeforeTheSize) {
  std::vector<uint8_t> frame(640 * 480 * 4, 0);
  PXMotionDetector unsized(0.5f, clock_);
  EXPECT_TRUE(unsized.acceptsImmutableFramesFromCapturer(nullptr));
  EXPECT_DEBUG_DEATH(
      unsized.capturerDidCaptureFrame(nullptr, frame.data(), PXCaptureYUVS, 640, 480), "flowData_");
  PXMotionDetector detector(0.5f, clock_);
  detector.setWidth(128, 96);
  EXPECT_DEBUG_DEATH(
      detector.capturerDidCaptureFrame(nullptr, frame.data(), PXCaptureGray8, 640, 480),
      "type == PXCaptureARGB8888 \\|\\| type == PXCaptureYUVS");
  EXPECT_EQ(detector.differenceData()->frameCount, 0);
  detector.capturerDidCaptureFrame(nullptr, nullptr, PXCaptureYUVS, 640, 480);
  EXPECT_EQ(detector.differenceData()->frameCount, 0);
}

}  // namespace
}  // namespace tollan
