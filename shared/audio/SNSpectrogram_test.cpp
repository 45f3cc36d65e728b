#include "shared/audio/SNSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "shared/audio/SNAudioAnalysisDebug.h"
#include "shared/audio/TestSignals.h"

namespace {

constexpr double kHannNorm = 0.8165;

std::vector<float> cosineAtBin(int bin, int bins, int length, double amplitude) {
  std::vector<float> out(length);
  for (int i = 0; i < length; ++i)
    out[i] = static_cast<float>(amplitude * std::cos(2.0 * M_PI * bin * i / bins));
  return out;
}

const float* newest(const SNSpectrogram* s) {
  return s->ffts[s->currentIndex].get();
}

TEST(SNSpectrogramTest, CreationNeedsAPowerOfTwo) {
  SNSpectrogram* s = SNSpectrogramCreate(4, 1024);
  EXPECT_EQ(s->log2nBins, 10);
  EXPECT_EQ(s->currentIndex, -1);
  EXPECT_EQ(SNSpectrogramGetAmountOfNonZeroFFTs(s), 0);
  SNSpectrogramRelease(s);
  EXPECT_DEATH(SNSpectrogramCreate(4, 1000), "\\(nBins & \\(nBins - 1\\)\\) == 0");
}

// The window is the periodic normalised Hann window: a cosine exactly at bin k has all its power
// at k and nBins - k, and a quarter of it at each neighbour, with the unscaled transform's size.
TEST(SNSpectrogramTest, SineSpectrumPeaksAtItsBinAndItsMirror) {
  constexpr int kBins = 1024, kBin = 100;
  constexpr double kAmplitude = 0.5;
  SNSpectrogram* s = SNSpectrogramCreate(4, kBins);
  SNSpectrogramAddSamples(s, cosineAtBin(kBin, kBins, kBins, kAmplitude).data(), kBins);
  const float* power = newest(s);
  const double peak = std::pow(kAmplitude * kHannNorm * kBins / 2, 2);
  for (int k = 0; k < kBins; ++k) {
    const int distance = std::min(std::abs(k - kBin), std::abs(k - (kBins - kBin)));
    const double expected = distance == 0 ? peak : distance == 1 ? peak / 4 : 0.0;
    ASSERT_NEAR(power[k], expected, peak * 1e-5) << k;
  }
  SNSpectrogramRelease(s);
}

TEST(SNSpectrogramTest, ShortFramesAreZeroPaddedWithAWindowOfTheirOwnLength) {
  constexpr int kBins = 1024;
  SNSpectrogram* s = SNSpectrogramCreate(4, kBins);
  // 20 cycles in 512 samples is bin 40 of the 1024-point transform.
  SNSpectrogramAddSamples(s, cosineAtBin(40, kBins, 512, 0.5).data(), 512);
  const float* power = newest(s);
  int best = 1;
  for (int k = 1; k < kBins / 2; ++k)
    if (power[k] > power[best])
      best = k;
  EXPECT_EQ(best, 40);
  EXPECT_FLOAT_EQ(power[kBins - 40], power[40]);

  // A full frame after a short one gets a full window: the same spectrum as in a fresh ring.
  const std::vector<float> full = cosineAtBin(100, kBins, kBins, 0.5);
  SNSpectrogramAddSamples(s, full.data(), kBins);
  SNSpectrogram* fresh = SNSpectrogramCreate(4, kBins);
  SNSpectrogramAddSamples(fresh, full.data(), kBins);
  for (int k = 0; k < kBins; ++k)
    ASSERT_FLOAT_EQ(newest(s)[k], newest(fresh)[k]) << k;
  SNSpectrogramRelease(fresh);
  SNSpectrogramRelease(s);
  EXPECT_DEATH(
      {
        SNSpectrogram* small = SNSpectrogramCreate(4, 64);
        std::vector<float> frame(128);
        SNSpectrogramAddSamples(small, frame.data(), 128);
      },
      "windowSize <= s->nBins");
}

TEST(SNSpectrogramTest, SlotsWrapAndResetOnlyForgetsTheCount) {
  SNSpectrogram* s = SNSpectrogramCreate(3, 16);
  std::vector<float> frame(16, 0.0f);
  for (int i = 0; i < 4; ++i) {
    frame[0] = static_cast<float>(i + 1);  // power at DC = (value × window[0])², window[0] = 0
    frame[8] = static_cast<float>(i + 1);  // so mark the frame in the middle instead
    SNSpectrogramAddSamples(s, frame.data(), 16);
  }
  EXPECT_EQ(s->currentIndex, 0);
  EXPECT_EQ(SNSpectrogramGetAmountOfNonZeroFFTs(s), 3);
  // Frame 4's middle sample 4 × window[8] (2 × 0.8165) is its DC term.
  EXPECT_NEAR(s->ffts[0][0], std::pow(4 * 2 * kHannNorm, 2), 1e-3);

  SNSpectrogramReset(s);
  EXPECT_EQ(SNSpectrogramGetAmountOfNonZeroFFTs(s), 0);
  EXPECT_EQ(s->currentIndex, 0);
  SNSpectrogramAddSamples(s, frame.data(), 16);
  EXPECT_EQ(s->currentIndex, 1);
  EXPECT_EQ(SNSpectrogramGetAmountOfNonZeroFFTs(s), 1);
  SNSpectrogramRelease(s);
}

// The definition computed naively in double precision, rows read through the row convention.
std::vector<double> referenceAutocorrelation(const SNSpectrogram* s, int n, int lo, int hi, int m) {
  const int rows = n + m, width = hi - lo + 1;
  std::vector<std::vector<double>> a(rows, std::vector<double>(width, 0.0));
  double mean = 0;
  for (int r = 0; r < rows; ++r) {
    const auto& slot = s->ffts[(s->currentIndex - r + s->nTimes) % s->nTimes];
    for (int b = 0; b < width; ++b) {
      a[r][b] = slot ? slot[lo + b] : 0.0;
      mean += a[r][b];
    }
  }
  mean /= rows * width;
  std::vector<double> out(n);
  for (int k = 0; k < n; ++k) {
    const int overlap = std::max(n - k, m);
    double c = 0, energy = 0;
    for (int r = 0; r < overlap; ++r)
      for (int b = 0; b < width; ++b) {
        c += (a[r + k][b] - mean) * (a[r][b] - mean);
        energy += (a[r][b] - mean) * (a[r][b] - mean);
      }
    out[k] = c / std::fabs(energy);
  }
  return out;
}

TEST(SNSpectrogramTest, AutocorrelationFollowsItsDefinition) {
  struct Case {
    const char* name;
    int frames;  // fewer than the rows read leaves empty slots, read as zeros
    int n, m;
  } cases[] = {{"full ring", 30, 10, 4}, {"lags past n - m", 30, 12, 8}, {"empty slots", 9, 10, 4}};
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SNSpectrogram* s = SNSpectrogramCreate(24, 64);
    std::vector<float> frame(64);
    for (int f = 0; f < c.frames; ++f) {
      for (float& x : frame)
        x = value(random);
      SNSpectrogramAddSamples(s, frame.data(), 64);
    }
    std::vector<float> corr;
    SNSpectrogramAutocorrelate(s, c.n, 3, 20, c.m, &corr);
    ASSERT_EQ(static_cast<int>(corr.size()), c.n);
    std::vector<double> expected = referenceAutocorrelation(s, c.n, 3, 20, c.m);
    for (int k = 0; k < c.n; ++k)
      EXPECT_NEAR(corr[k], expected[k], 1e-4 * std::max(1.0, std::fabs(expected[k]))) << k;
    SNSpectrogramRelease(s);
  }
}

TEST(SNSpectrogramTest, AutocorrelationOfAPeriodicBandPeaksAtItsPeriod) {
  constexpr int kPeriod = 8;
  SNSpectrogram* s = SNSpectrogramCreate(64, 256);
  for (int f = 0; f < 64; ++f) {
    double gain = 1.0 + 0.9 * std::sin(2.0 * M_PI * f / kPeriod);
    SNSpectrogramAddSamples(s, cosineAtBin(30, 256, 256, 0.3 * gain).data(), 256);
  }
  std::vector<float> corr;
  SNSpectrogramAutocorrelate(s, 24, 25, 35, 8, &corr);
  EXPECT_NEAR(corr[0], 1.0, 1e-5);
  for (int k = 0; k <= kPeriod; ++k) {
    if (k != kPeriod / 2) {
      EXPECT_GT(corr[k], corr[kPeriod / 2]) << k;
    }
  }
  for (int k = 1; k < 12; ++k) {
    if (k != kPeriod) {
      EXPECT_LT(corr[k], corr[kPeriod]) << k;
    }
  }
  EXPECT_GT(corr[2 * kPeriod], corr[2 * kPeriod - 1]);
  EXPECT_GT(corr[2 * kPeriod], corr[2 * kPeriod + 1]);
  SNSpectrogramRelease(s);
}

TEST(SNSpectrogramTest, AutocorrelationOfEqualRowsIsOneAndOfAFlatBandNotANumber) {
  SNSpectrogram* s = SNSpectrogramCreate(16, 64);
  std::vector<float> frame = cosineAtBin(10, 64, 64, 0.5);
  for (int f = 0; f < 16; ++f)
    SNSpectrogramAddSamples(s, frame.data(), 64);
  std::vector<float> corr;
  SNSpectrogramAutocorrelate(s, 8, 2, 30, 4, &corr);
  for (int k = 0; k < 8; ++k)
    EXPECT_NEAR(corr[k], 1.0, 1e-4) << k;

  std::vector<float> quiet(64, 0.0f);
  for (int f = 0; f < 16; ++f)
    SNSpectrogramAddSamples(s, quiet.data(), 64);
  SNSpectrogramAutocorrelate(s, 8, 2, 30, 4, &corr);
  for (int k = 0; k < 8; ++k)
    EXPECT_TRUE(std::isnan(corr[k])) << k;

  EXPECT_DEATH(SNSpectrogramAutocorrelate(s, 12, 2, 30, 4, &corr),
               "nTimeSamples \\+ minOverlap < s->nTimes");
  EXPECT_DEATH(SNSpectrogramAutocorrelate(s, 8, 0, 30, 4, &corr), "minBin > 0");
  EXPECT_DEATH(SNSpectrogramAutocorrelate(s, 8, 2, 64, 4, &corr), "maxBin < s->nBins");
  SNSpectrogramRelease(s);
}

TEST(SNSpectrogramTest, LogWritesTheBandNewestFirstOnlyWhenDebugging) {
  testsignals::TempFolder folder;
  SNAudioAnalysisSetDumpFolder(folder.path());
  SNSpectrogram* s = SNSpectrogramCreate(8, 16);
  std::vector<float> frame(16, 0.0f);
  frame[8] = 1.0f;
  SNSpectrogramAddSamples(s, frame.data(), 16);
  frame[8] = 2.0f;
  SNSpectrogramAddSamples(s, frame.data(), 16);

  const std::string path = folder.path() + "/log.csv";
  SNSpectrogramLog(s, 3, 0, 2);
  EXPECT_FALSE(std::ifstream(path).good());

  SNAudioAnalysisDebug = true;
  SNSpectrogramLog(s, 3, 0, 2);
  SNAudioAnalysisDebug = false;
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  char expected[256];
  const float two = s->ffts[1][0], one = s->ffts[0][0];
  EXPECT_NEAR(two, 4 * one, 1e-3);
  snprintf(expected, sizeof expected, "%f,%f,%f\n%f,%f,%f\n0.000000,0.000000,0.000000\n", two, two,
           two, one, one, one);
  EXPECT_EQ(text.str(), expected);
  SNSpectrogramRelease(s);
  SNAudioAnalysisSetDumpFolder("");
}

}  // namespace
