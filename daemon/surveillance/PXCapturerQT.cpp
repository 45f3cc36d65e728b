#include "daemon/surveillance/PXCapturerQT.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <thread>

#include "daemon/surveillance/PXConvert.h"
#include "foundation/logging/KVLog.h"
#include "platform/thread/Thread.h"

using tollan::Clock;
using tollan::ImageRef;

namespace {

int bytesPerPixel(PXCaptureType type) {
  return type == PXCaptureYUVS ? 2 : (type == PXCaptureGray8 ? 1 : 4);
}

}  // namespace

PXCapturerQT::PXCapturerQT(std::string deviceID, AudioDeviceUIDSource audioDeviceUID)
    : PXCapturer(std::move(deviceID), std::move(audioDeviceUID)), loop_(tollan::RunLoop::main()) {}

PXCapturerQT::~PXCapturerQT() {
  _stopSession();
}

// ---- start and stop --------------------------------------------------------------------------

bool PXCapturerQT::startCaptureWithWidth(int32_t w, int32_t h, int32_t fps, PXCaptureType type) {
  PXCapturer::startCaptureWithWidth(w, h, fps, type);
  for (auto [ok, text] : {std::pair{w > 0, "w > 0"}, std::pair{h > 0, "h > 0"},
                          std::pair{fps > 0, "fps > 0"}, std::pair{type > 0, "type > 0"}}) {
    if (!ok) {
      KVLogCritical(TDCapturer, "Invalid parameter not satisfying: %s", text);
      assert(ok && "Invalid parameter");
      return false;
    }
  }
  if (isCapturing_)
    stopCapture();
  w_ = w;
  h_ = h;
  fps_ = fps;
  captureType_ = type;
  _setupFrameBuffer();
  if (framebuffer_.empty())
    return false;
  sizeMismatchLogged_ = false;
  isCapturing_ = _startSession();
  return isCapturing_;
}

void PXCapturerQT::_setupFrameBuffer() {
  framebuffer_.clear();
  framebuffer_.shrink_to_fit();
  if (captureType_ < PXCaptureRGBA8888 || captureType_ > PXCaptureGray8) {
    KVLogCritical(TDCapturer, "No valid capture type has been given!");
    assert(false);
    return;
  }
  framebuffer_.assign(size_t(w_) * size_t(h_) * (captureType_ == PXCaptureGray8 ? 1 : 4), 0);
  frameBufferDate_.reset();
  retainedImage_.reset();
}

std::shared_ptr<tollan::VideoCaptureDevice> PXCapturerQT::_retrieveVideoDevice() {
  if (deviceID_.empty()) {
    KVLogError(TDCapturer, "No device ID set, stopping");
    return nullptr;
  }
  auto device = tollan::CaptureSystem::shared().videoDeviceWithUniqueID(deviceID_);
  if (!device) {
    KVLogError(TDCapturer, "Device with ID %s does not exist, stopping", deviceID_.c_str());
    return nullptr;
  }
  if (!device->isConnected()) {
    KVLogError(TDCapturer, "Device with ID %s not connected, stopping", deviceID_.c_str());
    return nullptr;
  }
  if (device->isInUseByAnotherApplication()) {
    KVLogError(TDCapturer, "Device with ID %s in use, stopping", deviceID_.c_str());
    return nullptr;
  }
  KVLogTrace(TDCapturer, "Using device with ID %s", deviceID_.c_str());
  return device;
}

bool PXCapturerQT::_startSession() {
  if (videoDevice_) {
    videoDevice_->close();
    videoDevice_.reset();
  }
  auto device = _retrieveVideoDevice();
  if (!device) {
    KVLogError(TDCapturer, "Could not find a suitable video device");
    return false;
  }
  std::string error;
  if (!device->open(&error)) {
    KVLogError(TDCapturer, "%s", error.c_str());
    return false;
  }
  videoDevice_ = device;
  sessionRunning_ = true;
  if (_needsAudio())
    _startAudio();

  tollan::VideoCaptureRequest request;
  request.width = w_;
  request.height = h_;
  request.framesPerSecond = fps_;
  request.pixelFormats.push_back(tollan::kPixelFormatARGB);
  if (captureType_ == PXCaptureYUVS)
    request.pixelFormats.push_back(tollan::kPixelFormatYUVS);
  frameWait_ = std::make_shared<tollan::WaitRelease>();
  if (!device->startCapture(
          request, [this](const tollan::VideoFrame& f) { captureOutputDidOutputVideoFrame(f); },
          &error)) {
    // A camera that opens but will not stream delivers nothing: say so rather than report a
    // running capture without frames.
    KVLogError(TDCapturer, "%s", error.c_str());
    _stopSession();
    return false;
  }
  return true;
}

void PXCapturerQT::_stopSession() {
  _stopAudio();
  if (delivering_ && videoDevice_) {
    // Stopped by an observer while a frame is being delivered: the frame is the capture thread's
    // memory until processFrame() returns, so the thread is set free and joined only after that.
    auto device = std::move(videoDevice_);
    auto wait = frameWait_;
    loop_.post([device, wait] {
      wait->release();
      device->stopCapture();
      device->close();
    });
    sessionRunning_ = false;
    return;
  }
  if (frameWait_)
    frameWait_->release();  // a capture thread waiting for the main thread returns now
  if (videoDevice_) {
    videoDevice_->stopCapture();
    videoDevice_->close();
    videoDevice_.reset();
  }
  sessionRunning_ = false;
}

void PXCapturerQT::stopCapture() {
  _stopSession();
  if (isCapturing_) {
    isCapturing_ = false;
    frameBufferDate_.reset();
    retainedImage_.reset();
    framebuffer_.clear();
    framebuffer_.shrink_to_fit();
    PXCapturer::stopCapture();
  }
}

// ---- frames -----------------------------------------------------------------------------------

void PXCapturerQT::captureOutputDidOutputVideoFrame(const tollan::VideoFrame& frame) {
  std::lock_guard<std::timed_mutex> lock(captureLock_);
  auto observers = observerSnapshot();
  for (const auto& observer : *observers)
    observer->capturerDidCaptureVideoFrame(this, frame, frame);
  std::shared_ptr<tollan::WaitRelease> wait = frameWait_;
  // The frame stays valid while the main thread works on it, since this thread waits; a stop
  // releases the wait and the frame is dropped.
  loop_.postAndWait([this, &frame] { processFrame(frame); }, wait.get());
}

void PXCapturerQT::processFrame(const tollan::VideoFrame& frame) {
  if (framebuffer_.empty())
    return;
  delivering_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{delivering_};
  if (frame.width != w_ || frame.height != h_) {
    // Once per capture start: at 20 frames a second a line per frame would flood the log.
    if (!sizeMismatchLogged_)
      KVLogCritical(TDCapturer, "Frame size does not match requested size");
    sizeMismatchLogged_ = true;
    return;
  }
  if (!frame.data) {
    KVLogError(TDCapturer, "Could not lock frame buffer");
    return;
  }
  PXCaptureType type;
  if (frame.pixelFormat == tollan::kPixelFormatYUVS)
    type = PXCaptureYUVS;
  else
    type = captureType_ == PXCaptureYUVS ? PXCaptureARGB8888 : captureType_;
  currentType_ = type;
  const size_t pixels = size_t(w_) * size_t(h_);
  auto observers = observerSnapshot();

  if (type == PXCaptureRGBA8888) {
    tollan::PXConvert_ARGB8888_to_RGBA8888(frame.data, framebuffer_.data(), w_, h_);
  } else if (type == PXCaptureGray8) {
    tollan::PXConvert_ARGB8888_to_8(frame.data, framebuffer_.data(), w_, h_);
  } else if (_canDeliverImmutableFrame()) {
    pixelBufferBaseAdress_ = frame.data;
    for (const auto& observer : *observers)
      if (isCapturing_)
        observer->capturerDidCaptureFrame(this, frame.data, type, w_, h_);
    if (bufferNextFrame_ && isCapturing_) {
      KVLogDebug(TDCapturer, "Frame image requested; retaining");
      _retainCurrentFrame();
      bufferNextFrame_ = false;
    }
    pixelBufferBaseAdress_ = nullptr;
    return;
  } else {
    std::memcpy(framebuffer_.data(), frame.data, pixels * size_t(bytesPerPixel(type)));
  }
  frameBufferDate_ = loop_.now();
  retainedImage_.reset();  // the frame buffer holds the newer frame
  for (const auto& observer : *observers)
    if (isCapturing_)  // an observer may have stopped the capture, freeing the buffer
      observer->capturerDidCaptureFrame(this, framebuffer_.data(), type, w_, h_);
}

bool PXCapturerQT::_canDeliverImmutableFrame() const {
  for (const auto& observer : *observerSnapshot())
    if (!observer->acceptsImmutableFramesFromCapturer(const_cast<PXCapturerQT*>(this)))
      return false;
  return true;
}

void PXCapturerQT::_retainCurrentFrame() {
  if (!pixelBufferBaseAdress_) {
    KVLogInfo(TDCapturer, "No pixel buffer is available; not retaining current frame");
    return;
  }
  // The still is made straight from the camera's frame: one copy, which every still of this
  // buffered frame then shares (an image is immutable), instead of a copy into the frame buffer
  // and another out of it.
  retainedImage_ = imageFromFrame(pixelBufferBaseAdress_, currentType_, w_, h_);
  frameBufferDate_ = loop_.now();
  bufferNextFrame_ = false;
}

// ---- stills -----------------------------------------------------------------------------------

double PXCapturerQT::_bufferedFrameAge() const {
  return frameBufferDate_ ? tollan::toSeconds(loop_.now() - *frameBufferDate_) : 0.0;
}

bool PXCapturerQT::_bufferedFrameIsCurrent() const {
  return frameBufferDate_ && loop_.now() - *frameBufferDate_ < tollan::seconds(kCurrentFrameAge);
}

ImageRef PXCapturerQT::_frameCGImage() const {
  if (!_bufferedFrameIsCurrent() || framebuffer_.empty())
    return nullptr;
  if (retainedImage_)
    return retainedImage_;
  return imageFromFrame(framebuffer_.data(), currentType_, w_, h_);
}

ImageRef PXCapturerQT::imageFromFrame(const uint8_t* src,
                                      PXCaptureType type,
                                      int32_t w,
                                      int32_t h) {
  const size_t pixels = size_t(w) * size_t(h);
  if (type == PXCaptureYUVS) {
    // Kept as the camera gave it: the still's JPEG and thumbnail are made from its luma and
    // chroma, and ARGB pixels only if someone reads them.
    tollan::ArgbImage::Pixels frame(pixels * 2);
    std::memcpy(frame.data(), src, frame.size());
    return std::make_shared<const tollan::ArgbImage>(w, h, std::move(frame),
                                                     &tollan::PXConvert_YUVS_to_ARGB8888);
  }
  auto image = std::make_shared<tollan::ArgbImage>(w, h);
  uint8_t* dst = image->data();
  switch (type) {
    case PXCaptureARGB8888:
      std::memcpy(dst, src, pixels * 4);
      break;
    case PXCaptureRGBA8888:
      for (size_t i = 0; i < pixels; ++i) {
        dst[i * 4] = src[i * 4 + 3];
        std::memcpy(dst + i * 4 + 1, src + i * 4, 3);
      }
      break;
    case PXCaptureGray8:
      for (size_t i = 0; i < pixels; ++i) {
        dst[i * 4] = 255;
        dst[i * 4 + 1] = dst[i * 4 + 2] = dst[i * 4 + 3] = src[i];
      }
      break;
    case PXCaptureYUVS:
      break;
  }
  return image;
}

ImageRef PXCapturerQT::captureCGImageImmediately() {
  _retainCurrentFrame();
  return _frameCGImage();
}

void PXCapturerQT::captureCGImageWithHandler(ImageHandler handler) {
  KVLogDebug(TDCapturer, "Capturing image %s", description().c_str());
  if (_bufferedFrameIsCurrent()) {
    KVLogDebug(TDCapturer, "Frame image immediately available (current frame: %fs ago)",
               _bufferedFrameAge());
    handler(_frameCGImage());
    return;
  }
  bufferNextFrame_ = true;
  // The wait runs off the main thread; each attempt runs on it. The thread holds the capturer
  // and the handler until the handler has been queued, so a capturer dropped meanwhile lives on.
  std::shared_ptr<PXCapturerQT> self = std::static_pointer_cast<PXCapturerQT>(shared_from_this());
  tollan::Thread("com.kelvane.capture.still", [self, handler = std::move(handler)]() mutable {
    ImageRef image;
    for (int attempt = 0; attempt < kStillAttempts && !image; ++attempt) {
      self->loop_.postAndWait([&] {
        if (self->_bufferedFrameIsCurrent()) {
          image = self->_frameCGImage();
          KVLogDebug(TDCapturer, "%s Got frame image (current frame: %fs ago)",
                     self->description().c_str(), self->_bufferedFrameAge());
        } else {
          KVLogDebug(TDCapturer, "%s No frame image yet (current frame: %fs ago)",
                     self->description().c_str(), self->_bufferedFrameAge());
        }
      });
      if (!image)
        std::this_thread::sleep_for(kStillAttemptPause);
    }
    if (!image)
      KVLogDebug(TDCapturer, "%s No frame image yet; giving up", self->description().c_str());
    tollan::RunLoop& loop = self->loop_;
    loop.post([self = std::move(self), handler = std::move(handler), image]() mutable {
      handler(image);
      // The capturer may be let go here, on the main thread, after the handler.
      self.reset();
    });
  }).detach();
}

// ---- sound ------------------------------------------------------------------------------------

bool PXCapturerQT::_needsAudio() const {
  for (const auto& observer : *observerSnapshot())
    if (observer->implementsCapturerDidCaptureAudioBuffer())
      return true;
  return false;
}

void PXCapturerQT::addObserver(std::shared_ptr<PXCaptureObserver> observer) {
  PXCapturer::addObserver(std::move(observer));
  _updateAudio();
}

void PXCapturerQT::removeObserver(const std::shared_ptr<PXCaptureObserver>& observer) {
  PXCapturer::removeObserver(observer);
  _updateAudio();
}

void PXCapturerQT::_updateAudio() {
  if (!sessionRunning_)
    return;
  const bool needed = _needsAudio();
  if (needed && !soundDevice_)
    _startAudio();
  else if (!needed && soundDevice_)
    _stopAudio();
}

std::shared_ptr<tollan::SoundCaptureDevice> PXCapturerQT::_retrieveAudioDevice() {
  auto& system = tollan::CaptureSystem::shared();
  // The setting only picks among the enumerated inputs; it is never opened as a name itself.
  if (auto uid = audioDeviceUIDSetting())
    if (auto device = system.soundDeviceWithUniqueID(*uid))
      return device;
  return system.defaultSoundInputDevice();
}

void PXCapturerQT::_startAudio() {
  if (!sessionRunning_ || soundDevice_)
    return;
  auto device = _retrieveAudioDevice();
  if (!device) {
    KVLogError(TDCapturer, "No audio device found; will record without audio");
    return;
  }
  KVLogDebug(TDCapturer, "Starting audio (device: %s)", device->localizedDisplayName().c_str());
  std::string error;
  if (!device->open(&error))
    KVLogError(TDCapturer, "%s", error.c_str());
  audioStopping_ = false;
  if (!device->startCapture(
          [this](const tollan::SoundBuffer& b) { captureOutputDidOutputAudioSampleBuffer(b); },
          &error)) {
    KVLogError(TDCapturer, "%s", error.c_str());
  }
  soundDevice_ = device;
}

void PXCapturerQT::_stopAudio() {
  if (!soundDevice_)
    return;
  KVLogTrace(TDCapturer, "Stopping audio");
  // The sound thread may be waiting for the capturer lock, which the video thread holds while it
  // waits for this (main) thread: tell it to give up before joining it.
  audioStopping_ = true;
  soundDevice_->stopCapture();
  soundDevice_->close();
  soundDevice_.reset();
}

void PXCapturerQT::captureOutputDidOutputAudioSampleBuffer(const tollan::SoundBuffer& buffer) {
  std::unique_lock<std::timed_mutex> lock(captureLock_, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(10))) {
    if (audioStopping_)
      return;
  }
  for (const auto& observer : *observerSnapshot())
    observer->capturerDidCaptureAudioBuffer(this, buffer);
}
