#include "daemon/surveillance/SNOpticalFlowFilter.h"

#include <algorithm>
#include <cstring>
#include <mutex>

// The flow is the costliest per-frame work of the detector: 32 passes over the frame. The clones
// give machines with AVX2 and FMA the wide version; the default one runs everywhere.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define PX_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define PX_VECTOR_CLONES
#endif

namespace tollan {

namespace {

constexpr const char* kFilterName = "SNOpticalFlowFilter";
constexpr float kEdgeWeight = 0.166666666667f;
constexpr float kCornerWeight = 0.083333333333f;

// Brightness of an ARGB frame (its red byte / 255) into the interior of a bordered plane; pixels
// of the frame's rectangle that the image does not cover stay 0.
void fillBrightness(const SNImage& image,
                    int width,
                    int height,
                    size_t stride,
                    float* __restrict plane) {
  const int rows = std::min(height, image.height);
  const int columns = std::min(width, image.width);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* __restrict src = image.data + static_cast<size_t>(r) * image.bytesPerRow;
    float* __restrict dst = plane + static_cast<size_t>(r + 1) * stride + 1;
    for (int c = 0; c < columns; ++c)
      dst[c] = static_cast<float>(src[4 * c + 1]) * (1.0f / 255.0f);
  }
}

// Gradients over the 2 x 2 x 2 cube of (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1) in both
// frames, with y upward: the neighbour at y + 1 is the bitmap row above. Also the reciprocal of
// the iteration's denominator, which does not change between iterations.
PX_VECTOR_CLONES
void luminance_gradient(const float* __restrict previous,
                        const float* __restrict current,
                        int width,
                        int height,
                        size_t stride,
                        float alpha,
                        float* __restrict e1,
                        float* __restrict e2,
                        float* __restrict e3,
                        float* __restrict inverse) {
  const float alpha2 = alpha * alpha;
  for (int r = 0; r < height; ++r) {
    const float* __restrict p = previous + static_cast<size_t>(r + 1) * stride + 1;
    const float* __restrict q = current + static_cast<size_t>(r + 1) * stride + 1;
    const float* __restrict pu = p - stride;
    const float* __restrict qu = q - stride;
    const size_t o = static_cast<size_t>(r) * width;
    for (int c = 0; c < width; ++c) {
      const float p00 = p[c], p01 = p[c + 1], p10 = pu[c], p11 = pu[c + 1];
      const float c00 = q[c], c01 = q[c + 1], c10 = qu[c], c11 = qu[c + 1];
      const float g1 = 0.25f * ((p10 - p00) + (p11 - p01) + (c10 - c00) + (c11 - c01));
      const float g2 = 0.25f * ((p01 - p00) + (p11 - p10) + (c01 - c00) + (c11 - c10));
      const float g3 = 0.25f * ((c00 - p00) + (c01 - p01) + (c10 - p10) + (c11 - p11));
      const float den = alpha2 + g1 * g1 + g2 * g2;
      e1[o + c] = g1;
      e2[o + c] = g2;
      e3[o + c] = g3;
      // Only a zero alpha over a flat patch gives 0; the pixel then has nothing to correct.
      inverse[o + c] = den > 0.0f ? 1.0f / den : 0.0f;
    }
  }
}

// One Horn-Schunck step: the neighbourhood average of the flow (edges 1/6, corners 1/12, centre
// left out), corrected along the gradient. Source and destination planes are distinct buffers
// that trade places after each step.
PX_VECTOR_CLONES
void iteration(const float* __restrict s1,
               const float* __restrict s2,
               const float* __restrict e1,
               const float* __restrict e2,
               const float* __restrict e3,
               const float* __restrict inverse,
               int width,
               int height,
               size_t stride,
               float* __restrict d1,
               float* __restrict d2) {
  for (int r = 0; r < height; ++r) {
    const size_t row = static_cast<size_t>(r + 1) * stride + 1;
    const float* __restrict a1 = s1 + row;
    const float* __restrict a2 = s2 + row;
    const float* __restrict up1 = a1 - stride;
    const float* __restrict up2 = a2 - stride;
    const float* __restrict dn1 = a1 + stride;
    const float* __restrict dn2 = a2 + stride;
    float* __restrict o1 = d1 + row;
    float* __restrict o2 = d2 + row;
    const size_t o = static_cast<size_t>(r) * width;
    const float* __restrict g1 = e1 + o;
    const float* __restrict g2 = e2 + o;
    const float* __restrict g3 = e3 + o;
    const float* __restrict inv = inverse + o;
    for (int c = 0; c < width; ++c) {
      const float b1 = kEdgeWeight * (a1[c - 1] + a1[c + 1] + up1[c] + dn1[c]) +
                       kCornerWeight * (up1[c - 1] + up1[c + 1] + dn1[c - 1] + dn1[c + 1]);
      const float b2 = kEdgeWeight * (a2[c - 1] + a2[c + 1] + up2[c] + dn2[c]) +
                       kCornerWeight * (up2[c - 1] + up2[c + 1] + dn2[c - 1] + dn2[c + 1]);
      const float a = (g1[c] * b1 + g2[c] * b2 + g3[c]) * inv[c];
      o1[c] = b1 - g1[c] * a;
      o2[c] = b2 - g2[c] * a;
    }
  }
}

inline uint8_t encode(float u) {
  // 127 + 8 U rounded to nearest and saturated; written so that a NaN also lands on 0.
  float v = 127.5f + 8.0f * u;
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return static_cast<uint8_t>(static_cast<int>(v));
}

PX_VECTOR_CLONES
void to_uchar(const float* __restrict u1,
              const float* __restrict u2,
              int width,
              int height,
              size_t stride,
              uint8_t* __restrict destination,
              size_t bytesPerRow) {
  for (int r = 0; r < height; ++r) {
    const float* __restrict a = u1 + static_cast<size_t>(r + 1) * stride + 1;
    const float* __restrict b = u2 + static_cast<size_t>(r + 1) * stride + 1;
    uint8_t* __restrict d = destination + static_cast<size_t>(r) * bytesPerRow;
    for (int c = 0; c < width; ++c) {
      d[4 * c + 0] = 255;
      d[4 * c + 1] = encode(a[c]);
      d[4 * c + 2] = encode(b[c]);
      d[4 * c + 3] = 255;
    }
  }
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
  const size_t plain = static_cast<size_t>(width) * static_cast<size_t>(height);
  for (auto* v : {&previousBrightness_, &currentBrightness_, &u1_[0], &u1_[1], &u2_[0], &u2_[1]})
    v->assign(bordered, 0.0f);
  for (auto* v : {&e1_, &e2_, &e3_, &inverseDenominator_})
    v->assign(plain, 0.0f);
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
  fillBrightness(*previousInputImage_, w, h, stride_, previousBrightness_.data());
  fillBrightness(*inputImage_, w, h, stride_, currentBrightness_.data());
  luminance_gradient(previousBrightness_.data(), currentBrightness_.data(), w, h, stride_,
                     *inputAlpha_, e1_.data(), e2_.data(), e3_.data(), inverseDenominator_.data());

  // The flow starts at 0 everywhere; only interiors are ever written, so borders stay 0.
  int from = 0;
  std::fill(u1_[0].begin(), u1_[0].end(), 0.0f);
  std::fill(u2_[0].begin(), u2_[0].end(), 0.0f);
  for (int i = 0; i < *inputIterationCount_; ++i) {
    iteration(u1_[from].data(), u2_[from].data(), e1_.data(), e2_.data(), e3_.data(),
              inverseDenominator_.data(), w, h, stride_, u1_[1 - from].data(),
              u2_[1 - from].data());
    from = 1 - from;
  }

  // Outside the frame's rectangle the output is transparent black.
  const int rows = std::min(height, h);
  const int columns = std::min(width, w);
  if (rows < height || columns < width) {
    for (int r = 0; r < height; ++r)
      std::memset(destination + static_cast<size_t>(r) * bytesPerRow, 0,
                  static_cast<size_t>(width) * 4);
  }
  to_uchar(u1_[from].data(), u2_[from].data(), columns, rows, stride_, destination, bytesPerRow);
  return true;
}

}  // namespace tollan
