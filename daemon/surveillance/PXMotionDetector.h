// Decides, frame by frame, whether a camera sees motion. A surveillance unit creates one detector
// per surveillance run, sets its analysis size (128 x 96) and attaches it to its capturer as an
// observer. Each frame is reduced to a small grey image and passes three stages:
//   1. a cheap gate: a decaying per-pixel difference, averaged into one number per frame, and a
//      statistical test on the last ten numbers that marks significant changes;
//   2. for 2.0 s after the last significant change or motion decision, dense optical flow between
//      consecutive frames, kept in a ring of the last 12 flow fields;
//   3. a trajectory filter that follows each pixel back through the ring, counts same-sign flow
//      steps, and compares the fraction of moving pixels with a threshold set by the camera's
//      motion sensitivity.
// Every analysed frame on which motion holds is reported to the delegate; pacing is the alert
// event's business. Main thread only; the detector holds no lock.
//
//   PXMotionDetector detector(0.5f);
//   detector.setWidth(128, 96);
//   detector.setDelegate(&unit);
//   capturer.addObserver(detectorPointer);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/surveillance/PXCaptureObserver.h"
#include "daemon/surveillance/SNFilter.h"
#include "platform/runloop/Clock.h"

namespace tollan {

class PXMotionDetector;

class PXMotionDetectorDelegate {
 public:
  virtual ~PXMotionDetectorDelegate() = default;
  // Called on every analysed frame with motion, while that frame is still the capturer's current
  // frame, so the delegate can take a still of it.
  virtual void motionDetectorDidDetectMotion(PXMotionDetector* /*detector*/) {}
};

// Frame-difference working set. Planes are w x h, packed.
struct PXDifferenceData {
  std::vector<uint8_t> previousFrame;
  std::vector<uint8_t> currentFrame;
  std::vector<uint8_t> integratedDifference;  // decaying difference, gated at 15
  std::vector<uint8_t> sourceGrey;            // grey frame at capture size (ARGB input only)
  int sourceWidth = 0;
  int sourceHeight = 0;
  float samples[10] = {};  // the last ten mean integrated differences
  float sampleMean = 0;
  float sampleDeviation = 0;
  int sampleIndex = 0;
  int sampleCount = 0;
  int frameCount = 0;
  bool isFirstDifference = true;

  // Analysis size and the downscale plan for the current capture size, made when it changes.
  int width = 0;
  int height = 0;
  int boxColumns = 0;  // whole-number factors of an exact box average, else 0
  int boxRows = 0;
  std::vector<uint16_t> columnSums;  // box path: one capture row's worth
  struct Span {
    int first = 0;
    std::vector<float> weights;  // area covered of each source pixel from `first` on
  };
  std::vector<Span> columnSpans, rowSpans;  // area path
  std::vector<float> rowAccumulator;
};

PXDifferenceData* PXDifferenceDataCreate(int width, int height);
void PXDifferenceDataRelease(PXDifferenceData* data);

// Optical-flow working set. Planes are w x h (or w x h x 4 for A R G B), packed, zero at creation.
struct PXOpticalFlowData {
  int width = 0;
  int height = 0;
  int historyLength = 0;
  int64_t flowFrameCount = 0;                      // flow frames since the gate last opened
  std::vector<std::vector<uint8_t>> flowXHistory;  // red of each kept flow field (upward flow)
  std::vector<std::vector<uint8_t>> flowYHistory;  // green (rightward flow)
  std::vector<const uint8_t*> flowXPlanes, flowYPlanes;  // the slots' pixels, for the filter
  std::vector<uint8_t> motionMask;
  std::vector<uint8_t> positiveXRuns, negativeXRuns, positiveYRuns, negativeYRuns;
  std::vector<uint8_t> currentImage, previousImage;  // flow filter inputs; trade places
  int historyIndex = 0;
  std::vector<uint8_t> renderBuffer;  // filter output, A R G B
  // The flow filter, created by name once per working set and given its inputs every flow frame.
  std::unique_ptr<SNFilter> flowFilter;
  // When the flow input last differed from the frame before it. A camera may deliver each
  // picture several times, so repeats copy the previous field; a picture that has not changed
  // for longer than that is a frozen camera, whose copied field would report motion for ever.
  std::optional<Clock::TimePoint> pictureChangeDate;
  // The kept flow fields once more for the wide trajectory filter: both components of a pixel in
  // one 16-bit word (first component in the low byte), inside a border of 16 pixels that reads
  // 127 in both, where a trajectory that has left the frame stays and counts nothing.
  int trajectoryStride = 0;
  std::vector<std::vector<uint16_t>> trajectoryFields;
};

PXOpticalFlowData* PXOpticalFlowDataCreate(int width, int height, int historyLength);
void PXOpticalFlowDataRelease(PXOpticalFlowData* data);

class PXMotionDetector : public PXCaptureObserver {
 public:
  // `clock` tells the gate's time; tests pass a VirtualClock.
  explicit PXMotionDetector(float sensitivity, const Clock& clock = Clock::system());
  ~PXMotionDetector() override;
  PXMotionDetector(const PXMotionDetector&) = delete;
  PXMotionDetector& operator=(const PXMotionDetector&) = delete;

  // Does nothing for the same size; otherwise replaces both working sets. Before the first frame.
  void setWidth(int width, int height);

  PXMotionDetectorDelegate* delegate() const { return delegate_; }
  void setDelegate(PXMotionDetectorDelegate* delegate) { delegate_ = delegate; }

  bool acceptsImmutableFramesFromCapturer(PXCapturer* capturer) override;
  // Frames of type ARGB8888 or YUVS, read only.
  void capturerDidCaptureFrame(PXCapturer* capturer,
                               const uint8_t* frame,
                               PXCaptureType type,
                               int32_t width,
                               int32_t height) override;

  float sensitivity() const { return sensitivity_; }
  float motionAmount() const { return motionAmount_; }
  const PXDifferenceData* differenceData() const { return diffData_; }
  const PXOpticalFlowData* opticalFlowData() const { return flowData_; }

  // The fraction of moving pixels at or above which motion is reported, and the number of
  // same-sign steps a pixel's runs must exceed to count as moving.
  static float motionAmountThresholdForSensitivity(float sensitivity);
  static int sameSignChainThresholdForSensitivity(float sensitivity);

  // The two thresholds are logged once per process; tests start that over.
  static void resetThresholdLogsForTesting();

 private:
  void _copyFrameToDifferenceBuffer(const uint8_t* frame, int width, int height);
  bool _shouldComputeOpticalFlowForFrame(const uint8_t* frame, int width, int height);
  float _computeIntegratedDifference();
  bool _storeDifferenceSampleAndEvaluateSignificance(float difference);
  void _copyFrameToFlowBuffer(const uint8_t* frame, int width, int height);
  void _refreshCIContextIfNeeded();
  bool _isInvalidFrame() const;
  void _duplicateOpticalFlow();
  void _stillOpticalFlow();
  void _generateOpticalFlow();
  void _filterOpticalFlow();
  void _storeTrajectoryField();
  bool _motionDetected();
  void _increaseIndex();
  void _switchImages();

  PXMotionDetectorDelegate* delegate_ = nullptr;
  int w_ = 0;
  int h_ = 0;
  PXCaptureType currentType_ = PXCaptureYUVS;
  PXOpticalFlowData* flowData_ = nullptr;
  PXDifferenceData* diffData_ = nullptr;
  std::optional<Clock::TimePoint> lastMotionSuspicionDate_;
  float motionAmount_ = 0;
  float sensitivity_;
  int ciContextAge_ = 0;
  const Clock& clock_;
  std::vector<const uint16_t*> trajectoryFieldPointers_;  // the fields' pixel (0, 0), by slot
};

}  // namespace tollan
