// The few vector primitives of the audio analysis, in place of the platform's vDSP: plain loops
// that the compiler vectorises. Sums and dot products accumulate in double precision, so results
// do not drift with the length of the vectors (up to 75,000 values here).
#pragma once

#include <complex>

// The normalised periodic Hann window of n points: w[i] = 0.8165 × (1 − cos(2πi / n)), the shape
// and constant of vDSP_hann_window with vDSP_HANN_NORM.
void SNVectorHannWindow(float* window, int n);

float SNVectorMean(const float* values, int n);
// out[i] = values[i] + scalar; `out` may be `values`.
void SNVectorScalarAdd(const float* values, float scalar, float* out, int n);
// out[i] = values[i]²; `out` may be `values`.
void SNVectorSquare(const float* values, float* out, int n);
double SNVectorSum(const float* values, int n);
double SNVectorDotProduct(const float* a, const float* b, int n);
// out[k] = re[k]² + im[k]².
void SNVectorSquaredMagnitudes(const std::complex<float>* values, float* out, int n);
// out[k] = √(re[k]² + im[k]²).
void SNVectorMagnitudes(const std::complex<float>* values, float* out, int n);
