#include "platform/media/MovieJpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tollan {

namespace {

// Video range (luma 16-235, chroma 16-240) to the full range that JFIF defines.
struct RangeTables {
  std::array<uint8_t, 256> luma;
  std::array<uint8_t, 256> chroma;
  RangeTables() {
    for (int v = 0; v < 256; ++v) {
      double y = std::round((v - 16) * 255.0 / 219.0);
      double c = std::round((v - 128) * 255.0 / 224.0 + 128.0);
      luma[v] = static_cast<uint8_t>(std::clamp(y, 0.0, 255.0));
      chroma[v] = static_cast<uint8_t>(std::clamp(c, 0.0, 255.0));
    }
  }
};

const RangeTables& rangeTables() {
  static const RangeTables tables;
  return tables;
}

struct Compressor {
  Compressor() : handle(tjInitCompress()) {}
  ~Compressor() {
    if (handle)
      tjDestroy(handle);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  tjhandle handle;
  std::vector<uint8_t> y, cb, cr;
  std::vector<uint8_t> out;
};

}  // namespace

int movieJpegQuality(int codecQuality) {
  int q = static_cast<int>(std::lround(std::clamp(codecQuality, 0, 1024) * 100.0 / 1024.0));
  return std::clamp(q, 1, 100);
}

MovieImageData encodeYuyvJpeg(const uint8_t* yuyv, int width, int height, int quality) {
  if (yuyv == nullptr || width <= 0 || height <= 0 || (width % 2) != 0)
    return nullptr;
  thread_local Compressor c;
  if (c.handle == nullptr)
    return nullptr;

  // 4:2:0, as the movie's encoders want it: each chroma sample is the mean of two rows.
  const RangeTables& t = rangeTables();
  const int chromaWidth = width / 2;
  const int chromaHeight = (height + 1) / 2;
  // The codec reads whole chroma blocks: the luma plane has an even number of rows.
  const int lumaHeight = tjPlaneHeight(0, height, TJSAMP_420);
  c.y.resize(static_cast<size_t>(width) * static_cast<size_t>(lumaHeight));
  c.cb.resize(static_cast<size_t>(chromaWidth) * chromaHeight);
  c.cr.resize(c.cb.size());
  const size_t rowBytes = static_cast<size_t>(width) * 2;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* a = yuyv + row * rowBytes;
    const uint8_t* b = row + 1 < height ? a + rowBytes : a;
    uint8_t* ya = c.y.data() + static_cast<size_t>(row) * width;
    uint8_t* yb = row + 1 < height ? ya + width : nullptr;
    uint8_t* cb = c.cb.data() + static_cast<size_t>(row / 2) * chromaWidth;
    uint8_t* cr = c.cr.data() + static_cast<size_t>(row / 2) * chromaWidth;
    for (int pair = 0; pair < chromaWidth; ++pair) {
      const uint8_t* pa = a + 4 * pair;
      const uint8_t* pb = b + 4 * pair;
      ya[2 * pair] = t.luma[pa[0]];
      ya[2 * pair + 1] = t.luma[pa[2]];
      if (yb) {
        yb[2 * pair] = t.luma[pb[0]];
        yb[2 * pair + 1] = t.luma[pb[2]];
      }
      cb[pair] = t.chroma[(pa[1] + pb[1] + 1) >> 1];
      cr[pair] = t.chroma[(pa[3] + pb[3] + 1) >> 1];
    }
  }

  for (int row = height; row < lumaHeight; ++row) {
    std::copy_n(c.y.data() + static_cast<size_t>(height - 1) * width, width,
                c.y.data() + static_cast<size_t>(row) * width);
  }

  unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
  c.out.resize(capacity);
  unsigned char* buffer = c.out.data();
  unsigned long size = capacity;
  const unsigned char* planes[3] = {c.y.data(), c.cb.data(), c.cr.data()};
  int strides[3] = {width, chromaWidth, chromaWidth};
  if (tjCompressFromYUVPlanes(c.handle, planes, width, strides, height, TJSAMP_420, &buffer, &size,
                              std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return nullptr;
  }
  return std::make_shared<const std::vector<uint8_t>>(c.out.begin(), c.out.begin() + size);
}

}  // namespace tollan
