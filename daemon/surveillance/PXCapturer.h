// A camera capturer runs one camera for one surveillance unit: it opens the camera by its unique
// ID, asks for frames of a fixed size, rate and layout, and hands every frame to its capture
// observers (the motion detector, and the movie recorder while it records). While an observer
// wants sound it also runs the sound input. On request it turns a recent frame into a still.
//
//   auto capturer = PXCapturer::initWithType(PXCapturerTypeQTKit, uid);
//   capturer->addObserver(detector);
//   capturer->startCaptureWithWidth(640, 480, 20, PXCaptureYUVS);
//   capturer->captureCGImageWithHandler([](tollan::ImageRef image) { ... });   // main thread
//
// PXCapturer is the back-end-independent base and the factory; PXCapturerQT is the back-end.
// Everything runs on the main thread except the capture callbacks and the still request's wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/surveillance/PXCaptureObserver.h"
#include "platform/image/ArgbImage.h"

// Back-end types; the capture-session back-end is the only one.
enum PXCapturerType : int { PXCapturerTypeQTKit = 0 };

class PXCapturer : public std::enable_shared_from_this<PXCapturer> {
 public:
  using ImageHandler = std::function<void(tollan::ImageRef image)>;

  // The system setting "audioDeviceUID" as it is now (the surveillance controller reads the
  // settings store). Without one, or when it names no listed input, the default sound input is
  // used. Asked on the main thread at each sound start.
  using AudioDeviceUIDSource = std::function<std::optional<std::string>()>;

  // Factory: a new capturer of the back-end type for the camera. The caller owns the result.
  static std::shared_ptr<PXCapturer> initWithType(int type,
                                                  const std::string& deviceID,
                                                  AudioDeviceUIDSource audioDeviceUID = nullptr);

  explicit PXCapturer(std::string deviceID, AudioDeviceUIDSource audioDeviceUID = nullptr);
  virtual ~PXCapturer();
  PXCapturer(const PXCapturer&) = delete;
  PXCapturer& operator=(const PXCapturer&) = delete;

  virtual bool startCaptureWithWidth(int32_t w, int32_t h, int32_t fps, PXCaptureType type);
  virtual void stopCapture();
  // The capturer keeps each observer alive while it is registered.
  virtual void addObserver(std::shared_ptr<PXCaptureObserver> observer);
  virtual void removeObserver(const std::shared_ptr<PXCaptureObserver>& observer);

  int32_t width() const { return w_; }
  int32_t height() const { return h_; }
  bool isCapturing() const { return isCapturing_; }
  const std::string& deviceID() const { return deviceID_; }
  virtual std::string description() const;

  // Still images; the base has none to give.
  virtual void captureCGImageWithHandler(ImageHandler handler);
  virtual tollan::ImageRef captureCGImageImmediately();

 protected:
  std::optional<std::string> audioDeviceUIDSetting() const;

  using ObserverList = std::vector<std::shared_ptr<PXCaptureObserver>>;
  // The list as it is now. Capture threads walk such a snapshot, so the main thread can change
  // the list without waiting for them.
  std::shared_ptr<const ObserverList> observerSnapshot() const;

  int32_t w_ = 0;
  int32_t h_ = 0;
  int32_t fps_ = 0;
  PXCaptureType captureType_ = PXCaptureType(0);
  bool isCapturing_ = false;
  bool bufferNextFrame_ = false;
  std::vector<uint8_t> framebuffer_;
  std::string deviceID_;

 private:
  AudioDeviceUIDSource audioDeviceUID_;
  mutable std::mutex observersMutex_;  // guards the pointer swap only, never held for long
  std::shared_ptr<const ObserverList> observers_;
};
