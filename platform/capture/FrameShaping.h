// What the camera back-ends share to turn whatever a camera gives into the frames they promise:
// the requested size (nearest-pixel scaling), packed rows, the requested layout, and at most the
// requested frame rate. Internal to platform/capture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tollan::capture_internal {

// Copies 4-byte pixels from a source of any size and row length into a packed w x h buffer,
// picking the nearest source pixel; with equal sizes it only repacks the rows. With
// `forceOpaque` the first byte of every pixel becomes 255 (cameras whose X R G B has no alpha).
void shapeArgb(const uint8_t* src,
               int srcW,
               int srcH,
               size_t srcStride,
               uint8_t* dst,
               int w,
               int h,
               bool forceOpaque);

// The same for YUYV pixel pairs (widths even): each output pixel takes the luma of its nearest
// source pixel and each output pair the chroma of the pair its first pixel comes from.
void shapeYuyv(const uint8_t* src,
               int srcW,
               int srcH,
               size_t srcStride,
               uint8_t* dst,
               int w,
               int h);

// YUYV of any size and row length to packed ARGB of w x h (BT.601 video range, the integer form
// that the still images use too).
void yuyvToArgb(const uint8_t* src,
                int srcW,
                int srcH,
                size_t srcStride,
                uint8_t* dst,
                int w,
                int h);

// Lets through at most `fps` frames a second of a camera that runs faster (a 30 fps camera asked
// for 20 gives 20 on average), judged by the frames' own timestamps.
class FramePacer {
 public:
  explicit FramePacer(int fps);
  // True if the frame with this timestamp (ns) is to be delivered.
  bool admit(int64_t timestamp);
  int64_t interval() const { return interval_; }

 private:
  int64_t interval_;
  int64_t due_ = 0;
  bool started_ = false;
};

}  // namespace tollan::capture_internal
