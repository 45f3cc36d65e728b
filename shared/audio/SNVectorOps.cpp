#include "shared/audio/SNVectorOps.h"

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

double SNVectorDotProduct(const float* a, const float* b, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += static_cast<double>(a[i]) * b[i];
    s1 += static_cast<double>(a[i + 1]) * b[i + 1];
    s2 += static_cast<double>(a[i + 2]) * b[i + 2];
    s3 += static_cast<double>(a[i + 3]) * b[i + 3];
  }
  for (; i < n; ++i)
    s0 += static_cast<double>(a[i]) * b[i];
  return (s0 + s1) + (s2 + s3);
}

void SNVectorSquaredMagnitudes(const std::complex<float>* values, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = values[i].real() * values[i].real() + values[i].imag() * values[i].imag();
}

void SNVectorMagnitudes(const std::complex<float>* values, float* out, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = std::sqrt(values[i].real() * values[i].real() + values[i].imag() * values[i].imag());
}
