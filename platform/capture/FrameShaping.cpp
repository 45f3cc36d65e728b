#include "platform/capture/FrameShaping.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tollan::capture_internal {

namespace {

inline uint8_t clamp8(int v) {
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Source column of each output column, so the inner loops do no division.
std::vector<int> nearestColumns(int srcW, int w) {
  std::vector<int> map(w);
  // The source pixel under the centre of each output pixel.
  for (int x = 0; x < w; ++x)
    map[x] = std::min(srcW - 1, int((int64_t(2 * x + 1) * srcW) / (2 * int64_t(w))));
  return map;
}

inline int nearestRow(int y, int srcH, int h) {
  return std::min(srcH - 1, int((int64_t(2 * y + 1) * srcH) / (2 * int64_t(h))));
}

}  // namespace

void shapeArgb(const uint8_t* src,
               int srcW,
               int srcH,
               size_t srcStride,
               uint8_t* dst,
               int w,
               int h,
               bool forceOpaque) {
  const size_t rowBytes = size_t(w) * 4;
  if (srcW == w && srcH == h) {
    for (int y = 0; y < h; ++y) {
      uint8_t* out = dst + size_t(y) * rowBytes;
      std::memcpy(out, src + size_t(y) * srcStride, rowBytes);
      if (forceOpaque)
        for (int x = 0; x < w; ++x)
          out[x * 4] = 255;
    }
    return;
  }
  const std::vector<int> cols = nearestColumns(srcW, w);
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = src + size_t(nearestRow(y, srcH, h)) * srcStride;
    uint8_t* out = dst + size_t(y) * rowBytes;
    for (int x = 0; x < w; ++x) {
      std::memcpy(out + x * 4, in + size_t(cols[x]) * 4, 4);
      if (forceOpaque)
        out[x * 4] = 255;
    }
  }
}

void shapeYuyv(const uint8_t* src,
               int srcW,
               int srcH,
               size_t srcStride,
               uint8_t* dst,
               int w,
               int h) {
  const size_t rowBytes = size_t(w) * 2;
  if (srcW == w && srcH == h) {
    for (int y = 0; y < h; ++y)
      std::memcpy(dst + size_t(y) * rowBytes, src + size_t(y) * srcStride, rowBytes);
    return;
  }
  const std::vector<int> cols = nearestColumns(srcW, w);
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = src + size_t(nearestRow(y, srcH, h)) * srcStride;
    uint8_t* out = dst + size_t(y) * rowBytes;
    for (int x = 0; x + 1 < w; x += 2) {
      const int s0 = cols[x];
      const int s1 = cols[x + 1];
      const size_t pair = size_t(s0 & ~1) * 2;
      out[x * 2 + 0] = in[size_t(s0) * 2];
      out[x * 2 + 1] = in[pair + 1];
      out[x * 2 + 2] = in[size_t(s1) * 2];
      out[x * 2 + 3] = in[pair + 3];
    }
  }
}

void yuyvToArgb(const uint8_t* src,
                int srcW,
                int srcH,
                size_t srcStride,
                uint8_t* dst,
                int w,
                int h) {
  const std::vector<int> cols = nearestColumns(srcW, w);
  for (int y = 0; y < h; ++y) {
    const uint8_t* in = src + size_t(nearestRow(y, srcH, h)) * srcStride;
    uint8_t* out = dst + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      const int s = cols[x];
      const size_t pair = size_t(s & ~1) * 2;
      const int yy = 298 * in[size_t(s) * 2];
      const int cb = in[pair + 1] - 128;
      const int cr = in[pair + 3] - 128;
      out[x * 4 + 0] = 255;
      out[x * 4 + 1] = clamp8((yy + 409 * cr - 4640) >> 8);
      out[x * 4 + 2] = clamp8((yy - 100 * cb - 208 * cr - 4640) >> 8);
      out[x * 4 + 3] = clamp8((yy + 516 * cb - 4640) >> 8);
    }
  }
}

FramePacer::FramePacer(int fps) : interval_(fps > 0 ? 1000000000LL / fps : 0) {}

bool FramePacer::admit(int64_t timestamp) {
  // Timestamps jitter by a millisecond or two; a frame that is nearly due counts as due.
  const int64_t tolerance = interval_ / 10;
  if (!started_ || timestamp - due_ > interval_) {
    // First frame, or the camera fell behind (or paused): start the schedule anew.
    started_ = true;
    due_ = timestamp + interval_;
    return true;
  }
  if (timestamp + tolerance < due_)
    return false;
  due_ += interval_;
  return true;
}

}  // namespace tollan::capture_internal
