#include "daemon/surveillance/PXMotionDetector.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "daemon/surveillance/PXConvert.h"
#include "daemon/surveillance/PXVectorUnits.h"
#include "daemon/surveillance/SNOpticalFlowFilter.h"
#include "foundation/logging/KVLog.h"

// The per-frame loops below run on every camera frame. The costliest (the camera's frame into the
// grey image, the trajectory filter) have hand-written AVX2 forms chosen at run time
// (PXVectorUnits.h); the clones give the others a wide version on machines with AVX2 while the
// default one keeps the binary running everywhere. Floating-point
// contraction is off for this file (see CMakeLists.txt), so both clones compute the difference
// with the same single-precision roundings.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PX_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PX_VECTOR_CLONES
#endif

// A programming error of the caller: assertion in debug builds; in release builds the frame is
// dropped with a log line rather than run into memory that does not exist.
#define PX_REQUIRE(condition, text)                                  \
  do {                                                               \
    if (!(condition)) {                                              \
      KVLogCritical(TDMotionDetector, "Assertion failed: %s", text); \
      assert((condition) && text);                                   \
      return;                                                        \
    }                                                                \
  } while (0)

namespace tollan {

namespace {

constexpr int kHistoryLength = 12;
constexpr int kFlowIterations = 15;
constexpr float kFlowAlpha = 0.1f;
constexpr int kWarmUpFrames = 60;
constexpr int kSampleRing = 10;
constexpr int kFirstDecisionFlowFrame = 13;
constexpr int kContextRenewalPeriod = 1800;
constexpr double kGateWindowSeconds = 2.0;
// Largest step of a trajectory: (a - 127) >> 3 for a byte a lies in -16..16.
constexpr int kTrajectoryBorder = 16;
// Words before and after each bordered field, so that sixteen lanes read from any position of
// the border stay inside the allocation.
constexpr int kTrajectoryPadding = 32;
// How long a picture may repeat and still count as the same motion going on.
constexpr double kLongestRepeatSeconds = 1.0;

// Plain process-wide flags, written on the main thread only.
bool loggedAmountThreshold = false;
bool loggedChainThreshold = false;

// Exact division by `area` for the sums of a box of `area` bytes: q = (n * m) >> 32 with
// m = ceil(2^32 / area) is exact while n * area < 2^32, which holds for n < 256 x area and an
// area below 4096.
constexpr int kMaxBoxArea = 4095;

// Box average over fx x fy blocks of luma, kStep bytes apart (1 for a grey plane, 2 for the luma
// of a YUVS frame read in place), rounded to nearest.
template <int kStep>
PX_VECTOR_CLONES void boxDownscale(const uint8_t* __restrict src,
                                   int sourceWidth,
                                   int fx,
                                   int fy,
                                   uint16_t* __restrict sums,
                                   uint8_t* __restrict dst,
                                   int width,
                                   int height) {
  const size_t rowBytes = static_cast<size_t>(sourceWidth) * kStep;
  const uint32_t area = static_cast<uint32_t>(fx * fy);
  const uint64_t magic = ((uint64_t{1} << 32) + area - 1) / area;
  const uint32_t half = area / 2;
  for (int oy = 0; oy < height; ++oy) {
    const uint8_t* __restrict row = src + static_cast<size_t>(oy) * fy * rowBytes;
    if (fy == 5) {
      // The camera's 640 x 480 into 128 x 96: five rows in one pass over the frame.
      const uint8_t* __restrict r1 = row + rowBytes;
      const uint8_t* __restrict r2 = r1 + rowBytes;
      const uint8_t* __restrict r3 = r2 + rowBytes;
      const uint8_t* __restrict r4 = r3 + rowBytes;
      for (int x = 0; x < sourceWidth; ++x) {
        const size_t i = static_cast<size_t>(x) * kStep;
        sums[x] = static_cast<uint16_t>(row[i] + r1[i] + r2[i] + r3[i] + r4[i]);
      }
    } else {
      for (int x = 0; x < sourceWidth; ++x)
        sums[x] = row[static_cast<size_t>(x) * kStep];
      for (int j = 1; j < fy; ++j) {
        row += rowBytes;
        for (int x = 0; x < sourceWidth; ++x)
          sums[x] = static_cast<uint16_t>(sums[x] + row[static_cast<size_t>(x) * kStep]);
      }
    }
    uint8_t* __restrict out = dst + static_cast<size_t>(oy) * width;
    if (fx == 5) {
      for (int ox = 0; ox < width; ++ox) {
        const uint16_t* s = sums + 5 * ox;
        const uint32_t t = uint32_t{s[0]} + s[1] + s[2] + s[3] + s[4] + half;
        out[ox] = static_cast<uint8_t>((t * magic) >> 32);
      }
    } else {
      for (int ox = 0; ox < width; ++ox) {
        uint32_t t = half;
        for (int i = 0; i < fx; ++i)
          t += sums[ox * fx + i];
        out[ox] = static_cast<uint8_t>((t * magic) >> 32);
      }
    }
  }
}

#if defined(__x86_64__)
// The camera's 640 x 480 YUYV straight into the 128 x 96 grey image with AVX2, in one pass over
// the frame: the luma of five rows summed sixteen pixels at a time (the chroma bytes masked off),
// then five neighbouring column sums, divided by 25 rounded to nearest as the plain box does
// ((t + 12) x 10486 >> 18 is exact for t <= 6387), and every fifth one kept. `sums` holds
// sourceWidth + 16 entries; sourceWidth is 5 x width and a multiple of 80.
__attribute__((target("avx2"))) void boxDownscaleYuyv5Wide(const uint8_t* __restrict src,
                                                           int sourceWidth,
                                                           uint16_t* __restrict sums,
                                                           uint8_t* __restrict dst,
                                                           int width,
                                                           int height) {
  const size_t rowBytes = static_cast<size_t>(sourceWidth) * 2;
  const __m256i luma = _mm256_set1_epi16(0x00FF);
  const __m256i half = _mm256_set1_epi16(12), magic = _mm256_set1_epi16(10486);
  // Every fifth byte of 80: bytes 0, 5, 10, 15 of the first sixteen, then three from each next.
  const __m128i pick[5] = {
      _mm_setr_epi8(0, 5, 10, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, 4, 9, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, 3, 8, 13, -1, -1, -1, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 7, 12, -1, -1, -1),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 6, 11)};
  std::memset(sums + sourceWidth, 0, 16 * sizeof(uint16_t));
  // The frame comes from the camera, not from any cache: ask for the rows of the output rows
  // ahead while this one is summed, so that the memory streams while the loop computes. They
  // are asked into the second-level cache: asked into the first, the hundred lines of a band
  // take the first level's few miss slots, and the loop's own loads wait behind them.
  constexpr int kAhead = 2;
  const size_t bandBytes = 5 * rowBytes;
  for (int oy = 0; oy < height; ++oy) {
    const uint8_t* row = src + static_cast<size_t>(oy) * bandBytes;
    if (oy + kAhead < height) {
      const uint8_t* ahead = row + kAhead * bandBytes;
      for (size_t b = 0; b < bandBytes; b += 64)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + b), _MM_HINT_T1);
    }
    for (int x = 0; x < sourceWidth; x += 16) {
      const uint8_t* p = row + 2 * static_cast<size_t>(x);
      __m256i s = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), luma);
      for (int j = 1; j < 5; ++j)
        s = _mm256_add_epi16(
            s, _mm256_and_si256(
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j * rowBytes)), luma));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), s);
    }
    uint8_t* out = dst + static_cast<size_t>(oy) * width;
    for (int ox = 0; ox < width; ox += 16) {
      __m256i q[6];
      for (int m = 0; m < 5; ++m) {
        const uint16_t* at = sums + 5 * ox + 16 * m;
        __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        for (int d = 1; d < 5; ++d)
          t = _mm256_add_epi16(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + d)));
        q[m] = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_add_epi16(t, half), magic), 2);
      }
      q[5] = _mm256_setzero_si256();
      __m128i bytes = _mm_setzero_si128();
      for (int k = 0; k < 3; ++k) {
        // Bytes 32 k to 32 k + 31 in order.
        const __m256i b =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(q[2 * k], q[2 * k + 1]), 0xD8);
        bytes = _mm_or_si128(bytes, _mm_shuffle_epi8(_mm256_castsi256_si128(b), pick[2 * k]));
        if (2 * k + 1 < 5)
          bytes = _mm_or_si128(bytes,
                               _mm_shuffle_epi8(_mm256_extracti128_si256(b, 1), pick[2 * k + 1]));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ox), bytes);
    }
  }
}
#endif

#if defined(__x86_64__)
// Sixteen 16-bit counts (0..255) as sixteen bytes.
__attribute__((target("avx2"))) inline void storeBytes(uint8_t* plane, __m256i counts) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(counts, counts), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(plane), _mm256_castsi256_si128(packed));
}

// The trajectory filter sixteen start pixels at a time. Each lane keeps its trajectory as an
// offset from its start pixel in the bordered fields and gathers its word at each step: in a
// noisy scene the lanes scatter, and loading once per distinct offset cost more than the gathers.
// A lane in the border reads 127 in both components: it counts nothing and stays. Answers the
// number of moving pixels.
__attribute__((target("avx2"))) size_t filterTrajectoriesWide(const uint16_t* const* fields,
                                                              int length,
                                                              int newest,
                                                              int width,
                                                              int height,
                                                              int stride,
                                                              int chain,
                                                              uint8_t* px,
                                                              uint8_t* nx,
                                                              uint8_t* py,
                                                              uint8_t* ny,
                                                              uint8_t* mask) {
  const __m256i still = _mm256_set1_epi16(0x7F7F), low = _mm256_set1_epi16(0xFF);
  const __m256i centre = _mm256_set1_epi16(127),
                strideWords = _mm256_set1_epi16(static_cast<int16_t>(stride));
  const __m256i threshold = _mm256_set1_epi16(static_cast<int16_t>(std::clamp(chain, -1, 255)));
  const __m256i laneIndex = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i word = _mm256_set1_epi32(0xFFFF);
  size_t moving = 0;
  for (int y0 = 0; y0 < height; ++y0) {
    for (int x0 = 0; x0 < width; x0 += 16) {
      const ptrdiff_t base = static_cast<ptrdiff_t>(y0) * stride + x0;
      const size_t out = static_cast<size_t>(y0) * width + x0;
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fields[newest] + base));
      // A start pixel whose newest flow reads 127 in both components is still.
      const __m256i active = _mm256_xor_si256(_mm256_cmpeq_epi16(v, still), _mm256_set1_epi16(-1));
      const uint32_t activeBits = static_cast<uint32_t>(_mm256_movemask_epi8(active));
      if (!activeBits) {
        for (uint8_t* plane : {px, nx, py, ny, mask})
          std::memset(plane + out, 0, 16);
        continue;
      }
      const __m256i activeLow = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(active));
      const __m256i activeHigh = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(active, 1));
      __m256i offset = _mm256_setzero_si256();
      __m256i cpx = _mm256_setzero_si256(), cnx = cpx, cpy = cpx, cny = cpx;
      int slot = newest;
      for (int step = 0; step < length; ++step) {
        if (step > 0) {
          // Each active lane's word at its own pixel plus its offset, gathered eight at a time
          // (a gather reads two words; the padding after each field covers the second).
          const int* field = reinterpret_cast<const int*>(fields[slot] + base);
          const __m256i at = _mm256_add_epi16(offset, laneIndex);
          const __m256i low = _mm256_mask_i32gather_epi32(
              _mm256_setzero_si256(), field, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(at)),
              activeLow, 2);
          const __m256i high = _mm256_mask_i32gather_epi32(
              _mm256_setzero_si256(), field, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(at, 1)),
              activeHigh, 2);
          v = _mm256_permute4x64_epi64(
              _mm256_packus_epi32(_mm256_and_si256(low, word), _mm256_and_si256(high, word)), 0xD8);
        }
        const __m256i a = _mm256_and_si256(v, low);
        const __m256i b = _mm256_srli_epi16(v, 8);
        cpx = _mm256_sub_epi16(cpx, _mm256_cmpgt_epi16(a, centre));
        cnx = _mm256_sub_epi16(cnx, _mm256_cmpgt_epi16(centre, a));
        cpy = _mm256_sub_epi16(cpy, _mm256_cmpgt_epi16(b, centre));
        cny = _mm256_sub_epi16(cny, _mm256_cmpgt_epi16(centre, b));
        const __m256i dx = _mm256_srai_epi16(_mm256_sub_epi16(a, centre), 3);
        const __m256i dy = _mm256_srai_epi16(_mm256_sub_epi16(b, centre), 3);
        offset =
            _mm256_sub_epi16(offset, _mm256_add_epi16(dx, _mm256_mullo_epi16(dy, strideWords)));
        slot = slot == 0 ? length - 1 : slot - 1;
      }
      cpx = _mm256_and_si256(cpx, active);
      cnx = _mm256_and_si256(cnx, active);
      cpy = _mm256_and_si256(cpy, active);
      cny = _mm256_and_si256(cny, active);
      const __m256i longest =
          _mm256_max_epi16(_mm256_max_epi16(cpx, cnx), _mm256_max_epi16(cpy, cny));
      const __m256i moves = _mm256_cmpgt_epi16(longest, threshold);
      moving += static_cast<size_t>(
                    __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(moves)))) /
                2;
      storeBytes(px + out, cpx);
      storeBytes(nx + out, cnx);
      storeBytes(py + out, cpy);
      storeBytes(ny + out, cny);
      storeBytes(mask + out, _mm256_and_si256(moves, _mm256_set1_epi16(255)));
    }
  }
  return moving;
}
#endif

// Area average for any other pair of sizes: each output pixel is the mean of the source area it
// covers, fractional pixels weighted by the part they cover.
template <int kStep>
void areaDownscale(const uint8_t* src,
                   int sourceWidth,
                   const PXDifferenceData& d,
                   float* rowAccumulator,
                   uint8_t* dst) {
  const size_t rowBytes = static_cast<size_t>(sourceWidth) * kStep;
  for (int oy = 0; oy < d.height; ++oy) {
    std::fill(rowAccumulator, rowAccumulator + sourceWidth, 0.0f);
    const PXDifferenceData::Span& rows = d.rowSpans[oy];
    for (size_t j = 0; j < rows.weights.size(); ++j) {
      const uint8_t* row = src + (rows.first + j) * rowBytes;
      const float wy = rows.weights[j];
      for (int x = 0; x < sourceWidth; ++x)
        rowAccumulator[x] += wy * row[static_cast<size_t>(x) * kStep];
    }
    for (int ox = 0; ox < d.width; ++ox) {
      const PXDifferenceData::Span& columns = d.columnSpans[ox];
      float v = 0.0f;
      for (size_t i = 0; i < columns.weights.size(); ++i)
        v += columns.weights[i] * rowAccumulator[columns.first + i];
      dst[static_cast<size_t>(oy) * d.width + ox] =
          static_cast<uint8_t>(std::min(255, static_cast<int>(v + 0.5f)));
    }
  }
}

std::vector<PXDifferenceData::Span> makeSpans(int source, int destination) {
  std::vector<PXDifferenceData::Span> spans(destination);
  const double scale = static_cast<double>(source) / destination;
  for (int i = 0; i < destination; ++i) {
    const double start = i * scale;
    const double end = std::min(static_cast<double>(source), (i + 1) * scale);
    const int first = std::min(source - 1, static_cast<int>(std::floor(start)));
    const int last = std::max(first + 1, std::min(source, static_cast<int>(std::ceil(end))));
    spans[i].first = first;
    for (int j = first; j < last; ++j) {
      const double covered = std::min<double>(j + 1, end) - std::max<double>(j, start);
      spans[i].weights.push_back(static_cast<float>(std::max(0.0, covered) / scale));
    }
  }
  return spans;
}

// acc = I (1 - W) + |b - a| / (max(a, b) + 25.5) x 255 x W per pixel, in single precision; the
// plane keeps acc truncated where it exceeds 15, else 0. Answers the sum of acc.
PX_VECTOR_CLONES
float integrateDifference(const uint8_t* __restrict previous,
                          const uint8_t* __restrict current,
                          uint8_t* __restrict integrated,
                          size_t n,
                          float weight) {
  const float keep = 1.0f - weight;
  constexpr size_t kLanes = 16;
  float lanes[kLanes] = {};
  auto step = [&](size_t i) {
    const int a = previous[i];
    const int b = current[i];
    const float m = static_cast<float>(std::max(a, b));
    const float acc = static_cast<float>(integrated[i]) * keep +
                      static_cast<float>(std::abs(b - a)) / (m + 25.5f) * 255.0f * weight;
    integrated[i] = acc > 15.0f ? static_cast<uint8_t>(static_cast<int>(acc)) : 0;
    return acc;
  };
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k)
      lanes[k] += step(i + k);
  float sum = 0.0f;
  for (; i < n; ++i)
    sum += step(i);
  for (size_t k = 0; k < kLanes; ++k)
    sum += lanes[k];
  return sum;
}

#if defined(__x86_64__)
// Eight bytes as eight floats.
__attribute__((target("avx2"))) inline __m256 eightFloats(__m128i bytes) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
}

// acc for the low eight pixels of a, b and kept, as the plain loop computes it.
__attribute__((target("avx2"))) inline __m256 eightDifferences(__m128i a,
                                                               __m128i b,
                                                               __m128i kept,
                                                               __m256 keep,
                                                               __m256 weight) {
  const __m256 m = eightFloats(_mm_max_epu8(a, b));
  const __m256 d = eightFloats(_mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)));
  const __m256 added =
      _mm256_mul_ps(_mm256_mul_ps(_mm256_div_ps(d, _mm256_add_ps(m, _mm256_set1_ps(25.5f))),
                                  _mm256_set1_ps(255.0f)),
                    weight);
  return _mm256_add_ps(_mm256_mul_ps(eightFloats(kept), keep), added);
}

// The same difference integration sixteen pixels at a time in two registers of eight, so that
// lane k of the sums holds exactly what the plain loop's lanes[k] holds, added in the same order;
// each pixel goes through the same single-precision operations (no fused multiply-add).
__attribute__((target("avx2"))) float integrateDifferenceWide(const uint8_t* __restrict previous,
                                                              const uint8_t* __restrict current,
                                                              uint8_t* __restrict integrated,
                                                              size_t n,
                                                              float weight) {
  const __m256 keep = _mm256_set1_ps(1.0f - weight), scaled = _mm256_set1_ps(weight);
  const __m256 floor = _mm256_set1_ps(15.0f);
  __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(previous + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(current + i));
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(integrated + i));
    const __m256 accLow = eightDifferences(a, b, kept, keep, scaled);
    const __m256 accHigh = eightDifferences(_mm_srli_si128(a, 8), _mm_srli_si128(b, 8),
                                            _mm_srli_si128(kept, 8), keep, scaled);
    low = _mm256_add_ps(low, accLow);
    high = _mm256_add_ps(high, accHigh);
    // Truncated where above 15, else 0: the truncations lie in 0..255, so the packs keep them.
    const __m256i tLow = _mm256_and_si256(
        _mm256_cvttps_epi32(accLow), _mm256_castps_si256(_mm256_cmp_ps(accLow, floor, _CMP_GT_OQ)));
    const __m256i tHigh =
        _mm256_and_si256(_mm256_cvttps_epi32(accHigh),
                         _mm256_castps_si256(_mm256_cmp_ps(accHigh, floor, _CMP_GT_OQ)));
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packus_epi32(tLow, tHigh), 0xD8);
    const __m128i bytes =
        _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(integrated + i), bytes);
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, low);
  _mm256_store_ps(lanes + 8, high);
  const float keepOne = 1.0f - weight;
  float sum = 0.0f;
  for (; i < n; ++i) {
    const int a = previous[i];
    const int b = current[i];
    const float m = static_cast<float>(std::max(a, b));
    const float acc = static_cast<float>(integrated[i]) * keepOne +
                      static_cast<float>(std::abs(b - a)) / (m + 25.5f) * 255.0f * weight;
    integrated[i] = acc > 15.0f ? static_cast<uint8_t>(static_cast<int>(acc)) : 0;
    sum += acc;
  }
  for (float lane : lanes)
    sum += lane;
  return sum;
}
#endif

PX_VECTOR_CLONES
void greyToARGB(const uint8_t* __restrict grey, uint8_t* __restrict argb, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    argb[4 * i + 0] = 255;
    argb[4 * i + 1] = grey[i];
    argb[4 * i + 2] = grey[i];
    argb[4 * i + 3] = grey[i];
  }
}

PX_VECTOR_CLONES
void splitRedGreen(const uint8_t* __restrict argb,
                   uint8_t* __restrict red,
                   uint8_t* __restrict green,
                   size_t n) {
  for (size_t i = 0; i < n; ++i) {
    red[i] = argb[4 * i + 1];
    green[i] = argb[4 * i + 2];
  }
}

}  // namespace

// Working sets

PXDifferenceData* PXDifferenceDataCreate(int width, int height) {
  assert(width > 0 && height > 0);
  if (width <= 0 || height <= 0)
    return nullptr;
  auto* d = new PXDifferenceData;
  const size_t n = static_cast<size_t>(width) * height;
  d->width = width;
  d->height = height;
  d->previousFrame.assign(n, 0);
  d->currentFrame.assign(n, 0);
  d->integratedDifference.assign(n, 0);
  return d;
}

void PXDifferenceDataRelease(PXDifferenceData* data) {
  delete data;
}

PXOpticalFlowData* PXOpticalFlowDataCreate(int width, int height, int historyLength) {
  if (width <= 0 || height <= 0 || historyLength <= 0) {
    KVLogCritical(TDMotionDetector, "Assertion failed: %s",
                  "w != 0 && h != 0 && historyLength != 0");
    assert(width != 0 && height != 0 && historyLength != 0);
    return nullptr;
  }
  auto* f = new PXOpticalFlowData;
  const size_t n = static_cast<size_t>(width) * height;
  f->width = width;
  f->height = height;
  f->historyLength = historyLength;
  f->flowXHistory.assign(historyLength, std::vector<uint8_t>(n, 0));
  f->flowYHistory.assign(historyLength, std::vector<uint8_t>(n, 0));
  for (int k = 0; k < historyLength; ++k) {
    f->flowXPlanes.push_back(f->flowXHistory[k].data());
    f->flowYPlanes.push_back(f->flowYHistory[k].data());
  }
  for (auto* plane :
       {&f->motionMask, &f->positiveXRuns, &f->negativeXRuns, &f->positiveYRuns, &f->negativeYRuns})
    plane->assign(n, 0);
  for (auto* plane : {&f->currentImage, &f->previousImage, &f->renderBuffer})
    plane->assign(4 * n, 0);
  f->flowFilter = SNFilter::filterWithName("SNOpticalFlowFilter");
  // The interior mirrors the zero-filled slots; the border reads still.
  f->trajectoryStride = width + 2 * kTrajectoryBorder;
  const size_t bordered =
      static_cast<size_t>(f->trajectoryStride) * (height + 2 * kTrajectoryBorder);
  std::vector<uint16_t> field(bordered + 2 * kTrajectoryPadding, 0x7F7F);
  for (int y = 0; y < height; ++y)
    std::fill_n(field.begin() + kTrajectoryPadding +
                    static_cast<ptrdiff_t>(y + kTrajectoryBorder) * f->trajectoryStride +
                    kTrajectoryBorder,
                width, 0);
  f->trajectoryFields.assign(historyLength, field);
  return f;
}

void PXOpticalFlowDataRelease(PXOpticalFlowData* data) {
  delete data;
}

// Detector

PXMotionDetector::PXMotionDetector(float sensitivity, const Clock& clock)
    : sensitivity_(sensitivity), clock_(clock) {
  SNOpticalFlowFilter::initialize();
}

PXMotionDetector::~PXMotionDetector() {
  PXOpticalFlowDataRelease(flowData_);
  PXDifferenceDataRelease(diffData_);
}

void PXMotionDetector::setWidth(int width, int height) {
  if (width == w_ && height == h_)
    return;
  PXOpticalFlowDataRelease(flowData_);
  PXDifferenceDataRelease(diffData_);
  flowData_ = nullptr;
  diffData_ = nullptr;
  w_ = width;
  h_ = height;
  if (width <= 0 || height <= 0) {
    KVLogError(TDMotionDetector, "Invalid analysis size %ix%i", width, height);
    return;
  }
  flowData_ = PXOpticalFlowDataCreate(width, height, kHistoryLength);
  diffData_ = PXDifferenceDataCreate(width, height);
}

bool PXMotionDetector::acceptsImmutableFramesFromCapturer(PXCapturer* /*capturer*/) {
  return true;
}

void PXMotionDetector::capturerDidCaptureFrame(PXCapturer* /*capturer*/,
                                               const uint8_t* frame,
                                               PXCaptureType type,
                                               int32_t width,
                                               int32_t height) {
  PX_REQUIRE(type == PXCaptureARGB8888 || type == PXCaptureYUVS,
             "type == PXCaptureARGB8888 || type == PXCaptureYUVS");
  PX_REQUIRE(flowData_ && diffData_, "flowData_");
  if (!frame || width <= 0 || height <= 0) {
    KVLogError(TDMotionDetector, "Ignoring an empty frame (%ix%i)", width, height);
    return;
  }

  currentType_ = type;
  _copyFrameToDifferenceBuffer(frame, width, height);
  if (!_shouldComputeOpticalFlowForFrame(frame, width, height))
    return;

  _copyFrameToFlowBuffer(frame, width, height);
  _refreshCIContextIfNeeded();
  const Clock::TimePoint now = clock_.now();
  if (_isInvalidFrame()) {
    const auto& changed = flowData_->pictureChangeDate;
    if (changed && now - *changed <= seconds(kLongestRepeatSeconds))
      _duplicateOpticalFlow();
    else
      _stillOpticalFlow();
  } else {
    flowData_->pictureChangeDate = now;
    _generateOpticalFlow();
  }
  _storeTrajectoryField();
  _filterOpticalFlow();

  flowData_->flowFrameCount += 1;
  if (flowData_->flowFrameCount >= kFirstDecisionFlowFrame && _motionDetected()) {
    lastMotionSuspicionDate_ = now;
    if (delegate_)
      delegate_->motionDetectorDidDetectMotion(this);
  }
  _increaseIndex();
  _switchImages();
}

void PXMotionDetector::_copyFrameToDifferenceBuffer(const uint8_t* frame, int width, int height) {
  PXDifferenceData& d = *diffData_;
  if (width != d.sourceWidth || height != d.sourceHeight) {
    d.sourceWidth = width;
    d.sourceHeight = height;
    d.sourceGrey.clear();
    d.boxColumns = d.boxRows = 0;
    d.columnSpans.clear();
    d.rowSpans.clear();
    if (width % d.width == 0 && height % d.height == 0 &&
        (width / d.width) * (height / d.height) <= kMaxBoxArea && height / d.height <= 257) {
      d.boxColumns = width / d.width;
      d.boxRows = height / d.height;
      d.columnSums.assign(static_cast<size_t>(width) + 16, 0);
    } else {
      d.columnSpans = makeSpans(width, d.width);
      d.rowSpans = makeSpans(height, d.height);
      d.rowAccumulator.assign(width, 0.0f);
    }
  }

  // The grey of a YUVS frame is its luma, so it is read in place; ARGB is converted first.
  const uint8_t* grey = frame;
  bool inPlace = true;
  if (currentType_ == PXCaptureARGB8888) {
    const size_t n = static_cast<size_t>(width) * height;
    if (d.sourceGrey.size() != n)
      d.sourceGrey.assign(n, 0);
    PXConvert_ARGB8888_to_8(frame, d.sourceGrey.data(), width, height);
    grey = d.sourceGrey.data();
    inPlace = false;
  }
  uint8_t* out = d.previousFrame.data();
#if defined(__x86_64__)
  if (inPlace && d.boxColumns == 5 && d.boxRows == 5 && width % 80 == 0 && d.width % 16 == 0 &&
      PXWideVectorsEnabled()) {
    boxDownscaleYuyv5Wide(grey, width, d.columnSums.data(), out, d.width, d.height);
    d.previousFrame.swap(d.currentFrame);
    d.frameCount += 1;
    return;
  }
#endif
  if (d.boxColumns) {
    if (inPlace)
      boxDownscale<2>(grey, width, d.boxColumns, d.boxRows, d.columnSums.data(), out, d.width,
                      d.height);
    else
      boxDownscale<1>(grey, width, d.boxColumns, d.boxRows, d.columnSums.data(), out, d.width,
                      d.height);
  } else if (inPlace) {
    areaDownscale<2>(grey, width, d, d.rowAccumulator.data(), out);
  } else {
    areaDownscale<1>(grey, width, d, d.rowAccumulator.data(), out);
  }
  d.previousFrame.swap(d.currentFrame);
  d.frameCount += 1;
}

bool PXMotionDetector::_shouldComputeOpticalFlowForFrame(const uint8_t* /*frame*/,
                                                         int /*width*/,
                                                         int /*height*/) {
  const float difference = _computeIntegratedDifference();
  const bool significant = _storeDifferenceSampleAndEvaluateSignificance(difference);
  const Clock::TimePoint now = clock_.now();
  if (significant)
    lastMotionSuspicionDate_ = now;
  if (lastMotionSuspicionDate_ && now - *lastMotionSuspicionDate_ < seconds(kGateWindowSeconds))
    return true;
  flowData_->flowFrameCount = 0;
  return false;
}

float PXMotionDetector::_computeIntegratedDifference() {
  PXDifferenceData& d = *diffData_;
  if (d.frameCount <= 1) {
    KVLogTrace(TDMotionDetector, "No previous frame, returning zero difference...");
    return 0.0f;
  }
  const float weight = d.isFirstDifference ? 1.0f : 0.4f;
  d.isFirstDifference = false;
  const size_t n = d.currentFrame.size();
#if defined(__x86_64__)
  if (PXWideVectorsEnabled())
    return integrateDifferenceWide(d.previousFrame.data(), d.currentFrame.data(),
                                   d.integratedDifference.data(), n, weight) /
           static_cast<float>(n);
#endif
  const float sum = integrateDifference(d.previousFrame.data(), d.currentFrame.data(),
                                        d.integratedDifference.data(), n, weight);
  return sum / static_cast<float>(n);
}

bool PXMotionDetector::_storeDifferenceSampleAndEvaluateSignificance(float difference) {
  PXDifferenceData& d = *diffData_;
  if (d.frameCount < kWarmUpFrames)
    return false;

  // The test uses the mean and deviation of the previous sample, before it was stored.
  bool significant = false;
  if (d.sampleCount >= kSampleRing) {
    significant =
        static_cast<double>(d.sampleDeviation) > 0.1 * static_cast<double>(d.sampleMean) ||
        difference > d.sampleMean + 5.0f * d.sampleDeviation;
  }

  float sum = 0.0f;
  for (float s : d.samples)
    sum += s;
  d.sampleMean = sum / static_cast<float>(kSampleRing);
  float squares = 0.0f;
  for (int k = 1; k <= kSampleRing; ++k) {
    const float delta =
        d.sampleMean - d.samples[(d.sampleIndex - k + 2 * kSampleRing) % kSampleRing];
    squares += delta * delta;
  }
  d.sampleDeviation = std::sqrt(squares / static_cast<float>(kSampleRing));

  d.samples[d.sampleIndex] = difference;
  d.sampleCount += 1;
  d.sampleIndex = (d.sampleIndex + 1) % kSampleRing;
  return significant;
}

void PXMotionDetector::_copyFrameToFlowBuffer(const uint8_t* /*frame*/,
                                              int /*width*/,
                                              int /*height*/) {
  greyToARGB(diffData_->currentFrame.data(), flowData_->currentImage.data(),
             diffData_->currentFrame.size());
}

void PXMotionDetector::_refreshCIContextIfNeeded() {
  // The graphics renderer's caches grew over a long run and had to be renewed; the processor's
  // flow keeps fixed planes, so only the count remains.
  ciContextAge_ = (ciContextAge_ + 1) % kContextRenewalPeriod;
}

bool PXMotionDetector::_isInvalidFrame() const {
  return std::memcmp(flowData_->currentImage.data(), flowData_->previousImage.data(),
                     flowData_->currentImage.size()) == 0;
}

void PXMotionDetector::_duplicateOpticalFlow() {
  PXOpticalFlowData& f = *flowData_;
  const int previous = (f.historyIndex + f.historyLength - 1) % f.historyLength;
  // Copied in place: the filter keeps pointers to each slot's pixels.
  std::copy(f.flowXHistory[previous].begin(), f.flowXHistory[previous].end(),
            f.flowXHistory[f.historyIndex].begin());
  std::copy(f.flowYHistory[previous].begin(), f.flowYHistory[previous].end(),
            f.flowYHistory[f.historyIndex].begin());
}

void PXMotionDetector::_stillOpticalFlow() {
  PXOpticalFlowData& f = *flowData_;
  std::fill(f.flowXHistory[f.historyIndex].begin(), f.flowXHistory[f.historyIndex].end(), 127);
  std::fill(f.flowYHistory[f.historyIndex].begin(), f.flowYHistory[f.historyIndex].end(), 127);
}

void PXMotionDetector::_generateOpticalFlow() {
  PXOpticalFlowData& f = *flowData_;
  SNFilter* filter = f.flowFilter.get();
  const size_t rowBytes = static_cast<size_t>(w_) * 4;
  bool rendered = false;
  if (filter) {
    filter->setValue("previousInputImage", SNImage{f.previousImage.data(), w_, h_, rowBytes});
    filter->setValue("inputImage", SNImage{f.currentImage.data(), w_, h_, rowBytes});
    filter->setValue("inputAlpha", kFlowAlpha);
    filter->setValue("inputIterationCount", kFlowIterations);
    rendered = filter->outputImage().render(f.renderBuffer.data(), w_, h_, rowBytes);
  }
  if (!rendered) {
    // Without a flow there is no evidence of motion.
    _stillOpticalFlow();
    return;
  }
  splitRedGreen(f.renderBuffer.data(), f.flowXHistory[f.historyIndex].data(),
                f.flowYHistory[f.historyIndex].data(), static_cast<size_t>(w_) * h_);
}

void PXMotionDetector::_storeTrajectoryField() {
  PXOpticalFlowData& f = *flowData_;
  const uint8_t* x = f.flowXHistory[f.historyIndex].data();
  const uint8_t* y = f.flowYHistory[f.historyIndex].data();
  uint16_t* field = f.trajectoryFields[f.historyIndex].data() + kTrajectoryPadding;
  for (int r = 0; r < h_; ++r) {
    uint16_t* out = field + static_cast<ptrdiff_t>(r + kTrajectoryBorder) * f.trajectoryStride +
                    kTrajectoryBorder;
    const size_t o = static_cast<size_t>(r) * w_;
    for (int c = 0; c < w_; ++c)
      out[c] = static_cast<uint16_t>(x[o + c] | (y[o + c] << 8));
  }
}

void PXMotionDetector::_filterOpticalFlow() {
  PXOpticalFlowData& f = *flowData_;
#if defined(__x86_64__)
  if (PXWideVectorsEnabled() && w_ % 16 == 0) {
    const int chain = sameSignChainThresholdForSensitivity(sensitivity_);
    if (!loggedChainThreshold) {
      loggedChainThreshold = true;
      KVLogDebug(TDMotionDetector, "Same sign chain threshold: %i", chain);
    }
    std::vector<const uint16_t*>& fields = trajectoryFieldPointers_;
    fields.resize(f.historyLength);
    for (int k = 0; k < f.historyLength; ++k)
      fields[k] = f.trajectoryFields[k].data() + kTrajectoryPadding +
                  static_cast<ptrdiff_t>(kTrajectoryBorder) * f.trajectoryStride +
                  kTrajectoryBorder;
    const size_t moving = filterTrajectoriesWide(
        fields.data(), f.historyLength, f.historyIndex, w_, h_, f.trajectoryStride, chain,
        f.positiveXRuns.data(), f.negativeXRuns.data(), f.positiveYRuns.data(),
        f.negativeYRuns.data(), f.motionMask.data());
    motionAmount_ = static_cast<float>(moving) / static_cast<float>(static_cast<size_t>(w_) * h_);
    return;
  }
#endif
  const int w = w_, h = h_, length = f.historyLength;
  const size_t n = static_cast<size_t>(w) * h;
  uint8_t* px = f.positiveXRuns.data();
  uint8_t* nx = f.negativeXRuns.data();
  uint8_t* py = f.positiveYRuns.data();
  uint8_t* ny = f.negativeYRuns.data();
  std::memset(px, 0, n);
  std::memset(nx, 0, n);
  std::memset(py, 0, n);
  std::memset(ny, 0, n);

  const uint8_t* const* xs = f.flowXPlanes.data();
  const uint8_t* const* ys = f.flowYPlanes.data();
  const uint8_t* newestX = xs[f.historyIndex];
  const uint8_t* newestY = ys[f.historyIndex];
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      const size_t start = static_cast<size_t>(y0) * w + x0;
      // A pixel whose newest flow is exactly 127 in both components is still, whatever its
      // older flow says.
      if (newestX[start] == 127 && newestY[start] == 127)
        continue;
      int x = x0, y = y0, slot = f.historyIndex;
      unsigned cpx = 0, cnx = 0, cpy = 0, cny = 0;
      for (int step = 0; step < length; ++step) {
        // Once outside the frame a trajectory stays there, so it stops counting.
        if (static_cast<unsigned>(x) >= static_cast<unsigned>(w) ||
            static_cast<unsigned>(y) >= static_cast<unsigned>(h))
          break;
        const size_t at = static_cast<size_t>(y) * w + x;
        const int a = xs[slot][at];
        const int b = ys[slot][at];
        cpx += a > 127;
        cnx += a < 127;
        cpy += b > 127;
        cny += b < 127;
        slot = slot == 0 ? length - 1 : slot - 1;
        // Arithmetic shifts: 1..7 give 0, -1..-8 give -1. The column follows the first
        // component and the row the second.
        x -= (a - 127) >> 3;
        y -= (b - 127) >> 3;
      }
      px[start] = static_cast<uint8_t>(cpx);
      nx[start] = static_cast<uint8_t>(cnx);
      py[start] = static_cast<uint8_t>(cpy);
      ny[start] = static_cast<uint8_t>(cny);
    }
  }

  const int chain = sameSignChainThresholdForSensitivity(sensitivity_);
  if (!loggedChainThreshold) {
    loggedChainThreshold = true;
    KVLogDebug(TDMotionDetector, "Same sign chain threshold: %i", chain);
  }
  size_t moving = 0;
  uint8_t* mask = f.motionMask.data();
  for (size_t i = 0; i < n; ++i) {
    const int longest = std::max(std::max(px[i], nx[i]), std::max(py[i], ny[i]));
    mask[i] = longest > chain ? 255 : 0;
    moving += longest > chain;
  }
  motionAmount_ = static_cast<float>(moving) / static_cast<float>(n);
}

bool PXMotionDetector::_motionDetected() {
  const float threshold = motionAmountThresholdForSensitivity(sensitivity_);
  if (!loggedAmountThreshold) {
    loggedAmountThreshold = true;
    KVLogDebug(TDMotionDetector, "Motion amt threshold: %f", threshold);
  }
  return motionAmount_ >= threshold;
}

void PXMotionDetector::_increaseIndex() {
  flowData_->historyIndex = (flowData_->historyIndex + 1) % flowData_->historyLength;
}

void PXMotionDetector::_switchImages() {
  flowData_->currentImage.swap(flowData_->previousImage);
}

float PXMotionDetector::motionAmountThresholdForSensitivity(float sensitivity) {
  const double s = sensitivity;
  const double t = s >= 0.5
                       ? static_cast<double>(0.02f) - (s - 0.5) * 2 * static_cast<double>(0.01f)
                       : static_cast<double>(0.02f) + (0.5 - s) * 2 * static_cast<double>(0.03f);
  return static_cast<float>(t);
}

int PXMotionDetector::sameSignChainThresholdForSensitivity(float sensitivity) {
  const double c = (1.0 - static_cast<double>(sensitivity)) * 4 + 7;
  // A sensitivity far outside 0..1 must not make the conversion undefined.
  return std::isnan(c) ? 0 : static_cast<int>(std::clamp(c, -1e6, 1e6));
}

void PXMotionDetector::resetThresholdLogsForTesting() {
  loggedAmountThreshold = false;
  loggedChainThreshold = false;
}

}  // namespace tollan
