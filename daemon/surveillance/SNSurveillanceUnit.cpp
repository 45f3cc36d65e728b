#include "daemon/surveillance/SNSurveillanceUnit.h"

#include <cassert>

#include "daemon/surveillance/PXMotionDetector.h"
#include "daemon/surveillance/PXRecorderQT.h"
#include "foundation/logging/KVLog.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/runloop/ReleaseSoon.h"
#include "platform/runloop/RunLoop.h"

using tollan::ImageRef;

namespace {

// The unit's motion detector: analyses at 128 x 96 and is its own delegate, passing each motion
// report on to the unit through the unit's callback.
class SNUnitMotionDetector : public tollan::PXMotionDetector,
                             private tollan::PXMotionDetectorDelegate {
 public:
  SNUnitMotionDetector(float sensitivity, std::function<void()> didDetectMotion)
      // The gate's 2 s are told by the main loop's clock, the one that stamps the frames.
      : PXMotionDetector(sensitivity, tollan::RunLoop::main().clock()),
        didDetectMotion_(std::move(didDetectMotion)) {
    setWidth(SNSurveillanceUnit::kMotionWidth, SNSurveillanceUnit::kMotionHeight);
    setDelegate(this);
  }

 private:
  void motionDetectorDidDetectMotion(tollan::PXMotionDetector*) override { didDetectMotion_(); }

  std::function<void()> didDetectMotion_;
};

}  // namespace

SNSurveillanceUnitParts& SNSurveillanceUnitParts::standard() {
  static SNSurveillanceUnitParts parts = [] {
    SNSurveillanceUnitParts p;
    p.makeMotionDetector = [](float sensitivity, std::function<void()> didDetectMotion) {
      return std::make_shared<SNUnitMotionDetector>(sensitivity, std::move(didDetectMotion));
    };
    p.makeRecorder = [](std::shared_ptr<PXCapturer> capturer, SNSurveillanceUnit* unit) {
      return PXRecorderQT::recorderForUnit(std::move(capturer), unit);
    };
    return p;
  }();
  return parts;
}

bool SNSurveillanceUnit::verifyDeviceWithID(const std::string& uid) {
  auto device = tollan::CaptureSystem::shared().videoDeviceWithUniqueID(uid);
  if (!device) {
    KVLogError(TDSurvUnit, "Device with ID %s does not exist", uid.c_str());
    return false;
  }
  if (!device->isConnected()) {
    KVLogError(TDSurvUnit, "Device with ID %s not connected", uid.c_str());
    return false;
  }
  if (device->isInUseByAnotherApplication()) {
    KVLogError(TDSurvUnit, "Device with ID %s in use", uid.c_str());
    return false;
  }
  return true;
}

SNSurveillanceUnit::SNSurveillanceUnit(const std::string& videoDeviceID,
                                       float motionSensitivity,
                                       SNSurveillanceUnitDelegate* delegate,
                                       const SNSurveillanceUnitParts& parts)
    : delegate_(delegate),
      motionSensitivity_(motionSensitivity),
      videoDeviceID_(videoDeviceID),
      parts_(parts),
      self_(std::make_shared<SNSurveillanceUnit*>(this)) {
  assert(delegate && "delegate");
  assert(!videoDeviceID.empty() && "uid");
}

SNSurveillanceUnit::~SNSurveillanceUnit() {
  *self_ = nullptr;
  if (recorder_)
    recorder_->cancelRecording();
  if (capturer_) {
    capturer_->stopCapture();
    if (motionDetector_)
      capturer_->removeObserver(motionDetector_);
  }
}

std::string SNSurveillanceUnit::description() const {
  return "<SNSurveillanceUnit> : \"" + videoDeviceID_ + "\"";
}

void SNSurveillanceUnit::startSurveillance() {
  if (isInSurveillance_)
    return;
  KVLogDebug(TDSurvUnit, "%s: starting surveillance", videoDeviceID_.c_str());
  std::weak_ptr<SNSurveillanceUnit*> weak = self_;
  if (parts_.makeMotionDetector) {
    motionDetector_ = parts_.makeMotionDetector(motionSensitivity_, [weak] {
      if (auto self = weak.lock(); self && *self)
        (*self)->motionDetectorDidDetectMotion();
    });
  }
  if (!capturer_)
    capturer_ =
        PXCapturer::initWithType(PXCapturerTypeQTKit, videoDeviceID_, parts_.audioDeviceUID);
  if (motionDetector_)
    capturer_->addObserver(motionDetector_);
  if (!capturer_->startCaptureWithWidth(640, 480, 20, PXCaptureYUVS)) {
    // A camera that gives no frames must not count as watching.
    KVLogError(TDSurvUnit, "%s: could not start capture; the camera is not under surveillance",
               videoDeviceID_.c_str());
    if (motionDetector_)
      capturer_->removeObserver(motionDetector_);
    motionDetector_.reset();
    capturer_.reset();
    return;
  }
  isInSurveillance_ = true;
}

void SNSurveillanceUnit::stopSurveillance() {
  if (!isInSurveillance_)
    return;
  KVLogDebug(TDSurvUnit, "%s: stopping surveillance", videoDeviceID_.c_str());
  if (recorder_) {
    recorder_->cancelRecording();
    _dropRecorder();
  }
  capturer_->stopCapture();
  if (motionDetector_)
    capturer_->removeObserver(motionDetector_);
  // The capturer may be the one calling us; it goes once the current call chain has returned.
  tollan::releaseSoon(std::move(capturer_));
  motionDetector_.reset();
  isInSurveillance_ = false;
}

void SNSurveillanceUnit::startRecording() {
  if (recorder_)
    return;
  KVLogTrace(TDSurvUnit, "%s: start recording", videoDeviceID_.c_str());
  if (!parts_.makeRecorder || !capturer_) {
    recorderDidFailToRecordMovie(nullptr);
    return;
  }
  recorder_ = parts_.makeRecorder(capturer_, this);
  if (!recorder_) {
    recorderDidFailToRecordMovie(nullptr);
    return;
  }
  recorder_->setMaximumDuration(double(parts_.maxNSecondsPerMovie()));
  recorder_->startRecording();
}

void SNSurveillanceUnit::_dropRecorder() {
  // Dropped from inside its own callback: released after that has returned.
  tollan::releaseSoon(std::move(recorder_));
}

void SNSurveillanceUnit::recorderDidRecordMovie(SNSurveillanceUnitRecorder*,
                                                SNData movie,
                                                SNData thumbnail) {
  delegate_->surveillanceUnitDidRecordMovie(this, std::move(movie), std::move(thumbnail));
  _dropRecorder();
}

void SNSurveillanceUnit::recorderDidFailToRecordMovie(SNSurveillanceUnitRecorder*) {
  KVLogError(TDSurvUnit, "Failed to capture movie");
  _dropRecorder();
}

void SNSurveillanceUnit::motionDetectorDidDetectMotion() {
  delegate_->surveillanceUnitDidDetectMotion(this);
}

void SNSurveillanceUnit::captureImageWithHandler(PXCapturer::ImageHandler handler) {
  if (!capturer_) {
    handler(nullptr);
    return;
  }
  capturer_->captureCGImageWithHandler(std::move(handler));
}

ImageRef SNSurveillanceUnit::captureImageImmediately() {
  return capturer_ ? capturer_->captureCGImageImmediately() : nullptr;
}

SNData SNSurveillanceUnit::dataFromImage(const ImageRef& image, bool thumbnail) {
  if (!image)
    return nullptr;
  const int quality = tollan::jpegQualityFromFactor(kJpegCompressionFactor);
  // The thumbnail is made only when it is the one asked for; the full image never needs it.
  if (thumbnail)
    return tollan::encodeJpeg(tollan::aspectFillThumbnail(*image, kThumbnailSide), quality);
  return tollan::encodeJpeg(*image, quality);
}

SNData SNSurveillanceUnit::_blackImageWithSize(double width, double height) {
  return tollan::blackJpeg(int(width), int(height),
                           tollan::jpegQualityFromFactor(kJpegCompressionFactor));
}

SNData SNSurveillanceUnit::blackImage() const {
  return capturer_ ? _blackImageWithSize(capturer_->width(), capturer_->height()) : nullptr;
}

SNData SNSurveillanceUnit::blackThumbnail() {
  return _blackImageWithSize(kThumbnailSide, kThumbnailSide);
}
