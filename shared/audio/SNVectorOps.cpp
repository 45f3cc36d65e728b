#include "shared/audio/SNVectorOps.h"

#include <algorithm>
#include <cmath>

void SNVectorHannWindow(float* window, int n) {
  for (int i = 0; i < n; ++i)
    window[i] = static_cast<float>(0.8165 * (1.0 - std::cos(2.0 * M_PI * i / n)));
}

float SNVectorMean(const float* values, int n) {
  return n > 0 ? static_cast<float>(SNVectorSum(values, n) / n) : NAN;
}

void SNVectorScalarAdd(const float* values, float scalar, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = values[i] + scalar;
}

void SNVectorSquare(const float* values, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = values[i] * values[i];
}

// Four partial sums, so that the additions of consecutive terms do not wait for each other.
double SNVectorSum(const float* values, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += values[i];
    s1 += values[i + 1];
    s2 += values[i + 2];
    s3 += values[i + 3];
  }
  for (; i < n; ++i)
    s0 += values[i];
  return (s0 + s1) + (s2 + s3);
}

// Sixteen float lanes that the compiler turns into vector registers, summed into a double after
// every block of 1024 terms, so that no float partial sum grows long enough to lose precision.
double SNVectorDotProduct(const float* a, const float* b, int n) {
  constexpr int kLanes = 16, kBlock = 1024;
  double total = 0;
  int i = 0;
  while (i + kLanes <= n) {
    float lanes[kLanes] = {};
    const int blockEnd = i + std::min(kBlock, (n - i) / kLanes * kLanes);
    for (; i < blockEnd; i += kLanes)
      for (int l = 0; l < kLanes; ++l)
        lanes[l] += a[i + l] * b[i + l];
    double block = 0;
    for (int l = 0; l < kLanes; ++l)
      block += lanes[l];
    total += block;
  }
  for (; i < n; ++i)
    total += static_cast<double>(a[i]) * b[i];
  return total;
}

void SNVectorSquaredMagnitudes(const std::complex<float>* values, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = values[i].real() * values[i].real() + values[i].imag() * values[i].imag();
}

void SNVectorMagnitudes(const std::complex<float>* values, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = std::sqrt(values[i].real() * values[i].real() + values[i].imag() * values[i].imag());
}
