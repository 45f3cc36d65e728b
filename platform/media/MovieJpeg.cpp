#include "platform/media/MovieJpeg.h"

#include <algorithm>
#include <cmath>

#include "platform/image/Jpeg.h"

namespace tollan {

int movieJpegQuality(int codecQuality) {
  int q = static_cast<int>(std::lround(std::clamp(codecQuality, 0, 1024) * 100.0 / 1024.0));
  return std::clamp(q, 1, 100);
}

MovieImageData encodeYuyvJpeg(const uint8_t* yuyv, int width, int height, int quality) {
  // The stills' encoder: one split of the frame into 4:2:0 planes for both, and the faster one.
  return encodeYuyvFrameJpeg(yuyv, width, height, quality);
}

}  // namespace tollan
