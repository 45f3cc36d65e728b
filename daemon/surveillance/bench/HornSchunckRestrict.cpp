// A plain Horn-Schunck baseline: the filter's arithmetic over whole bordered float planes, one
// loop nest per pass, `__restrict` pointers, nothing else. It is built with the compiler's own
// vectoriser and the same choice of vector units as the library (AVX2 and FMA where the
// processor has them), so it stands for what straightforward code gets from the compiler.
#include "daemon/surveillance/bench/Baselines.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#define BASELINE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define BASELINE_CLONES
#endif

namespace tollan::bench {
namespace {

BASELINE_CLONES
void hornSchunck(const uint8_t* __restrict previousArgb,
                 const uint8_t* __restrict currentArgb,
                 int w,
                 int h,
                 float alpha,
                 int iterations,
                 float* __restrict p,
                 float* __restrict q,
                 float* __restrict e1,
                 float* __restrict e2,
                 float* __restrict e3,
                 float* __restrict den,
                 float* __restrict u1,
                 float* __restrict u2,
                 float* __restrict n1,
                 float* __restrict n2,
                 uint8_t* __restrict out) {
  const int s = w + 2;  // one column of zeros on each side, one row above and below
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      p[(r + 1) * s + c + 1] = previousArgb[(r * w + c) * 4 + 1] / 255.0f;
      q[(r + 1) * s + c + 1] = currentArgb[(r * w + c) * 4 + 1] / 255.0f;
    }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int i = (r + 1) * s + c + 1, up = i - s;
      e1[i] = 0.25f * (p[up] - p[i] + p[up + 1] - p[i + 1] + q[up] - q[i] + q[up + 1] - q[i + 1]);
      e2[i] = 0.25f * (p[i + 1] - p[i] + p[up + 1] - p[up] + q[i + 1] - q[i] + q[up + 1] - q[up]);
      e3[i] = 0.25f * (q[i] - p[i] + q[i + 1] - p[i + 1] + q[up] - p[up] + q[up + 1] - p[up + 1]);
      den[i] = alpha * alpha + e1[i] * e1[i] + e2[i] * e2[i];
    }
  const int n = s * (h + 2);
  std::fill(u1, u1 + n, 0.0f);
  std::fill(u2, u2 + n, 0.0f);
  std::fill(n1, n1 + n, 0.0f);
  std::fill(n2, n2 + n, 0.0f);
  for (int k = 0; k < iterations; ++k) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        const int i = (r + 1) * s + c + 1;
        const float b1 =
            0.166666666667f * (u1[i - 1] + u1[i + 1] + u1[i - s] + u1[i + s]) +
            0.083333333333f * (u1[i - s - 1] + u1[i - s + 1] + u1[i + s - 1] + u1[i + s + 1]);
        const float b2 =
            0.166666666667f * (u2[i - 1] + u2[i + 1] + u2[i - s] + u2[i + s]) +
            0.083333333333f * (u2[i - s - 1] + u2[i - s + 1] + u2[i + s - 1] + u2[i + s + 1]);
        const float a = (e1[i] * b1 + e2[i] * b2 + e3[i]) / den[i];
        n1[i] = b1 - e1[i] * a;
        n2[i] = b2 - e2[i] * a;
      }
    std::swap(u1, n1);
    std::swap(u2, n2);
  }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int i = (r + 1) * s + c + 1;
      uint8_t* o = out + (r * w + c) * 4;
      o[0] = 255;
      o[1] = static_cast<uint8_t>(std::clamp(127.5f + 8.0f * u1[i], 0.0f, 255.0f));
      o[2] = static_cast<uint8_t>(std::clamp(127.5f + 8.0f * u2[i], 0.0f, 255.0f));
      o[3] = 255;
    }
}

}  // namespace

RestrictHornSchunck::RestrictHornSchunck(int w, int h) : w_(w), h_(h) {
  const size_t n = static_cast<size_t>(w + 2) * (h + 2);
  for (auto* v : {&p_, &q_, &e1_, &e2_, &e3_, &den_, &u1_, &u2_, &n1_, &n2_})
    v->assign(n, 0.0f);
}

void RestrictHornSchunck::render(const uint8_t* previousArgb,
                                 const uint8_t* currentArgb,
                                 float alpha,
                                 int iterations,
                                 uint8_t* out) {
  hornSchunck(previousArgb, currentArgb, w_, h_, alpha, iterations, p_.data(), q_.data(),
              e1_.data(), e2_.data(), e3_.data(), den_.data(), u1_.data(), u2_.data(), n1_.data(),
              n2_.data(), out);
}

}  // namespace tollan::bench
