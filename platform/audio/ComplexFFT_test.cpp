#include "platform/audio/ComplexFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace tollan {
namespace {

using Complex = std::complex<float>;

TEST(ComplexFFTTest, MatchesTheUnscaledForwardDefinition) {
  constexpr int n = 64;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<Complex> in(n), out(n);
  for (auto& x : in)
    x = {value(random), value(random)};
  ComplexFFT(n).forward(in.data(), out.data());
  for (int k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (int j = 0; j < n; ++j)
      sum += std::complex<double>(in[j]) * std::polar(1.0, -2.0 * M_PI * k * j / n);
    EXPECT_NEAR(out[k].real(), sum.real(), 1e-4) << k;
    EXPECT_NEAR(out[k].imag(), sum.imag(), 1e-4) << k;
  }
}

TEST(ComplexFFTTest, CosineAtABinPeaksThereAndAtItsMirror) {
  constexpr int n = 1024, bin = 37;
  std::vector<Complex> in(n), out(n);
  for (int i = 0; i < n; ++i)
    in[i] = static_cast<float>(0.5 * std::cos(2.0 * M_PI * bin * i / n));
  ComplexFFT fft(n);
  EXPECT_EQ(fft.size(), n);
  fft.forward(in.data(), out.data());
  for (int k = 0; k < n; ++k) {
    float expected = (k == bin || k == n - bin) ? 0.5f * n / 2 : 0.0f;
    EXPECT_NEAR(std::abs(out[k]), expected, 1e-2) << k;
  }
}

}  // namespace
}  // namespace tollan
