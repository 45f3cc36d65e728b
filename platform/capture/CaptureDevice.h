// Cameras and sound inputs as the capture code sees them, whatever backs them (V4L2 cameras, clip
// cameras made from video files, ALSA sound inputs, or a test's fakes). A device is looked up by
// its unique ID in a CaptureSystem, opened, and then delivers frames or sound buffers on a capture
// thread of its own until it is stopped.
//
//   auto camera = CaptureSystem::shared().videoDeviceWithUniqueID(uid);
//   if (camera && camera->isConnected() && !camera->isInUseByAnotherApplication() &&
//       camera->open(&error)) {
//     camera->startCapture({640, 480, 20, {kPixelFormatARGB, kPixelFormatYUVS}}, onFrame, &error);
//   }
//
// Every frame has exactly the requested size and packed rows, in one of the requested pixel
// formats; timestamps of frames and sound buffers come from one monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/inject/ProcessDefault.h"

namespace tollan {

constexpr uint32_t fourCharCode(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) |
         uint32_t(uint8_t(d));
}

// 4:2:2 pixel pairs Y0 Cb Y1 Cr, 2 bytes per pixel (V4L2's YUYV).
constexpr uint32_t kPixelFormatYUVS = fourCharCode('y', 'u', 'v', 's');
// 32-bit A R G B in memory order, 4 bytes per pixel.
constexpr uint32_t kPixelFormatARGB = 0x00000020;

// Nanoseconds on the monotonic clock (CLOCK_MONOTONIC).
int64_t captureClockNow();

// One camera frame. `data` is valid only while the frame handler runs; it is the camera's own
// memory where the camera delivers the requested layout as it is.
struct VideoFrame {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t bytesPerRow = 0;  // always width x bytes per pixel
  uint32_t pixelFormat = 0;
  int64_t presentationTime = 0;  // ns, captureClockNow()'s clock
  int64_t duration = 0;          // ns
};

// One buffer of sound: 32-bit float samples, one plane per channel.
struct SoundBuffer {
  int sampleRate = 0;
  int channels = 0;
  int frameCount = 0;
  const float* const* planes = nullptr;
  int64_t presentationTime = 0;  // ns, the same clock as video
  int64_t duration = 0;          // ns
};

struct VideoCaptureRequest {
  int width = 0;
  int height = 0;
  int framesPerSecond = 0;             // frames are delivered at most this often
  std::vector<uint32_t> pixelFormats;  // acceptable formats, preferred first
};

struct CaptureDeviceInfo {
  std::string uniqueID;
  std::string displayName;
};

class VideoCaptureDevice {
 public:
  // Runs on the device's capture thread, one frame at a time; it may block (the next frame waits).
  using FrameHandler = std::function<void(const VideoFrame&)>;

  virtual ~VideoCaptureDevice() = default;
  virtual std::string uniqueID() const = 0;
  virtual std::string localizedDisplayName() const = 0;
  virtual bool isConnected() = 0;
  virtual bool isInUseByAnotherApplication() = 0;
  // False with a reason in `error`.
  virtual bool open(std::string* error) = 0;
  virtual void close() = 0;
  virtual bool startCapture(const VideoCaptureRequest& request,
                            FrameHandler handler,
                            std::string* error) = 0;
  // Stops delivery and joins the capture thread. A handler that is blocked must be set free by
  // the caller first, or this waits for it.
  virtual void stopCapture() = 0;
};

class SoundCaptureDevice {
 public:
  using BufferHandler = std::function<void(const SoundBuffer&)>;

  virtual ~SoundCaptureDevice() = default;
  virtual std::string uniqueID() const = 0;
  virtual std::string localizedDisplayName() const = 0;
  virtual bool open(std::string* error) = 0;
  virtual void close() = 0;
  virtual bool startCapture(BufferHandler handler, std::string* error) = 0;
  virtual void stopCapture() = 0;
};

// The devices of the machine. Lookups by unique ID answer only devices of the current
// enumeration: an ID is never used as a path or a device name of its own.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;

  // V4L2 cameras, clip cameras of the clip folder and ALSA sound inputs; tests put their own in
  // place for a scope (platform/capture/testing/TestCaptureSystem.h).
  static ProcessDefault<CaptureSystem>& processDefault();
  static CaptureSystem& shared() { return processDefault().get(); }

  virtual std::vector<CaptureDeviceInfo> videoDevices() = 0;
  virtual std::shared_ptr<VideoCaptureDevice> videoDeviceWithUniqueID(const std::string& uid) = 0;
  virtual std::vector<CaptureDeviceInfo> soundInputDevices() = 0;
  virtual std::shared_ptr<SoundCaptureDevice> soundDeviceWithUniqueID(const std::string& uid) = 0;
  // The first sound input of the enumeration; null when there is none.
  virtual std::shared_ptr<SoundCaptureDevice> defaultSoundInputDevice() = 0;
};

}  // namespace tollan
