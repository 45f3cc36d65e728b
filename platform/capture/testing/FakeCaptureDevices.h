// Scripted capture devices for tests: a camera that delivers a frame each time the test asks, in
// the pixel format and size it chooses, and a sound input that counts its starts and delivers
// silence on request. Tests hand them out through a CaptureSystem of their own (TestCaptureSystem).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/CaptureDevice.h"
#include "platform/thread/Thread.h"

namespace tollan {

// A camera that delivers a frame each time the test calls push(), of a pixel format and size the
// test chooses (a wrong size, or a frame that cannot be read, when asked).
class FakeCamera : public VideoCaptureDevice {
 public:
  explicit FakeCamera(std::string uid) : uid_(std::move(uid)) {}
  ~FakeCamera() override { stopCapture(); }

  uint32_t pixelFormat = kPixelFormatYUVS;  // what it delivers
  int forcedWidth = 0;                      // 0: the size asked for
  bool connected = true;
  bool inUse = false;
  bool failToStream = false;
  bool nullData = false;

  std::string uniqueID() const override { return uid_; }
  std::string localizedDisplayName() const override { return "Fake " + uid_; }
  bool isConnected() override { return connected; }
  bool isInUseByAnotherApplication() override { return inUse; }
  bool open(std::string*) override { return true; }
  void close() override {}

  bool startCapture(const VideoCaptureRequest& request,
                    FrameHandler handler,
                    std::string* error) override {
    if (failToStream) {
      *error = "The camera offers no pixel format that can be delivered";
      return false;
    }
    request_ = request;
    handler_ = std::move(handler);
    stop_ = false;
    const int w = forcedWidth ? forcedWidth : request.width;
    pixels_.assign(size_t(w) * size_t(request.height) * (pixelFormat == kPixelFormatYUVS ? 2 : 4),
                   0);
    thread_ = Thread("fake-camera", [this, w] {
      for (int64_t n = 0;; ++n) {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait(lock, [&] { return stop_ || pending_ > 0; });
          if (stop_)
            return;
          --pending_;
          if (picture_.size() == pixels_.size())
            pixels_ = picture_;
          else
            for (size_t i = 0; i < pixels_.size(); ++i)
              pixels_[i] = uint8_t(n + i);
        }
        VideoFrame f;
        f.data = nullData ? nullptr : pixels_.data();
        f.width = w;
        f.height = request_.height;
        f.bytesPerRow = size_t(w) * (pixelFormat == kPixelFormatYUVS ? 2 : 4);
        f.pixelFormat = pixelFormat;
        f.presentationTime = 1000000000LL + n * 50000000LL;
        f.duration = 50000000LL;
        handler_(f);
        std::lock_guard<std::mutex> lock(mutex_);
        ++delivered_;
        cv_.notify_all();
      }
    });
    return true;
  }

  void stopCapture() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

  void push(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += n;
    cv_.notify_all();
  }
  // Frames of the given bytes from now on (in the delivered format and size); any other size
  // goes back to the counting pattern.
  void setPicture(std::vector<uint8_t> picture) {
    std::lock_guard<std::mutex> lock(mutex_);
    picture_ = std::move(picture);
  }
  int delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  const VideoCaptureRequest& request() const { return request_; }

 private:
  std::string uid_;
  VideoCaptureRequest request_;
  FrameHandler handler_;
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> picture_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int pending_ = 0;
  int delivered_ = 0;
  bool stop_ = false;
  Thread thread_;
};

class FakeSoundInput : public SoundCaptureDevice {
 public:
  explicit FakeSoundInput(std::string uid) : uid_(std::move(uid)) {}
  std::string uniqueID() const override { return uid_; }
  std::string localizedDisplayName() const override { return "Fake microphone"; }
  bool open(std::string*) override { return true; }
  void close() override {}
  bool startCapture(BufferHandler handler, std::string*) override {
    std::lock_guard<std::mutex> lock(mutex);
    this->handler = std::move(handler);
    running = true;
    ++starts;
    return true;
  }
  void stopCapture() override {
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
  }
  // Delivers one buffer of silence on the calling thread, as the sound thread would.
  void deliver() {
    BufferHandler h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!running)
        return;
      h = handler;
    }
    static float silence[64] = {};
    const float* planes[2] = {silence, silence};
    SoundBuffer b;
    b.sampleRate = 44100;
    b.channels = 2;
    b.frameCount = 64;
    b.planes = planes;
    h(b);
  }

  std::mutex mutex;
  BufferHandler handler;
  bool running = false;
  int starts = 0;

 private:
  std::string uid_;
};

}  // namespace tollan
