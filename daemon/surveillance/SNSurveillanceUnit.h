// One camera under surveillance: a capturer, a motion detector on its frames and, while a movie
// is recorded, a recorder. The unit turns the detector's reports and the recorder's results into
// calls on its delegate (the surveillance controller) and encodes stills for upload: JPEG at
// quality 0.65, centred 100 x 100 thumbnails, and black placeholders when no frame is there.
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/surveillance/PXCapturer.h"
#include "platform/image/Jpeg.h"

class SNSurveillanceUnit;

// Encoded bytes (a JPEG image or an MPEG-4 movie), shared read-only; null means none.
using SNData = std::shared_ptr<const std::vector<uint8_t>>;

class SNSurveillanceUnitDelegate {
 public:
  virtual ~SNSurveillanceUnitDelegate() = default;
  virtual void surveillanceUnitDidDetectMotion(SNSurveillanceUnit* /*unit*/) {}
  virtual void surveillanceUnitDidRecordMovie(SNSurveillanceUnit* /*unit*/,
                                              SNData /*movie*/,
                                              SNData /*thumbnail*/) {}
};

// What the unit uses of a movie recorder. The recorder reports to the unit's
// recorderDidRecordMovie() and recorderDidFailToRecordMovie() on the main thread.
class SNSurveillanceUnitRecorder {
 public:
  virtual ~SNSurveillanceUnitRecorder() = default;
  virtual void setMaximumDuration(double seconds) = 0;
  virtual void startRecording() = 0;
  virtual void cancelRecording() = 0;
};

// How a unit makes its parts. The motion detector is a capture observer that analyses frames at
// 128 x 96 with the camera's sensitivity and calls `didDetectMotion` on motion; the recorder
// records from the capturer for the unit. Without a recorder maker a recording fails at once.
// The standard parts are the PXMotionDetector and the PXRecorderQT; tests put in their own.
struct SNSurveillanceUnitParts {
  std::function<std::shared_ptr<PXCaptureObserver>(float sensitivity,
                                                   std::function<void()> didDetectMotion)>
      makeMotionDetector;
  std::function<std::shared_ptr<SNSurveillanceUnitRecorder>(std::shared_ptr<PXCapturer> capturer,
                                                            SNSurveillanceUnit* unit)>
      makeRecorder;
  // The system setting "maxNSecondsPerMovie".
  std::function<int()> maxNSecondsPerMovie = [] { return 15; };
  // The system setting "audioDeviceUID" for the unit's capturer; nullptr: the default input.
  PXCapturer::AudioDeviceUIDSource audioDeviceUID;

  // The parts every unit is made with; the process sets them once at start.
  static SNSurveillanceUnitParts& standard();
};

class SNSurveillanceUnit {
 public:
  static constexpr double kJpegCompressionFactor = 0.65;
  static constexpr int kThumbnailSide = 100;
  static constexpr int kMotionWidth = 128;
  static constexpr int kMotionHeight = 96;

  // Whether the camera can be used: it exists, is connected and is not in use elsewhere.
  static bool verifyDeviceWithID(const std::string& uid);

  SNSurveillanceUnit(const std::string& videoDeviceID,
                     float motionSensitivity,
                     SNSurveillanceUnitDelegate* delegate,
                     const SNSurveillanceUnitParts& parts = SNSurveillanceUnitParts::standard());
  ~SNSurveillanceUnit();
  SNSurveillanceUnit(const SNSurveillanceUnit&) = delete;
  SNSurveillanceUnit& operator=(const SNSurveillanceUnit&) = delete;

  std::string description() const;
  const std::string& videoDeviceID() const { return videoDeviceID_; }

  void startSurveillance();
  void stopSurveillance();
  // False also when the camera's capture did not start: such a camera is not watching.
  bool isInSurveillance() const { return isInSurveillance_; }

  void startRecording();
  bool isRecording() const { return recorder_ != nullptr; }

  void captureImageWithHandler(PXCapturer::ImageHandler handler);
  tollan::ImageRef captureImageImmediately();

  // JPEG of the image, or of its 100 x 100 thumbnail; none for no image.
  static SNData dataFromImage(const tollan::ImageRef& image, bool thumbnail);
  SNData blackImage() const;
  static SNData blackThumbnail();

  // From the detector and the recorder.
  void motionDetectorDidDetectMotion();
  void recorderDidRecordMovie(SNSurveillanceUnitRecorder* recorder, SNData movie, SNData thumbnail);
  void recorderDidFailToRecordMovie(SNSurveillanceUnitRecorder* recorder);

  PXCapturer* capturer() const { return capturer_.get(); }

 private:
  static SNData _blackImageWithSize(double width, double height);
  void _dropRecorder();

  SNSurveillanceUnitDelegate* delegate_;
  float motionSensitivity_;
  std::string videoDeviceID_;
  std::shared_ptr<PXCapturer> capturer_;
  std::shared_ptr<SNSurveillanceUnitRecorder> recorder_;
  std::shared_ptr<PXCaptureObserver> motionDetector_;
  bool isInSurveillance_ = false;
  SNSurveillanceUnitParts parts_;
  // Callbacks from the detector come through this, so none reaches a unit that is gone.
  std::shared_ptr<SNSurveillanceUnit*> self_;
};
