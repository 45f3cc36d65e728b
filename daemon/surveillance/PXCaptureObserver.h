// What a camera capturer hands its observers: the pixel layouts of delivered frames, and the
// interface through which the motion detector and the movie recorder receive frames, sound and
// start/stop notices. Every operation is optional; the defaults do nothing, so an observer
// overrides only what it needs.
//
// Threading: frames arrive on the main thread, while the capture thread waits for the observers;
// sound buffers and raw video frames arrive on the capture threads themselves.
#pragma once

#include <cstdint>

namespace tollan {

class PXCapturer;
// Platform frame and sound records; the capture back-end defines them.
struct PXCaptureAudioBuffer;
struct PXCaptureVideoFrame;
struct PXCaptureSampleBuffer;

// Pixel layout of the frames that observers receive. Rows are packed.
enum PXCaptureType : int {
  PXCaptureRGBA8888 = 1,  // R G B A
  PXCaptureARGB8888 = 2,  // A R G B
  PXCaptureYUVS = 3,      // 4:2:2 pixel pairs: Y0 Cb Y1 Cr
  PXCaptureGray8 = 4,     // one grey byte
};

class PXCaptureObserver {
 public:
  virtual ~PXCaptureObserver() = default;

  // A frame of `type`, `width` x `height`. When every observer accepts immutable frames this is
  // the camera's own memory, valid only during the call and not to be written; otherwise it is
  // the capturer's frame buffer, which the observer may change.
  virtual void capturerDidCaptureFrame(PXCapturer* /*capturer*/,
                                       uint8_t* /*frame*/,
                                       PXCaptureType /*type*/,
                                       int32_t /*width*/,
                                       int32_t /*height*/) {}

  // Whether the observer can work on the camera's memory without a copy. The default answers NO,
  // as for an observer that does not implement the operation.
  virtual bool acceptsImmutableFramesFromCapturer(PXCapturer* /*capturer*/) { return false; }

  virtual void capturerWillStart(PXCapturer* /*capturer*/) {}
  virtual void capturerDidStop(PXCapturer* /*capturer*/) {}

  // Sound capture thread. The capturer runs its sound input only while some observer implements
  // this operation, so an observer that overrides it answers YES below.
  virtual void capturerDidCaptureAudioBuffer(PXCapturer* /*capturer*/,
                                             PXCaptureAudioBuffer* /*buffer*/) {}
  virtual bool implementsCapturerDidCaptureAudioBuffer() const { return false; }

  // Video capture thread: the raw camera frame with its timing, before the main-thread delivery.
  virtual void capturerDidCaptureVideoFrame(PXCapturer* /*capturer*/,
                                            PXCaptureVideoFrame* /*frame*/,
                                            PXCaptureSampleBuffer* /*buffer*/) {}
};

}  // namespace tollan
