// The interface through which a camera capturer (PXCapturer) hands frames and sound to the
// motion detector and the movie recorder, and the pixel layouts of the frames it hands on.
// Every operation is optional: the defaults do nothing, and the one whose presence matters
// (sound) is declared with an explicit implements... query.
#pragma once

#include <cstdint>

#include "platform/capture/CaptureDevice.h"

// Pixel layout of frames that observers receive.
enum PXCaptureType : int32_t {
  PXCaptureRGBA8888 = 1,  // 4 bytes: R G B A
  PXCaptureARGB8888 = 2,  // 4 bytes: A R G B
  PXCaptureYUVS = 3,      // 2 bytes: 4:2:2, Y0 Cb Y1 Cr per pixel pair
  PXCaptureGray8 = 4,     // 1 byte: grey
};

class PXCapturer;

// The platform's frame and the timing of its sample: a camera frame carries both.
using PXPixelBuffer = tollan::VideoFrame;
using PXSampleBuffer = tollan::VideoFrame;
using PXAudioSampleBuffer = tollan::SoundBuffer;

class PXCaptureObserver {
 public:
  virtual ~PXCaptureObserver() = default;

  // Main thread. A frame: the camera's own memory (read only, valid during the call) when every
  // observer accepts immutable frames, else the capturer's frame buffer.
  virtual void capturerDidCaptureFrame(PXCapturer* /*capturer*/,
                                       const uint8_t* /*frame*/,
                                       PXCaptureType /*type*/,
                                       int32_t /*width*/,
                                       int32_t /*height*/) {}
  // Main thread. Whether the observer can work on the camera's memory without a copy.
  virtual bool acceptsImmutableFramesFromCapturer(PXCapturer* /*capturer*/) { return false; }
  // Caller's (main) thread.
  virtual void capturerWillStart(PXCapturer* /*capturer*/) {}
  virtual void capturerDidStop(PXCapturer* /*capturer*/) {}
  // Sound capture thread: one buffer of sound. Sound runs only while an observer implements it.
  virtual void capturerDidCaptureAudioBuffer(PXCapturer* /*capturer*/,
                                             const PXAudioSampleBuffer& /*buffer*/) {}
  virtual bool implementsCapturerDidCaptureAudioBuffer() const { return false; }
  // Video capture thread: the raw camera frame with its timing, before the main-thread delivery.
  virtual void capturerDidCaptureVideoFrame(PXCapturer* /*capturer*/,
                                            const PXPixelBuffer& /*frame*/,
                                            const PXSampleBuffer& /*buffer*/) {}
};
