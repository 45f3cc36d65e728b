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

std::vector<Taps> areaTaps(double cropStart, double cropLength, int outLength) {
  std::vector<Taps> taps(outLength);
  const double ratio = cropLength / double(outLength);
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

// Each loop runs once per thumbnail over the whole crop; the clones give machines with AVX2 the
// wide version while the default one keeps the binary running everywhere.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define IMAGE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define IMAGE_VECTOR_CLONES
#endif

// Kept apart with restrict pointers so the loop vectorises (bytes may alias anything otherwise).
IMAGE_VECTOR_CLONES
void accumulateRow(uint16_t* __restrict acc,
                   const uint8_t* __restrict src,
                   uint16_t weight,
                   size_t n) {
  for (size_t b = 0; b < n; ++b)
    acc[b] = uint16_t(acc[b] + weight * src[b]);
}

// The taps of every output sample laid out with one count for all, padded with zero weights, so
// the column pass runs fixed loops without bounds checks. Starts are shifted left where the
// padding would run past the `limit` samples of the row.
struct TapTable {
  size_t count = 0;
  std::vector<int> starts;
  std::vector<uint32_t> weights;  // `count` per output sample

  TapTable() = default;
  TapTable(const std::vector<Taps>& taps, int base, int limit) {
    for (const Taps& t : taps)
      count = std::max(count, t.weights.size());
    count = std::min(count, size_t(limit));
    starts.resize(taps.size());
    weights.assign(taps.size() * count, 0);
    for (size_t u = 0; u < taps.size(); ++u) {
      const int start = taps[u].first - base;
      const int shift = std::clamp(start + int(count) - limit, 0, start);
      starts[u] = start - shift;
      for (size_t k = 0; k < taps[u].weights.size() && k + size_t(shift) < count; ++k)
        weights[u * count + k + size_t(shift)] = taps[u].weights[k];
    }
  }
};

// One row of sums from the source rows of one output row, all taps at once, so each sum is
// stored once instead of being read and written back for every tap.
template <size_t kTaps>
IMAGE_VECTOR_CLONES void sumRowsOf(uint16_t* __restrict acc,
                                   const uint8_t* const* rows,
                                   const uint16_t* weights,
                                   size_t n) {
  const uint8_t* __restrict src[kTaps];
  uint16_t w[kTaps];
  for (size_t k = 0; k < kTaps; ++k) {
    src[k] = rows[k];
    w[k] = weights[k];
  }
  for (size_t b = 0; b < n; ++b) {
    uint16_t sum = 0;
    for (size_t k = 0; k < kTaps; ++k)
      sum = uint16_t(sum + w[k] * src[k][b]);
    acc[b] = sum;
  }
}

void sumRows(uint16_t* acc,
             const uint8_t* const* rows,
             const uint16_t* weights,
             size_t taps,
             size_t n) {
  switch (taps) {
    case 5:
      return sumRowsOf<5>(acc, rows, weights, n);
    case 6:
      return sumRowsOf<6>(acc, rows, weights, n);
    case 7:
      return sumRowsOf<7>(acc, rows, weights, n);
    default:
      std::fill(acc, acc + n, uint16_t(0));
      for (size_t k = 0; k < taps; ++k)
        accumulateRow(acc, rows[k], weights[k], n);
  }
}

// Output samples from a row of sums: sample i of the row sits at element i x step. Each output
// is its taps' weighted sum, rounded back to a byte, written `outStep` bytes apart. A fixed tap
// count lets the compiler unroll the taps; thumbnails of camera frames take five to seven.
template <size_t kCount>
void reduceColumnsOf(const uint16_t* __restrict row,
                     const TapTable& table,
                     size_t count,
                     size_t step,
                     uint8_t* __restrict out,
                     size_t outStep) {
  if (kCount != 0)
    count = kCount;
  const size_t n = table.starts.size();
  const uint32_t* w = table.weights.data();
  const int* starts = table.starts.data();
  for (size_t u = 0; u < n; ++u, w += count) {
    const uint16_t* px = row + size_t(starts[u]) * step;
    uint32_t sum = 32768;
    for (size_t k = 0; k < count; ++k)
      sum += w[k] * px[k * step];
    out[u * outStep] = uint8_t(std::min<uint32_t>(255, sum >> 16));
  }
}

void reduceColumns(const uint16_t* row,
                   const TapTable& table,
                   size_t step,
                   uint8_t* out,
                   size_t outStep) {
  switch (table.count) {
    case 5:
      return reduceColumnsOf<5>(row, table, 5, step, out, outStep);
    case 6:
      return reduceColumnsOf<6>(row, table, 6, step, out, outStep);
    case 7:
      return reduceColumnsOf<7>(row, table, 7, step, out, outStep);
    default:
      return reduceColumnsOf<0>(row, table, table.count, step, out, outStep);
  }
}

// How a YUYV frame of one size becomes a thumbnail of one side: the same for every still of a
// camera, so it is worked out once per thread and size.
struct YuyvThumbnailPlan {
  YuyvThumbnailPlan(int w, int h, int side) : width(w), height(h), side(side) {
    const int crop = std::min(w, h);
    const double cropX = (w - crop) / 2.0;
    rowTaps = areaTaps((h - crop) / 2.0, crop, side);
    const std::vector<Taps> lumaTaps = areaTaps(cropX, crop, side);
    // A chroma sample covers two luma columns: the same square in pair units.
    const std::vector<Taps> chromaTaps = areaTaps(cropX / 2.0, crop / 2.0, side / 2);
    // The first pass sums whole pixel pairs, luma and chroma together.
    firstPair = std::min(lumaTaps.front().first / 2, chromaTaps.front().first);
    const int lumaEnd = lumaTaps.back().first + int(lumaTaps.back().weights.size());
    const int chromaEnd = chromaTaps.back().first + int(chromaTaps.back().weights.size());
    endPair = std::min(w / 2, std::max((lumaEnd + 1) / 2, chromaEnd));
    const int spanPairs = endPair - firstPair;
    luma = TapTable(lumaTaps, firstPair * 2, spanPairs * 2);
    chroma = TapTable(chromaTaps, firstPair, spanPairs);
  }

  int width, height, side;
  std::vector<Taps> rowTaps;
  int firstPair = 0, endPair = 0;  // the pairs of each row that the crop covers
  TapTable luma, chroma;
};

// The thumbnail of a YUYV frame (even width) as a YUYV frame: luma averaged per pixel, chroma per
// pixel pair, both over the same centred square, so no ARGB picture of the frame is ever made.
ArgbImage yuyvThumbnail(const ArgbImage& source, int side) {
  const int w = source.width;
  const int h = source.height;
  thread_local std::unique_ptr<YuyvThumbnailPlan> cached;
  if (!cached || cached->width != w || cached->height != h || cached->side != side)
    cached = std::make_unique<YuyvThumbnailPlan>(w, h, side);
  const YuyvThumbnailPlan& plan = *cached;

  // First pass: the rows of the crop reduced to `side` rows over whole pixel pairs, in one
  // vectorised loop over the interleaved bytes.
  const size_t spanBytes = size_t(plan.endPair - plan.firstPair) * 4;
  const size_t rowBytes = size_t(w) * 2;
  const uint8_t* frame = source.yuyv() + size_t(plan.firstPair) * 4;
  thread_local std::vector<uint16_t> rows;
  rows.resize(size_t(side) * spanBytes);
  std::vector<const uint8_t*> sources;
  for (int i = 0; i < side; ++i) {
    const Taps& t = plan.rowTaps[i];
    sources.clear();
    for (size_t k = 0; k < t.weights.size(); ++k)
      sources.push_back(frame + size_t(std::min(t.first + int(k), h - 1)) * rowBytes);
    sumRows(rows.data() + size_t(i) * spanBytes, sources.data(), t.weights.data(), t.weights.size(),
            spanBytes);
  }

  // Second pass: columns. In the span, luma x sits at element 2 (x - 2 firstPair), the Cb of
  // pair p at 4 (p - firstPair) + 1 and its Cr two elements further.
  ArgbImage::Pixels out(size_t(side) * size_t(side) * 2);
  for (int i = 0; i < side; ++i) {
    const uint16_t* acc = rows.data() + size_t(i) * spanBytes;
    uint8_t* dst = out.data() + size_t(i) * size_t(side) * 2;
    reduceColumns(acc, plan.luma, 2, dst, 2);
    reduceColumns(acc + 1, plan.chroma, 4, dst + 1, 4);
    reduceColumns(acc + 3, plan.chroma, 4, dst + 3, 4);
  }
  return ArgbImage(side, side, std::move(out), source.yuyvToArgb());
}

}  // namespace

ArgbImage::ArgbImage(int w, int h, Pixels yuyv, YuyvToArgb toArgb)
    : width(w), height(h), frame_(std::make_unique<Frame>()) {
  frame_->yuyv = std::move(yuyv);
  frame_->toArgb = toArgb;
}

const ArgbImage::Pixels& ArgbImage::argb() const {
  if (frame_) {
    std::call_once(frame_->converted, [this] {
      if (frame_->toArgb && frame_->yuyv.size() >= size() / 2) {
        pixels_.resize(size());
        frame_->toArgb(frame_->yuyv.data(), pixels_.data(), width, height);
      } else {
        pixels_.assign(size(), 0);  // nothing to make them from: transparent black
      }
    });
  }
  return pixels_;
}

ArgbImage::Pixels& ArgbImage::writableArgb() {
  if (frame_) {
    argb();
    frame_.reset();
  }
  return pixels_;
}

ArgbImage aspectFillThumbnail(const ArgbImage& source, int side) {
  if (source.width <= 0 || source.height <= 0 || side <= 0)
    return ArgbImage();
  if (source.yuyv() && source.width % 2 == 0 && side % 2 == 0)
    return yuyvThumbnail(source, side);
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
