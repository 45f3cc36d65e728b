#include "platform/image/ArgbImage.h"

#include <algorithm>
#include <cmath>

namespace tollan {

namespace {

// The source pixels that one output pixel covers along one axis, with 8-bit weights that add up
// to 256. A thumbnail averages about five pixels per axis, for which eight bits are plenty, and
// 8-bit weights keep the sums of the first pass in 16 bits, which the compiler vectorises well.
struct Taps {
  int first = 0;
  std::vector<uint16_t> weights;
};

std::vector<Taps> areaTaps(double cropStart, int cropLength, int outLength) {
  std::vector<Taps> taps(outLength);
  const double ratio = double(cropLength) / double(outLength);
  for (int i = 0; i < outLength; ++i) {
    const double a = cropStart + i * ratio;
    const double b = cropStart + (i + 1) * ratio;
    const int first = int(std::floor(a));
    const int last = std::max(first, int(std::ceil(b)) - 1);
    Taps& t = taps[i];
    t.first = first;
    int total = 0;
    size_t largest = 0;
    for (int j = first; j <= last; ++j) {
      const double overlap = std::min<double>(b, j + 1) - std::max<double>(a, j);
      const int w = int(std::lround(std::max(0.0, overlap) / ratio * 256.0));
      t.weights.push_back(uint16_t(w));
      total += w;
      if (t.weights[largest] < w)
        largest = t.weights.size() - 1;
    }
    // Rounding may leave the sum a little off 256; the largest weight absorbs it.
    t.weights[largest] = uint16_t(int(t.weights[largest]) + 256 - total);
  }
  return taps;
}

// Kept apart with restrict pointers so the loop vectorises (bytes may alias anything otherwise).
void accumulateRow(uint16_t* __restrict acc,
                   const uint8_t* __restrict src,
                   uint16_t weight,
                   size_t n) {
  for (size_t b = 0; b < n; ++b)
    acc[b] = uint16_t(acc[b] + weight * src[b]);
}

}  // namespace

ArgbImage aspectFillThumbnail(const ArgbImage& source, int side) {
  if (source.width <= 0 || source.height <= 0 || side <= 0)
    return ArgbImage();
  const int w = source.width;
  const int h = source.height;
  // The short side fills the square; the long side loses (long - short) / 2 at each end.
  const int crop = std::min(w, h);
  // An odd difference cuts half a pixel at each end; the weights take care of that.
  const std::vector<Taps> rowTaps = areaTaps((h - crop) / 2.0, crop, side);
  const std::vector<Taps> colTaps = areaTaps((w - crop) / 2.0, crop, side);

  // First pass: rows of the crop reduced to `side` rows, 16-bit sums of 8-bit weights.
  const int firstCol = colTaps.front().first;
  const int lastCol = colTaps.back().first + int(colTaps.back().weights.size());
  const int spanCols = std::min(lastCol, w) - firstCol;
  const size_t spanBytes = size_t(spanCols) * 4;
  std::vector<uint16_t> rows(size_t(side) * spanBytes);
  for (int i = 0; i < side; ++i) {
    uint16_t* acc = rows.data() + size_t(i) * spanBytes;
    const Taps& t = rowTaps[i];
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const int y = std::min(t.first + int(k), h - 1);
      accumulateRow(acc, source.row(y) + size_t(firstCol) * 4, t.weights[k], spanBytes);
    }
  }

  // Second pass: columns reduced, 32-bit sums, rounded back to bytes. Every output column gets
  // the same number of taps (padded with zero weights), so the inner loops have a fixed shape.
  size_t maxTaps = 0;
  for (const Taps& t : colTaps)
    maxTaps = std::max(maxTaps, t.weights.size());
  std::vector<uint32_t> weights(size_t(side) * maxTaps, 0);
  std::vector<int> starts(static_cast<size_t>(side));
  for (int u = 0; u < side; ++u) {
    const Taps& t = colTaps[u];
    // Keep the padded taps inside the row: shift the start left where the end would overrun.
    int start = t.first - firstCol;
    int shift = std::max(0, start + int(maxTaps) - spanCols);
    starts[u] = start - shift;
    for (size_t k = 0; k < t.weights.size(); ++k)
      weights[size_t(u) * maxTaps + k + size_t(shift)] = t.weights[k];
  }
  ArgbImage out(side, side);
  for (int i = 0; i < side; ++i) {
    const uint16_t* acc = rows.data() + size_t(i) * spanBytes;
    uint8_t* dst = out.row(i);
    for (int u = 0; u < side; ++u) {
      const uint16_t* px = acc + size_t(starts[u]) * 4;
      const uint32_t* w = weights.data() + size_t(u) * maxTaps;
      uint32_t sum[4] = {32768, 32768, 32768, 32768};
      for (size_t k = 0; k < maxTaps; ++k)
        for (int c = 0; c < 4; ++c)
          sum[c] += w[k] * px[k * 4 + c];
      for (int c = 0; c < 4; ++c)
        dst[u * 4 + c] = uint8_t(std::min<uint32_t>(255, sum[c] >> 16));
    }
  }
  return out;
}

}  // namespace tollan
