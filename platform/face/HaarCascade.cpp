#include "platform/face/HaarCascade.h"

#include <atomic>
#include <cmath>
#include <fstream>

#include <opencv2/core.hpp>

#include "platform/cpu/VectorUnits.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tollan {

namespace {

std::atomic<bool> wideTurnedOff{false};

}  // namespace

bool HaarWideVectorsEnabled() {
  return processorHasAvx2() && !wideTurnedOff.load(std::memory_order_relaxed);
}

void HaarSetWideVectorsEnabledForTesting(bool enabled) {
  wideTurnedOff.store(!enabled, std::memory_order_relaxed);
}

// The cascade laid out for the scan: each weak classifier (a stump) with its feature's
// rectangles copied beside it as corner offsets into the split integral picture, so that the
// scan reads the model front to back.
struct HaarCascade::Model {
  struct Rect {
    int x, y, width, height;
    float weight;
  };
  struct Term {
    // The rectangle's sum is d - b - c + a (bottom right, top right, bottom left, top left).
    int32_t a, b, c, d;
    float weight;
  };
  struct Stump {
    float threshold, below, above;
    int32_t firstTerm, terms;
  };
  struct Stage {
    int32_t firstStump, stumps;
    float threshold;
  };

  std::vector<std::vector<Rect>> features;
  std::vector<int> stumpFeature;
  std::vector<Stump> stumps;
  std::vector<Stage> stages;
  std::vector<Term> terms;
  // The inner part of the window (one pixel in from each side) whose deviation scales the
  // thresholds, as the cascade was trained.
  Rect inner{};
  Term innerTerm{};
  double innerArea = 0;
};

namespace {

using Model = HaarCascade::Model;

inline int32_t rectSum(const uint32_t* base, const Model::Term& t) {
  return int32_t(base[t.d] - base[t.b] - base[t.c] + base[t.a]);
}

// Whether the window whose corner entries start at `sums` passes all stages; `norm` is its inner
// deviation times the inner area.
bool passes(const Model& m, const uint32_t* sums, float norm) {
  for (const Model::Stage& stage : m.stages) {
    float sum = 0.f;
    for (int32_t i = 0; i < stage.stumps; ++i) {
      const Model::Stump& stump = m.stumps[size_t(stage.firstStump + i)];
      const Model::Term* t = &m.terms[size_t(stump.firstTerm)];
      float value = t[0].weight * float(rectSum(sums, t[0]));
      for (int32_t k = 1; k < stump.terms; ++k)
        value += t[k].weight * float(rectSum(sums, t[k]));
      sum += value < stump.threshold * norm ? stump.below : stump.above;
    }
    if (sum < stage.threshold)
      return false;
  }
  return true;
}

#if defined(__x86_64__)
// One rectangle of a feature for the eight windows, times its weight.
__attribute__((target("avx2"))) inline __m256 weighedSums(const uint32_t* sums,
                                                          const Model::Term& term) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + term.a));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + term.b));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + term.c));
  const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + term.d));
  const __m256i r = _mm256_add_epi32(_mm256_sub_epi32(_mm256_sub_epi32(d, b), c), a);
  return _mm256_mul_ps(_mm256_set1_ps(term.weight), _mm256_cvtepi32_ps(r));
}

// Eight windows two pixels apart (lanes 0-7 of `count`) through the stages together until none
// is left. Same arithmetic in the same order as `passes`, so the same windows pass; plain
// AVX2 (no FMA) keeps each product rounded as the plain form rounds it. Finishing the last few
// windows one by one instead was measured slower: a window alone costs about what eight do.
__attribute__((target("avx2"))) void scanEightWide(const Model& m,
                                                   const uint32_t* sums,
                                                   const float* norms,
                                                   int count,
                                                   int x,
                                                   int y,
                                                   std::vector<HaarCascade::Window>& windows) {
  const __m256 norm = _mm256_loadu_ps(norms);
  unsigned alive = count >= 8 ? 0xffu : (1u << count) - 1u;
  for (size_t s = 0; s < m.stages.size() && alive; ++s) {
    const Model::Stage& stage = m.stages[s];
    __m256 sum = _mm256_setzero_ps();
    const Model::Stump* stump = &m.stumps[size_t(stage.firstStump)];
    for (int32_t i = 0; i < stage.stumps; ++i, ++stump) {
      const Model::Term* t = &m.terms[size_t(stump->firstTerm)];
      __m256 value = weighedSums(sums, t[0]);
      for (int32_t k = 1; k < stump->terms; ++k)
        value = _mm256_add_ps(value, weighedSums(sums, t[k]));
      const __m256 below =
          _mm256_cmp_ps(value, _mm256_mul_ps(_mm256_set1_ps(stump->threshold), norm), _CMP_LT_OQ);
      sum = _mm256_add_ps(
          sum, _mm256_blendv_ps(_mm256_set1_ps(stump->above), _mm256_set1_ps(stump->below), below));
    }
    alive &= unsigned(
        _mm256_movemask_ps(_mm256_cmp_ps(sum, _mm256_set1_ps(stage.threshold), _CMP_GE_OQ)));
  }
  for (; alive; alive &= alive - 1)
    windows.push_back({x + 2 * __builtin_ctz(alive), y});
}
#endif

}  // namespace

HaarCascade::HaarCascade() : model_(std::make_unique<Model>()) {}
HaarCascade::~HaarCascade() = default;

std::unique_ptr<HaarCascade> HaarCascade::load(const std::string& path, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why)
      *why = reason;
    return nullptr;
  };
  std::unique_ptr<HaarCascade> cascade(new HaarCascade());
  Model& m = *cascade->model_;
  // OpenCV reports an unreadable file on the standard error stream by itself.
  if (!std::ifstream(path).good())
    return fail("cannot read " + path);
  try {
    cv::FileStorage file(path, cv::FileStorage::READ);
    if (!file.isOpened())
      return fail("cannot read " + path);
    const cv::FileNode root = file["cascade"];
    if (!root.isMap())
      return fail("not a cascade in the current form");
    if (std::string(root["stageType"]) != "BOOST" || std::string(root["featureType"]) != "HAAR")
      return fail("not a boosted Haar cascade");
    cascade->windowWidth_ = int(root["width"]);
    cascade->windowHeight_ = int(root["height"]);
    const int ww = cascade->windowWidth_, wh = cascade->windowHeight_;
    if (ww < 3 || wh < 3 || ww > 256 || wh > 256)
      return fail("window size out of range");

    for (const cv::FileNode& feature : root["features"]) {
      if (!feature["tilted"].empty() && int(feature["tilted"]) != 0)
        return fail("tilted features");
      std::vector<Model::Rect>& rects = m.features.emplace_back();
      for (const cv::FileNode& rect : feature["rects"]) {
        if (rect.size() != 5)
          return fail("a feature rectangle without five numbers");
        const Model::Rect r{int(rect[0]), int(rect[1]), int(rect[2]), int(rect[3]),
                            float(double(rect[4]))};
        if (r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0 || r.x + r.width > ww ||
            r.y + r.height > wh)
          return fail("a feature rectangle outside the window");
        rects.push_back(r);
      }
      if (rects.empty())
        return fail("a feature without rectangles");
    }

    for (const cv::FileNode& stage : root["stages"]) {
      Model::Stage& s = m.stages.emplace_back();
      s.firstStump = int32_t(m.stumps.size());
      s.threshold = float(double(stage["stageThreshold"]));
      for (const cv::FileNode& weak : stage["weakClassifiers"]) {
        const cv::FileNode nodes = weak["internalNodes"];
        const cv::FileNode leaves = weak["leafValues"];
        // A stump: one split, below its threshold the first leaf, otherwise the second.
        if (nodes.size() != 4 || leaves.size() != 2 || int(nodes[0]) != 0 || int(nodes[1]) != -1)
          return fail("weak classifiers deeper than stumps");
        const int feature = int(nodes[2]);
        if (feature < 0 || size_t(feature) >= m.features.size())
          return fail("a weak classifier without its feature");
        m.stumpFeature.push_back(feature);
        m.stumps.push_back(
            {float(double(nodes[3])), float(double(leaves[0])), float(double(leaves[1])), 0, 0});
      }
      s.stumps = int32_t(m.stumps.size()) - s.firstStump;
      if (s.stumps == 0)
        return fail("an empty stage");
    }
    if (m.stages.empty())
      return fail("no stages");
    m.inner = {1, 1, ww - 2, wh - 2, 1.f};
    m.innerArea = double(ww - 2) * double(wh - 2);
  } catch (const cv::Exception& e) {
    return fail(std::string("cannot read ") + path + ": " + e.what());
  }
  return cascade;
}

// Corner offsets depend on the row length of the integral pictures; they are set for the widest
// picture scanned so far, and narrower ones reuse the layout.
void HaarCascade::layOut(int width) {
  if (width <= laidOutWidth_)
    return;
  laidOutWidth_ = width;
  half_ = size_t(width) / 2 + 1;
  rowStride_ = (2 * half_ + 7) & ~size_t(7);
  Model& m = *model_;
  const auto offset = [&](int x, int y) {
    return int32_t(size_t(y) * rowStride_ + (x & 1 ? half_ : 0) + size_t(x >> 1));
  };
  const auto term = [&](const Model::Rect& r) {
    return Model::Term{offset(r.x, r.y), offset(r.x + r.width, r.y), offset(r.x, r.y + r.height),
                       offset(r.x + r.width, r.y + r.height), r.weight};
  };
  m.terms.clear();
  for (size_t i = 0; i < m.stumps.size(); ++i) {
    m.stumps[i].firstTerm = int32_t(m.terms.size());
    for (const Model::Rect& r : m.features[size_t(m.stumpFeature[i])])
      m.terms.push_back(term(r));
    m.stumps[i].terms = int32_t(m.terms.size()) - m.stumps[i].firstTerm;
  }
  m.innerTerm = term(m.inner);
}

void HaarCascade::integrate(const uint8_t* grey, int width, int height, size_t stride) {
  // Eight windows read up to seven entries and half a window beyond the last window of a row.
  const size_t entries = (size_t(height) + 1) * rowStride_ + size_t(windowWidth_) + 16;
  if (sums_.size() < entries) {
    sums_.assign(entries, 0);
    squares_.assign(entries, 0);
  }
  std::fill(sums_.begin(), sums_.begin() + ptrdiff_t(rowStride_), 0u);
  std::fill(squares_.begin(), squares_.begin() + ptrdiff_t(rowStride_), 0u);
  for (int y = 0; y < height; ++y) {
    const uint8_t* g = grey + size_t(y) * stride;
    const uint32_t* ps = &sums_[size_t(y) * rowStride_];
    const uint32_t* pq = &squares_[size_t(y) * rowStride_];
    uint32_t* s = &sums_[size_t(y + 1) * rowStride_];
    uint32_t* q = &squares_[size_t(y + 1) * rowStride_];
    // Column c of the integral row is entry c / 2 of the even half or of the odd half.
    uint32_t* so = s + half_;
    uint32_t* qo = q + half_;
    const uint32_t* pso = ps + half_;
    const uint32_t* pqo = pq + half_;
    s[0] = 0;
    q[0] = 0;
    uint32_t rs = 0, rq = 0;
    int x = 0;
    for (; x + 1 < width; x += 2) {
      const uint32_t v0 = g[x], v1 = g[x + 1];
      rs += v0;
      rq += v0 * v0;
      so[x >> 1] = pso[x >> 1] + rs;
      qo[x >> 1] = pqo[x >> 1] + rq;
      rs += v1;
      rq += v1 * v1;
      s[(x >> 1) + 1] = ps[(x >> 1) + 1] + rs;
      q[(x >> 1) + 1] = pq[(x >> 1) + 1] + rq;
    }
    if (x < width) {
      const uint32_t v0 = g[x];
      rs += v0;
      rq += v0 * v0;
      so[x >> 1] = pso[x >> 1] + rs;
      qo[x >> 1] = pqo[x >> 1] + rq;
    }
  }
}

void HaarCascade::scan(const uint8_t* grey,
                       int width,
                       int height,
                       size_t stride,
                       std::vector<Window>& windows) {
  windows.clear();
  if (width < windowWidth_ || height < windowHeight_)
    return;
  layOut(width);
  integrate(grey, width, height, stride);
  const Model& m = *model_;
  const int across = (width - windowWidth_) / 2 + 1;
  norms_.resize(size_t(across) + 8);
  const bool wide = HaarWideVectorsEnabled();
  for (int y = 0; y + windowHeight_ <= height; y += 2) {
    const uint32_t* sums = &sums_[size_t(y) * rowStride_];
    const uint32_t* squares = &squares_[size_t(y) * rowStride_];
    for (int j = 0; j < across; ++j) {
      const double s = rectSum(sums + j, m.innerTerm);
      const double q = uint32_t(rectSum(squares + j, m.innerTerm));
      const double variance = m.innerArea * q - s * s;
      norms_[size_t(j)] = variance > 0 ? float(std::sqrt(variance)) : 1.f;
    }
#if defined(__x86_64__)
    if (wide) {
      for (int j = 0; j < across; j += 8)
        scanEightWide(m, sums + j, &norms_[size_t(j)], across - j, 2 * j, y, windows);
      continue;
    }
#endif
    for (int j = 0; j < across; ++j)
      if (passes(m, sums + j, norms_[size_t(j)]))
        windows.push_back({2 * j, y});
  }
  (void)wide;
}

}  // namespace tollan
