#include "daemon/surveillance/PXConvert.h"

#include <cstddef>

// Each loop runs once per frame at capture size; the clones give machines with AVX2 the wide
// version while the default one keeps the binary running everywhere.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PX_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PX_VECTOR_CLONES
#endif

namespace tollan {

namespace {

size_t pixelCount(int width, int height) {
  if (width <= 0 || height <= 0)
    return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height);
}

inline uint8_t clampToByte(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

PX_VECTOR_CLONES
void PXConvert_ARGB8888_to_8(const uint8_t* __restrict src,
                             uint8_t* __restrict dst,
                             int width,
                             int height) {
  const size_t n = pixelCount(width, height);
  for (size_t i = 0; i < n; ++i) {
    const unsigned r = src[4 * i + 1], g = src[4 * i + 2], b = src[4 * i + 3];
    dst[i] = static_cast<uint8_t>((11 * r + 16 * g + 5 * b) >> 5);
  }
}

PX_VECTOR_CLONES
void PXConvert_YUVS_to_8(const uint8_t* __restrict src,
                         uint8_t* __restrict dst,
                         int width,
                         int height) {
  const size_t n = pixelCount(width, height);
  for (size_t i = 0; i < n; ++i)
    dst[i] = src[2 * i];
}

PX_VECTOR_CLONES
void PXConvert_YUVS_to_ARGB8888(const uint8_t* __restrict src,
                                uint8_t* __restrict dst,
                                int width,
                                int height) {
  const size_t n = pixelCount(width, height);
  const size_t pairs = n / 2;
  // 4640 = 298 x 16 - 128: the video-range luma offset and the rounding half, in one constant.
  // The shifts are arithmetic, so negative sums round towards minus infinity before the clamp.
  for (size_t p = 0; p < pairs; ++p) {
    const int y0 = 298 * src[4 * p + 0];
    const int cb = src[4 * p + 1] - 128;
    const int y1 = 298 * src[4 * p + 2];
    const int cr = src[4 * p + 3] - 128;
    const int dr = 409 * cr - 4640;
    const int dg = -100 * cb - 208 * cr - 4640;
    const int db = 516 * cb - 4640;
    uint8_t* d = dst + 8 * p;
    d[0] = 255;
    d[1] = clampToByte((y0 + dr) >> 8);
    d[2] = clampToByte((y0 + dg) >> 8);
    d[3] = clampToByte((y0 + db) >> 8);
    d[4] = 255;
    d[5] = clampToByte((y1 + dr) >> 8);
    d[6] = clampToByte((y1 + dg) >> 8);
    d[7] = clampToByte((y1 + db) >> 8);
  }
  if (n % 2 != 0) {
    // Half a pair: its Cr would lie past the end of the source.
    const uint8_t v = clampToByte((298 * src[2 * (n - 1)] - 4640) >> 8);
    uint8_t* d = dst + 4 * (n - 1);
    d[0] = 255;
    d[1] = d[2] = d[3] = v;
  }
}

PX_VECTOR_CLONES
int PXConvert_ARGB8888_to_RGBA8888(const uint8_t* __restrict src,
                                   uint8_t* __restrict dst,
                                   int width,
                                   int height) {
  const size_t n = pixelCount(width, height);
  for (size_t i = 0; i < n; ++i) {
    dst[4 * i + 0] = src[4 * i + 1];
    dst[4 * i + 1] = src[4 * i + 2];
    dst[4 * i + 2] = src[4 * i + 3];
    dst[4 * i + 3] = src[4 * i + 0];
  }
  return 0;
}

}  // namespace tollan
