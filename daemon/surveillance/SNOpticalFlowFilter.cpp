#include "daemon/surveillance/SNOpticalFlowFilter.h"

#include "daemon/surveillance/PXVectorUnits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The flow is the costliest per-frame work of the detector: 32 passes over the frame. Machines
// with AVX2 and FMA run the wide passes, chosen at run time; the plain ones run everywhere.

namespace tollan {

namespace {

constexpr const char* kFilterName = "SNOpticalFlowFilter";
constexpr float kEdgeWeight = 0.166666666667f;
constexpr float kCornerWeight = 0.083333333333f;

inline uint8_t encode(float u) {
  // 127 + 8 U rounded to nearest and saturated; written so that a NaN also lands on 0.
  float v = 127.5f + 8.0f * u;
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return static_cast<uint8_t>(static_cast<int>(v));
}

void to_uchar(const float* __restrict u1,
              const float* __restrict u2,
              int width,
              uint8_t* __restrict destination) {
  for (int c = 0; c < width; ++c) {
    destination[4 * c + 0] = 255;
    destination[4 * c + 1] = encode(u1[c]);
    destination[4 * c + 2] = encode(u2[c]);
    destination[4 * c + 3] = 255;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline __m256 sum4(__m256 a, __m256 b, __m256 c, __m256 d) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a, b), c), d);
}

// The gradients eight pixels at a time, with the same sums as the plain pass.
__attribute__((target("avx2,fma"))) void luminanceGradientWide(const float* __restrict previous,
                                                               const float* __restrict current,
                                                               int width,
                                                               int height,
                                                               size_t stride,
                                                               float alpha,
                                                               float* __restrict gradients,
                                                               size_t pitch) {
  const __m256 quarter = _mm256_set1_ps(0.25f), alpha2 = _mm256_set1_ps(alpha * alpha);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const int wide = width & ~7;
  for (int r = 0; r < height; ++r) {
    const float* p = previous + static_cast<size_t>(r + 1) * stride + 1;
    const float* q = current + static_cast<size_t>(r + 1) * stride + 1;
    const float* pu = p - stride;
    const float* qu = q - stride;
    float* __restrict n1 = gradients + static_cast<size_t>(r) * 3 * pitch;
    float* __restrict n2 = n1 + pitch;
    float* __restrict n3 = n2 + pitch;
    for (int c = 0; c < wide; c += 8) {
      const __m256 p00 = _mm256_loadu_ps(p + c), p01 = _mm256_loadu_ps(p + c + 1);
      const __m256 p10 = _mm256_loadu_ps(pu + c), p11 = _mm256_loadu_ps(pu + c + 1);
      const __m256 c00 = _mm256_loadu_ps(q + c), c01 = _mm256_loadu_ps(q + c + 1);
      const __m256 c10 = _mm256_loadu_ps(qu + c), c11 = _mm256_loadu_ps(qu + c + 1);
      const __m256 g1 =
          _mm256_mul_ps(quarter, sum4(_mm256_sub_ps(p10, p00), _mm256_sub_ps(p11, p01),
                                      _mm256_sub_ps(c10, c00), _mm256_sub_ps(c11, c01)));
      const __m256 g2 =
          _mm256_mul_ps(quarter, sum4(_mm256_sub_ps(p01, p00), _mm256_sub_ps(p11, p10),
                                      _mm256_sub_ps(c01, c00), _mm256_sub_ps(c11, c10)));
      const __m256 g3 =
          _mm256_mul_ps(quarter, sum4(_mm256_sub_ps(c00, p00), _mm256_sub_ps(c01, p01),
                                      _mm256_sub_ps(c10, p10), _mm256_sub_ps(c11, p11)));
      const __m256 den =
          _mm256_add_ps(_mm256_add_ps(alpha2, _mm256_mul_ps(g1, g1)), _mm256_mul_ps(g2, g2));
      const __m256 scale = _mm256_and_ps(_mm256_div_ps(one, _mm256_sqrt_ps(den)),
                                         _mm256_cmp_ps(den, zero, _CMP_GT_OQ));
      _mm256_storeu_ps(n1 + c, _mm256_mul_ps(g1, scale));
      _mm256_storeu_ps(n2 + c, _mm256_mul_ps(g2, scale));
      _mm256_storeu_ps(n3 + c, _mm256_mul_ps(g3, scale));
    }
    for (int c = wide; c < width; ++c) {
      const float p00 = p[c], p01 = p[c + 1], p10 = pu[c], p11 = pu[c + 1];
      const float c00 = q[c], c01 = q[c + 1], c10 = qu[c], c11 = qu[c + 1];
      const float g1 = 0.25f * ((p10 - p00) + (p11 - p01) + (c10 - c00) + (c11 - c01));
      const float g2 = 0.25f * ((p01 - p00) + (p11 - p10) + (c01 - c00) + (c11 - c10));
      const float g3 = 0.25f * ((c00 - p00) + (c01 - p01) + (c10 - p10) + (c11 - p11));
      const float den = alpha * alpha + g1 * g1 + g2 * g2;
      const float scale = den > 0.0f ? 1.0f / std::sqrt(den) : 0.0f;
      n1[c] = g1 * scale;
      n2[c] = g2 * scale;
      n3[c] = g3 * scale;
    }
  }
}

// Red bytes of eight ARGB pixels as brightness.
__attribute__((target("avx2,fma"))) void fillBrightnessRowWide(const uint8_t* __restrict src,
                                                               int columns,
                                                               float* __restrict dst) {
  const __m256 scale = _mm256_set1_ps(1.0f / 255.0f);
  const __m256i mask = _mm256_set1_epi32(0xFF);
  int c = 0;
  for (; c + 8 <= columns; c += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * c));
    const __m256i red = _mm256_and_si256(_mm256_srli_epi32(v, 8), mask);
    _mm256_storeu_ps(dst + c, _mm256_mul_ps(_mm256_cvtepi32_ps(red), scale));
  }
  for (; c < columns; ++c)
    dst[c] = static_cast<float>(src[4 * c + 1]) * (1.0f / 255.0f);
}

// Brightness of an ARGB frame (its red byte / 255) into the interior of a bordered plane; pixels
// of the frame's rectangle that the image does not cover stay 0.
#endif

void fillBrightness(const SNImage& image,
                    int width,
                    int height,
                    size_t stride,
                    float* __restrict plane,
                    bool wide) {
  const int rows = std::min(height, image.height);
  const int columns = std::min(width, image.width);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* __restrict src = image.data + static_cast<size_t>(r) * image.bytesPerRow;
    float* __restrict dst = plane + static_cast<size_t>(r + 1) * stride + 1;
#if defined(__x86_64__)
    if (wide) {
      fillBrightnessRowWide(src, columns, dst);
      continue;
    }
#endif
    for (int c = 0; c < columns; ++c)
      dst[c] = static_cast<float>(src[4 * c + 1]) * (1.0f / 255.0f);
  }
}

// Gradients over the 2 x 2 x 2 cube of (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1) in both
// frames, with y upward: the neighbour at y + 1 is the bitmap row above.
//
// The iteration's correction is E (E . B + E3) / (alpha^2 + E1^2 + E2^2), with E = (E1, E2) and
// B the neighbourhood average. Its denominator does not change between iterations, so each
// gradient is kept divided by the denominator's square root, N = E / sqrt(den): the correction
// is then N (N . B + N3), with three planes to read instead of four and one product less. The
// three of a row lie one after the other (N1, N2, N3, each `pitch` floats), so that each
// iteration of the row pipeline reads one stream.
void luminance_gradient(const float* __restrict previous,
                        const float* __restrict current,
                        int width,
                        int height,
                        size_t stride,
                        float alpha,
                        float* __restrict gradients,
                        size_t pitch) {
  const float alpha2 = alpha * alpha;
  for (int r = 0; r < height; ++r) {
    const float* __restrict p = previous + static_cast<size_t>(r + 1) * stride + 1;
    const float* __restrict q = current + static_cast<size_t>(r + 1) * stride + 1;
    const float* __restrict pu = p - stride;
    const float* __restrict qu = q - stride;
    float* __restrict n1 = gradients + static_cast<size_t>(r) * 3 * pitch;
    float* __restrict n2 = n1 + pitch;
    float* __restrict n3 = n2 + pitch;
    for (int c = 0; c < width; ++c) {
      const float p00 = p[c], p01 = p[c + 1], p10 = pu[c], p11 = pu[c + 1];
      const float c00 = q[c], c01 = q[c + 1], c10 = qu[c], c11 = qu[c + 1];
      const float g1 = 0.25f * ((p10 - p00) + (p11 - p01) + (c10 - c00) + (c11 - c01));
      const float g2 = 0.25f * ((p01 - p00) + (p11 - p10) + (c01 - c00) + (c11 - c10));
      const float g3 = 0.25f * ((c00 - p00) + (c01 - p01) + (c10 - p10) + (c11 - p11));
      const float den = alpha2 + g1 * g1 + g2 * g2;
      // Only a zero alpha over a flat patch gives 0; the pixel then has nothing to correct.
      const float scale = den > 0.0f ? 1.0f / std::sqrt(den) : 0.0f;
      n1[c] = g1 * scale;
      n2[c] = g2 * scale;
      n3[c] = g3 * scale;
    }
  }
}

// One Horn-Schunck step for one row: the neighbourhood average of the flow (edges 1/6, corners
// 1/12, centre left out) from the rows above, at and below, corrected along the gradient. The
// flow rows carry a zero on each side, so the columns outside the frame read 0.
void iterateRow(const float* __restrict up1,
                const float* __restrict at1,
                const float* __restrict dn1,
                const float* __restrict up2,
                const float* __restrict at2,
                const float* __restrict dn2,
                const float* __restrict n1,
                const float* __restrict n2,
                const float* __restrict n3,
                int width,
                float* __restrict o1,
                float* __restrict o2) {
  for (int c = 0; c < width; ++c) {
    const float b1 = kEdgeWeight * (at1[c - 1] + at1[c + 1] + up1[c] + dn1[c]) +
                     kCornerWeight * (up1[c - 1] + up1[c + 1] + dn1[c - 1] + dn1[c + 1]);
    const float b2 = kEdgeWeight * (at2[c - 1] + at2[c + 1] + up2[c] + dn2[c]) +
                     kCornerWeight * (up2[c - 1] + up2[c + 1] + dn2[c - 1] + dn2[c + 1]);
    const float a = n1[c] * b1 + n2[c] * b2 + n3[c];
    o1[c] = b1 - n1[c] * a;
    o2[c] = b2 - n2[c] * a;
  }
}

// The first iteration starts from U = 0 everywhere: the average is 0, so the step is the
// correction alone. Written apart from the others, as it needs no neighbour rows at all.
void firstIterationRow(const float* __restrict n1,
                       const float* __restrict n2,
                       const float* __restrict n3,
                       int width,
                       float* __restrict o1,
                       float* __restrict o2) {
  for (int c = 0; c < width; ++c) {
    o1[c] = -(n1[c] * n3[c]);
    o2[c] = -(n2[c] * n3[c]);
  }
}

// One row of one iteration: the rows above, at and below of the iteration before (none for the
// first iteration, which starts from 0), the row's gradients N1, N2 and N3 `pitch` floats apart,
// and where the new row goes. Each flow row holds U1 and, `component` floats after it, U2.
struct RowJob {
  const float* up;
  const float* at;
  const float* dn;
  const float* gradients;
  float* out;
};

void runRows(const RowJob* jobs, int count, int width, size_t pitch, size_t component) {
  for (const RowJob* j = jobs; j < jobs + count; ++j) {
    const float* n1 = j->gradients;
    float* o = j->out;
    if (!j->at)
      firstIterationRow(n1, n1 + pitch, n1 + 2 * pitch, width, o, o + component);
    else
      iterateRow(j->up, j->at, j->dn, j->up + component, j->at + component, j->dn + component, n1,
                 n1 + pitch, n1 + 2 * pitch, width, o, o + component);
  }
}

#if defined(__x86_64__)
// With the edge weight twice the corner weight, the average is
//   kCornerWeight (T[c - 1] + T[c + 1]) + kEdgeWeight S[c],  S = up + dn,  T = S + 2 at,
// so each vector of eight pixels needs three loads (up, dn and at of the next vector) and T[c - 1]
// and T[c + 1] are T shifted by one pixel, made from the neighbouring vectors with shuffles. The
// lane-crossing shuffle for the shift to the right is the one for the next vector's shift to the
// left, so it is made once.
struct WideAverage {
  __m256 currentT, currentS, crossing;
};

__attribute__((target("avx2,fma"))) inline WideAverage startWide(const float* up,
                                                                 const float* at,
                                                                 const float* dn) {
  const __m256 s = _mm256_add_ps(_mm256_loadu_ps(up), _mm256_loadu_ps(dn));
  const __m256 t = _mm256_fmadd_ps(_mm256_set1_ps(2.0f), _mm256_loadu_ps(at), s);
  // Column -1 is the zero border, so the vector before the first one counts as zero.
  const __m256 zero = _mm256_setzero_ps();
  return {t, s, _mm256_permute2f128_ps(zero, t, 0x21)};
}

__attribute__((target("avx2,fma"))) inline __m256 averageWide(WideAverage& v,
                                                              const float* up,
                                                              const float* at,
                                                              const float* dn,
                                                              int c) {
  const __m256 nextS = _mm256_add_ps(_mm256_loadu_ps(up + c + 8), _mm256_loadu_ps(dn + c + 8));
  const __m256 nextT = _mm256_fmadd_ps(_mm256_set1_ps(2.0f), _mm256_loadu_ps(at + c + 8), nextS);
  const __m256 crossing = _mm256_permute2f128_ps(v.currentT, nextT, 0x21);
  const __m256 left = _mm256_castsi256_ps(
      _mm256_alignr_epi8(_mm256_castps_si256(v.currentT), _mm256_castps_si256(v.crossing), 12));
  const __m256 right = _mm256_castsi256_ps(
      _mm256_alignr_epi8(_mm256_castps_si256(crossing), _mm256_castps_si256(v.currentT), 4));
  const __m256 b =
      _mm256_fmadd_ps(_mm256_set1_ps(kEdgeWeight), v.currentS,
                      _mm256_mul_ps(_mm256_set1_ps(kCornerWeight), _mm256_add_ps(left, right)));
  v.currentT = nextT;
  v.currentS = nextS;
  v.crossing = crossing;
  return b;
}

// The same step eight pixels at a time, for processors with AVX2 and FMA. The rows must hold a
// readable float beyond c + 8 for the last vector (the rows carry their padding).
__attribute__((target("avx2,fma"))) inline void iterateRowWide(const float* __restrict up1,
                                                               const float* __restrict at1,
                                                               const float* __restrict dn1,
                                                               const float* __restrict up2,
                                                               const float* __restrict at2,
                                                               const float* __restrict dn2,
                                                               const float* __restrict n1,
                                                               const float* __restrict n2,
                                                               const float* __restrict n3,
                                                               int width,
                                                               float* __restrict o1,
                                                               float* __restrict o2) {
  const int wide = width & ~7;
  WideAverage v1 = startWide(up1, at1, dn1);
  WideAverage v2 = startWide(up2, at2, dn2);
  for (int c = 0; c < wide; c += 8) {
    const __m256 b1 = averageWide(v1, up1, at1, dn1, c);
    const __m256 b2 = averageWide(v2, up2, at2, dn2, c);
    const __m256 e1 = _mm256_loadu_ps(n1 + c), e2 = _mm256_loadu_ps(n2 + c);
    const __m256 a = _mm256_fmadd_ps(e1, b1, _mm256_fmadd_ps(e2, b2, _mm256_loadu_ps(n3 + c)));
    _mm256_storeu_ps(o1 + c, _mm256_fnmadd_ps(e1, a, b1));
    _mm256_storeu_ps(o2 + c, _mm256_fnmadd_ps(e2, a, b2));
  }
  if (wide < width)
    iterateRow(up1 + wide, at1 + wide, dn1 + wide, up2 + wide, at2 + wide, dn2 + wide, n1 + wide,
               n2 + wide, n3 + wide, width - wide, o1 + wide, o2 + wide);
}

// Encoding eight pixels at a time: 127 + 8 U rounded to nearest and saturated (a NaN gives 0),
// then A R G B with alpha and blue 255.
__attribute__((target("avx2,fma"))) inline __m256i byteOf(const float* u, int c) {
  const __m256 v =
      _mm256_fmadd_ps(_mm256_set1_ps(8.0f), _mm256_loadu_ps(u + c), _mm256_set1_ps(127.5f));
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

__attribute__((target("avx2,fma"))) void toUcharWide(const float* __restrict u1,
                                                     const float* __restrict u2,
                                                     int width,
                                                     uint8_t* __restrict destination) {
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF0000FFu));
  int c = 0;
  for (; c + 8 <= width; c += 8) {
    const __m256i pixel = _mm256_or_si256(
        opaque,
        _mm256_or_si256(_mm256_slli_epi32(byteOf(u1, c), 8), _mm256_slli_epi32(byteOf(u2, c), 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + 4 * c), pixel);
  }
  to_uchar(u1 + c, u2 + c, width - c, destination + 4 * c);
}

// firstIterationRow eight pixels at a time; the negation is exact, so the results are the same.
__attribute__((target("avx2,fma"))) inline void firstIterationRowWide(const float* __restrict n1,
                                                                      const float* __restrict n2,
                                                                      const float* __restrict n3,
                                                                      int width,
                                                                      float* __restrict o1,
                                                                      float* __restrict o2) {
  const int wide = width & ~7;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (int c = 0; c < wide; c += 8) {
    const __m256 e3 = _mm256_loadu_ps(n3 + c);
    _mm256_storeu_ps(o1 + c, _mm256_xor_ps(_mm256_mul_ps(_mm256_loadu_ps(n1 + c), e3), sign));
    _mm256_storeu_ps(o2 + c, _mm256_xor_ps(_mm256_mul_ps(_mm256_loadu_ps(n2 + c), e3), sign));
  }
  firstIterationRow(n1 + wide, n2 + wide, n3 + wide, width - wide, o1 + wide, o2 + wide);
}

__attribute__((target("avx2,fma"))) void runRowsWide(const RowJob* jobs,
                                                     int count,
                                                     int width,
                                                     size_t pitch,
                                                     size_t component) {
  for (const RowJob* j = jobs; j < jobs + count; ++j) {
    const float* n1 = j->gradients;
    float* o = j->out;
    if (!j->at)
      firstIterationRowWide(n1, n1 + pitch, n1 + 2 * pitch, width, o, o + component);
    else
      iterateRowWide(j->up, j->at, j->dn, j->up + component, j->at + component, j->dn + component,
                     n1, n1 + pitch, n1 + 2 * pitch, width, o, o + component);
  }
}
#endif

using RunRows = void (*)(const RowJob*, int, int, size_t, size_t);

RunRows chooseRunRows() {
#if defined(__x86_64__)
  if (PXWideVectorsEnabled())
    return &runRowsWide;
#endif
  return &runRows;
}

// Iterations per pass of the row pipeline (see _renderOutputImage): four keep the rows of a
// pass and the gradient rows they read within the first-level cache.
constexpr int kIterationsPerPass = 4;

// Rows each iteration of a pass but its last keeps: the three the next iteration reads and the
// one it is making, two rows ahead (a power of two, for the ring's index).
constexpr int kRingRows = 4;

// Flow rows start their column 0 this many floats into the row, after zeros, so that the wide
// passes load and store whole aligned vectors.
constexpr size_t kLead = 8;

// A 64-byte aligned start inside a plane allocated with kAlignSlack floats to spare.
constexpr size_t kAlignSlack = 16;
float* alignedStart(std::vector<float>& v) {
  const auto address = reinterpret_cast<uintptr_t>(v.data());
  return reinterpret_cast<float*>((address + 63) & ~uintptr_t{63});
}

bool validImage(const SNImage& image) {
  return image.data && image.width > 0 && image.height > 0 &&
         image.bytesPerRow >= static_cast<size_t>(image.width) * 4;
}

}  // namespace

SNOpticalFlowFilter::SNOpticalFlowFilter() = default;
SNOpticalFlowFilter::~SNOpticalFlowFilter() = default;

void SNOpticalFlowFilter::initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerFilterName(kFilterName, &SNOpticalFlowFilter::create,
                       SNFilterAttributes{kFilterName, {SNFilterCategoryColorAdjustment}});
  });
}

std::unique_ptr<SNFilter> SNOpticalFlowFilter::create() {
  return std::make_unique<SNOpticalFlowFilter>();
}

bool SNOpticalFlowFilter::setValue(std::string_view key, const SNFilterValue& value) {
  if (key == "inputImage" || key == "previousInputImage") {
    const SNImage* image = std::get_if<SNImage>(&value);
    if (!image)
      return false;
    (key == "inputImage" ? inputImage_ : previousInputImage_) = *image;
    return true;
  }
  if (key == "inputIterationCount") {
    if (const int* i = std::get_if<int>(&value))
      inputIterationCount_ = *i;
    else if (const float* f = std::get_if<float>(&value))
      inputIterationCount_ = static_cast<int>(std::clamp(*f, -1.0f, 1e6f));
    else
      return false;
    return true;
  }
  if (key == "inputAlpha") {
    if (const float* f = std::get_if<float>(&value))
      inputAlpha_ = *f;
    else if (const int* i = std::get_if<int>(&value))
      inputAlpha_ = static_cast<float>(*i);
    else
      return false;
    return true;
  }
  return false;
}

void SNOpticalFlowFilter::_preparePlanes(int width, int height) {
  if (width == planeWidth_ && height == planeHeight_)
    return;
  planeWidth_ = width;
  planeHeight_ = height;
  stride_ = (static_cast<size_t>(width) + 2 + 7) & ~static_cast<size_t>(7);
  const size_t bordered = stride_ * static_cast<size_t>(height + 2);
  for (auto* v : {&previousBrightness_, &currentBrightness_})
    v->assign(bordered, 0.0f);
  rows_.clear();
  rowsForIterations_ = -1;
  gradientPitch_ = (static_cast<size_t>(width) + 7) & ~static_cast<size_t>(7);
  gradients_.assign(gradientPitch_ * 3 * static_cast<size_t>(height) + kAlignSlack, 0.0f);
}

void SNOpticalFlowFilter::_prepareRows(int iterations) {
  if (iterations == rowsForIterations_)
    return;
  rowsForIterations_ = iterations;
  // A zero column on each side and room for the wide pass to read one vector past the row.
  rowStride_ = kLead + ((static_cast<size_t>(planeWidth_) + 7) & ~static_cast<size_t>(7)) + 8;
  const int ringLevels = std::max(0, std::min(iterations, kIterationsPerPass) - 1);
  rows_.assign(static_cast<size_t>(ringLevels) * kRingRows * 2 * rowStride_ + kAlignSlack, 0.0f);
  const size_t plane = iterations > kIterationsPerPass
                           ? static_cast<size_t>(planeHeight_) * 2 * rowStride_ + kAlignSlack
                           : 0;
  for (auto& p : planes_)
    p.assign(plane, 0.0f);
  zeroRow_.assign(2 * rowStride_ + kAlignSlack, 0.0f);
  lastRow_.assign(2 * rowStride_ + kAlignSlack, 0.0f);
}

bool SNOpticalFlowFilter::_renderOutputImage(uint8_t* destination,
                                             int width,
                                             int height,
                                             size_t bytesPerRow) {
  if (!inputImage_ || !previousInputImage_ || !inputIterationCount_ || !inputAlpha_ ||
      !validImage(*inputImage_) || !validImage(*previousInputImage_))
    return false;

  const int w = inputImage_->width;
  const int h = inputImage_->height;
  _preparePlanes(w, h);

  // A smaller previous frame leaves part of the plane from an earlier render; clear it.
  if (previousInputImage_->width < w || previousInputImage_->height < h)
    std::fill(previousBrightness_.begin(), previousBrightness_.end(), 0.0f);
  const bool wide = PXWideVectorsEnabled();
  fillBrightness(*previousInputImage_, w, h, stride_, previousBrightness_.data(), wide);
  fillBrightness(*inputImage_, w, h, stride_, currentBrightness_.data(), wide);
#if defined(__x86_64__)
  const auto gradient = wide ? &luminanceGradientWide : &luminance_gradient;
#else
  const auto gradient = &luminance_gradient;
#endif
  gradient(previousBrightness_.data(), currentBrightness_.data(), w, h, stride_, *inputAlpha_,
           alignedStart(gradients_), gradientPitch_);

  // Outside the frame's rectangle the output is transparent black.
  const int rows = std::min(height, h);
  const int columns = std::min(width, w);
  if (rows < height || columns < width) {
    for (int r = 0; r < height; ++r)
      std::memset(destination + static_cast<size_t>(r) * bytesPerRow, 0,
                  static_cast<size_t>(width) * 4);
  }

  // The iterations run as a row pipeline: iteration k works on row r as soon as iteration k - 1
  // has rows r - 1 to r + 1, so each iteration keeps only a few rows. All fifteen iterations in
  // one pipeline would keep more rows than the first-level cache holds, with the gradient rows
  // each of them reads, so they run in passes of a few iterations over the whole frame: the
  // rows of a pass stay in that cache, and between passes the flow goes through a plane once.
  // Within a pass, at step t the pass's j-th iteration computes row t - 2j, two rows behind the
  // one before it, so that the rows it reads were all made in earlier steps: the rows of one
  // step do not wait for each other. The flow starts at 0.
  const int n = std::max(0, *inputIterationCount_);
  _prepareRows(n);
  const RunRows runStep = chooseRunRows();
#if defined(__x86_64__)
  const auto encodeRow = wide ? &toUcharWide : &to_uchar;
#else
  const auto encodeRow = &to_uchar;
#endif
  const size_t component = rowStride_, flowRow = 2 * rowStride_;
  const float* zero = alignedStart(zeroRow_) + kLead;
  const float* gradients = alignedStart(gradients_);
  const size_t gradientRow = 3 * gradientPitch_;
  float* const ring = alignedStart(rows_) + kLead;
  float* const final = alignedStart(lastRow_) + kLead;
  RowJob jobs[kIterationsPerPass];
  for (int first = 1, pass = 0; first <= n; first += kIterationsPerPass, ++pass) {
    const int last = std::min(n, first + kIterationsPerPass - 1);
    const int levels = last - first + 1;
    // The flow passes from one pass to the next through the planes, which exist only when
    // there is more than one pass.
    const float* in = pass > 0 ? alignedStart(planes_[(pass + 1) % 2]) + kLead : nullptr;
    float* out = last < n ? alignedStart(planes_[pass % 2]) + kLead : nullptr;
    for (int t = 0; t < h + 2 * (levels - 1); ++t) {
      int count = 0;
      const int lowest = std::max(0, (t - (h - 1) + 1) / 2), highest = std::min(levels - 1, t / 2);
      for (int j = lowest; j <= highest; ++j) {
        const int r = t - 2 * j;
        RowJob& job = jobs[count++];
        job.gradients = gradients + static_cast<size_t>(r) * gradientRow;
        if (j < levels - 1)
          job.out = ring + (static_cast<size_t>(j) * kRingRows + (r & (kRingRows - 1))) * flowRow;
        else
          job.out = last == n ? final : out + static_cast<size_t>(r) * flowRow;
        if (first + j == 1) {
          job.at = nullptr;
          continue;
        }
        // Row r - 1 lies below r in the picture's coordinates and r + 1 above; the average does
        // not tell them apart. Rows outside the frame read the zero row.
        if (j == 0) {
          const float* at = in + static_cast<size_t>(r) * flowRow;
          job.up = r > 0 ? at - flowRow : zero;
          job.at = at;
          job.dn = r + 1 < h ? at + flowRow : zero;
        } else {
          const float* level = ring + static_cast<size_t>(j - 1) * kRingRows * flowRow;
          auto row = [&](int i) {
            return level + static_cast<size_t>(i & (kRingRows - 1)) * flowRow;
          };
          job.up = r > 0 ? row(r - 1) : zero;
          job.at = row(r);
          job.dn = r + 1 < h ? row(r + 1) : zero;
        }
      }
      runStep(jobs, count, w, gradientPitch_, component);
      // The pass's last iteration is the frame's final one on row t - 2 (levels - 1).
      const int r = t - 2 * (levels - 1);
      if (last == n && r >= 0 && r < rows)
        encodeRow(final, final + component, columns,
                  destination + static_cast<size_t>(r) * bytesPerRow);
    }
  }
  if (n == 0)
    for (int r = 0; r < rows; ++r)
      encodeRow(zero, zero, columns, destination + static_cast<size_t>(r) * bytesPerRow);
  return true;
}

}  // namespace tollan
