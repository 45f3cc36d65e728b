#include "platform/image/Jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace tollan {

namespace {

// TurboJPEG handles may not be shared between threads; each thread that encodes or decodes keeps
// one of each for its lifetime.
struct Handles {
  tjhandle compressor = nullptr;
  tjhandle decompressor = nullptr;
  ~Handles() {
    if (compressor)
      tjDestroy(compressor);
    if (decompressor)
      tjDestroy(decompressor);
  }
};

Handles& handles() {
  thread_local Handles h;
  return h;
}

tjhandle compressor() {
  Handles& h = handles();
  if (!h.compressor)
    h.compressor = tjInitCompress();
  return h.compressor;
}

tjhandle decompressor() {
  Handles& h = handles();
  if (!h.decompressor)
    h.decompressor = tjInitDecompress();
  return h.decompressor;
}

// Each loop runs once per still over the whole frame; the clones give machines with AVX2 the wide
// version while the default one keeps the binary running everywhere.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define IMAGE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define IMAGE_VECTOR_CLONES
#endif

// Camera frames are video range (luma 16-235, chroma 16-240 about 128); JFIF readers take full
// range: luma x 255/219 from 16, chroma x 255/224 about 128. Done in 16-bit lanes, which halves
// the cost of the conversion against 32-bit arithmetic; a few inputs come out one step off the
// exactly rounded value, far below what the compression changes.
inline uint16_t fullRangeLuma(uint16_t y) {
  // ((y - 16) x 149 + 64) >> 7, with the negative part cut off before the shift.
  uint16_t d = uint16_t(y * 149);
  d = d > 2320 ? uint16_t(d - 2320) : 0;
  d = uint16_t(d >> 7);
  return d > 255 ? 255 : d;
}
inline uint16_t fullRangeChroma(uint16_t c) {
  // c x 255/224 with 4 fraction bits, less 128 x (255/224 - 1) and plus the rounding half.
  uint16_t r = uint16_t((uint32_t(c << 8) * 4663u) >> 16);
  r = r > 275 ? uint16_t(r - 275) : 0;
  r = uint16_t(r >> 4);
  return r > 255 ? 255 : r;
}

// One luma byte and the chroma byte after it, read as one 16-bit word: the compiler turns such
// loads into wide ones, which byte loads it does not.
inline uint16_t word(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return uint16_t(p[0] | (p[1] << 8));
  }
}

// Two YUYV rows into two rows of the luma plane and one row of each 4:2:0 chroma plane, the
// chroma sample being the mean of the pair's two rows.
IMAGE_VECTOR_CLONES
void splitYuyvRows(const uint8_t* __restrict a,
                   const uint8_t* __restrict b,
                   uint8_t* __restrict ya,
                   uint8_t* __restrict yb,
                   uint8_t* __restrict cb,
                   uint8_t* __restrict cr,
                   int pairs) {
  for (int p = 0; p < pairs; ++p) {
    const uint16_t a0 = word(a + 4 * p), a1 = word(a + 4 * p + 2);
    const uint16_t b0 = word(b + 4 * p), b1 = word(b + 4 * p + 2);
    ya[2 * p] = uint8_t(fullRangeLuma(a0 & 0xFF));
    ya[2 * p + 1] = uint8_t(fullRangeLuma(a1 & 0xFF));
    yb[2 * p] = uint8_t(fullRangeLuma(b0 & 0xFF));
    yb[2 * p + 1] = uint8_t(fullRangeLuma(b1 & 0xFF));
    cb[p] = uint8_t(fullRangeChroma(uint16_t(((a0 >> 8) + (b0 >> 8) + 1) >> 1)));
    cr[p] = uint8_t(fullRangeChroma(uint16_t(((a1 >> 8) + (b1 >> 8) + 1) >> 1)));
  }
}

// The planes of the last frame, kept per thread so a still allocates nothing but its answer.
struct YuvPlanes {
  std::vector<uint8_t> y, cb, cr;
};

}  // namespace

int jpegQualityFromFactor(double factor) {
  return int(std::clamp<long>(std::lround(factor * 100.0), 0, 100));
}

JpegData encodeJpeg(const uint8_t* argb, int width, int height, int quality) {
  if (!argb || width <= 0 || height <= 0)
    return nullptr;
  tjhandle tj = compressor();
  if (!tj)
    return nullptr;
  // Encode straight into a buffer of the worst-case size, so the codec never reallocates and the
  // bytes are copied once into the answer.
  thread_local std::vector<uint8_t> scratch;
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (scratch.size() < bound)
    scratch.resize(bound);
  unsigned char* out = scratch.data();
  unsigned long size = bound;
  if (tjCompress2(tj, argb, width, width * 4, height, TJPF_ARGB, &out, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return nullptr;
  }
  return std::make_shared<const std::vector<uint8_t>>(scratch.begin(), scratch.begin() + size);
}

JpegData encodeYuyvFrameJpeg(const uint8_t* yuyv, int width, int height, int quality) {
  if (!yuyv || width <= 0 || height <= 0 || width % 2 != 0)
    return nullptr;
  tjhandle tj = compressor();
  if (!tj)
    return nullptr;
  thread_local YuvPlanes planes;
  const int pairs = width / 2;
  const int chromaHeight = tjPlaneHeight(1, height, TJSAMP_420);
  // The codec reads whole chroma blocks: the luma plane has an even number of rows, the last
  // one repeated for an odd height.
  const int lumaHeight = tjPlaneHeight(0, height, TJSAMP_420);
  // Grown, never shrunk: a thumbnail between two stills must not make the next still clear its
  // planes again.
  const size_t lumaBytes = size_t(width) * size_t(lumaHeight);
  const size_t chromaBytes = size_t(pairs) * size_t(chromaHeight);
  if (planes.y.size() < lumaBytes)
    planes.y.resize(lumaBytes);
  if (planes.cb.size() < chromaBytes) {
    planes.cb.resize(chromaBytes);
    planes.cr.resize(chromaBytes);
  }
  const size_t rowBytes = size_t(width) * 2;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* a = yuyv + size_t(row) * rowBytes;
    const uint8_t* b = row + 1 < height ? a + rowBytes : a;
    uint8_t* ya = planes.y.data() + size_t(row) * size_t(width);
    splitYuyvRows(a, b, ya, ya + width, planes.cb.data() + size_t(row / 2) * size_t(pairs),
                  planes.cr.data() + size_t(row / 2) * size_t(pairs), pairs);
  }

  thread_local std::vector<uint8_t> scratch;
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (scratch.size() < bound)
    scratch.resize(bound);
  unsigned char* out = scratch.data();
  unsigned long size = bound;
  const unsigned char* sources[3] = {planes.y.data(), planes.cb.data(), planes.cr.data()};
  int strides[3] = {width, pairs, pairs};
  if (tjCompressFromYUVPlanes(tj, sources, width, strides, height, TJSAMP_420, &out, &size,
                              std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return nullptr;
  }
  return std::make_shared<const std::vector<uint8_t>>(scratch.begin(), scratch.begin() + size);
}

JpegData encodeJpeg(const ArgbImage& image, int quality) {
  if (image.width <= 0 || image.height <= 0)
    return nullptr;
  // A camera still is compressed from the frame's own luma and chroma: no ARGB picture, and the
  // codec skips its own colour conversion.
  if (image.yuyv() && image.width % 2 == 0)
    return encodeYuyvFrameJpeg(image.yuyv(), image.width, image.height, quality);
  return encodeJpeg(image.data(), image.width, image.height, quality);
}

bool jpegSize(const uint8_t* data, size_t size, int* width, int* height) {
  tjhandle tj = decompressor();
  if (!tj || !data || size == 0)
    return false;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) != 0) {
    return false;
  }
  *width = w;
  *height = h;
  return w > 0 && h > 0;
}

bool decodeJpegInto(const uint8_t* data, size_t size, uint8_t* argb, int width, int height) {
  int w = 0, h = 0;
  if (!jpegSize(data, size, &w, &h) || w != width || h != height)
    return false;
  return tjDecompress2(decompressor(), data, static_cast<unsigned long>(size), argb, width,
                       width * 4, height, TJPF_ARGB, 0) == 0;
}

ImageRef decodeJpeg(const uint8_t* data, size_t size) {
  int w = 0, h = 0;
  if (!jpegSize(data, size, &w, &h))
    return nullptr;
  auto image = std::make_shared<ArgbImage>(w, h);
  if (!decodeJpegInto(data, size, image->data(), w, h))
    return nullptr;
  return image;
}

JpegData blackJpeg(int width, int height, int quality) {
  if (width <= 0 || height <= 0)
    return nullptr;
  static std::mutex mutex;
  static std::map<std::tuple<int, int, int>, JpegData> cache;
  const auto key = std::make_tuple(width, height, quality);
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(key);
    if (it != cache.end())
      return it->second;
  }
  ArgbImage black(width, height);
  uint8_t* pixels = black.data();
  for (size_t i = 0; i < black.size(); i += 4) {
    pixels[i] = 255;  // opaque
    pixels[i + 1] = pixels[i + 2] = pixels[i + 3] = 0;
  }
  JpegData data = encodeJpeg(black, quality);
  if (!data)
    return nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  return cache.emplace(key, data).first->second;
}

}  // namespace tollan
