#include "shared/audio/SNSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/audio/ComplexFFT.h"
#include "shared/audio/SNAudioAnalysisDebug.h"
#include "shared/audio/SNVectorOps.h"

SNSpectrogram::SNSpectrogram() = default;
SNSpectrogram::~SNSpectrogram() = default;

namespace {

// Bins minBin..maxBin of row r, or nothing for an empty slot.
const float* rowBand(const SNSpectrogram* s, int r, int minBin) {
  if (s->currentIndex < 0)
    return nullptr;
  const auto& slot = s->ffts[(s->currentIndex - r + s->nTimes) % s->nTimes];
  return slot ? slot.get() + minBin : nullptr;
}

}  // namespace

SNSpectrogram* SNSpectrogramCreate(int nTimes, int nBins) {
  SNAudioAssert((nBins & (nBins - 1)) == 0);
  SNAudioAssert(nBins > 0 && nTimes > 0);
  auto* s = new SNSpectrogram;
  s->ffts.resize(nTimes);
  s->nNonZeroFFTs = 0;
  s->nTimes = nTimes;
  s->nBins = nBins;
  s->log2nBins = 0;
  while ((1 << s->log2nBins) < nBins)
    ++s->log2nBins;
  s->currentIndex = -1;
  s->fftSetup = std::make_unique<tollan::ComplexFFT>(1 << s->log2nBins);
  s->transformIn.resize(nBins);
  s->transformOut.resize(nBins);
  return s;
}

void SNSpectrogramRelease(SNSpectrogram* s) {
  delete s;
}

void SNSpectrogramReset(SNSpectrogram* s) {
  s->nNonZeroFFTs = 0;
}

int SNSpectrogramGetAmountOfNonZeroFFTs(const SNSpectrogram* s) {
  return s->nNonZeroFFTs;
}

void SNSpectrogramAddSamples(SNSpectrogram* s, const float* samples, int windowSize) {
  SNAudioAssert(windowSize <= s->nBins);
  SNAudioAssert(windowSize >= 1);
  if (static_cast<int>(s->window.size()) != windowSize) {
    s->window.resize(windowSize);
    SNVectorHannWindow(s->window.data(), windowSize);
  }
  for (int i = 0; i < windowSize; ++i)
    s->transformIn[i] = {samples[i] * s->window[i], 0.0f};
  std::fill(s->transformIn.begin() + windowSize, s->transformIn.end(), 0.0f);
  s->fftSetup->forward(s->transformIn.data(), s->transformOut.data());

  const int slot = (s->currentIndex + 1) % s->nTimes;
  // The slot's old spectrum is overwritten in place: the same as releasing and replacing it.
  if (!s->ffts[slot])
    s->ffts[slot] = std::make_unique<float[]>(s->nBins);
  SNVectorSquaredMagnitudes(s->transformOut.data(), s->ffts[slot].get(), s->nBins);
  s->currentIndex = slot;
  s->nNonZeroFFTs = std::min(s->nTimes, s->nNonZeroFFTs + 1);
}

void SNSpectrogramAutocorrelate(const SNSpectrogram* s,
                                int nTimeSamples,
                                int minBin,
                                int maxBin,
                                int minOverlap,
                                std::vector<float>* out) {
  SNAudioAssert(nTimeSamples + minOverlap < s->nTimes);
  SNAudioAssert(minBin > 0);
  SNAudioAssert(maxBin < s->nBins);
  SNAudioAssert(minBin <= maxBin && nTimeSamples >= 0 && minOverlap >= 0);
  const int n = nTimeSamples, m = minOverlap;
  const int rows = n + m, width = maxBin - minBin + 1;

  std::vector<float> block(static_cast<size_t>(rows) * width);
  for (int r = 0; r < rows; ++r) {
    float* row = &block[static_cast<size_t>(r) * width];
    if (const float* band = rowBand(s, r, minBin))
      std::copy_n(band, width, row);
    else
      std::fill_n(row, width, 0.0f);
  }
  const int total = rows * width;
  SNVectorScalarAdd(block.data(), -SNVectorMean(block.data(), total), block.data(), total);

  // The energy of the first L rows, for every L: S of lag k is energyUpTo[L].
  std::vector<double> energyUpTo(rows + 1, 0.0);
  std::vector<float> squares(width);
  for (int r = 0; r < rows; ++r) {
    SNVectorSquare(&block[static_cast<size_t>(r) * width], squares.data(), width);
    energyUpTo[r + 1] = energyUpTo[r] + SNVectorSum(squares.data(), width);
  }

  out->assign(n, 0.0f);
  for (int k = 0; k < n; ++k) {
    const int overlap = std::max(n - k, m);  // rows k..k+overlap-1 stay within the block
    const double c =
        SNVectorDotProduct(&block[static_cast<size_t>(k) * width], block.data(), overlap * width);
    const double energy = energyUpTo[overlap];
    (*out)[k] = static_cast<float>(c / std::sqrt(energy * energy));
  }
}

void SNSpectrogramLog(const SNSpectrogram* s, int nTimeSamples, int minBin, int maxBin) {
  if (!SNAudioAnalysisDebug)
    return;
  std::string text;
  char value[64];
  const int width = maxBin - minBin + 1;
  for (int r = 0; r < nTimeSamples; ++r) {
    const float* band = rowBand(s, r, minBin);
    for (int b = 0; b < width; ++b) {
      snprintf(value, sizeof value, b + 1 < width ? "%f," : "%f", band ? band[b] : 0.0f);
      text += value;
    }
    text += "\n";
  }
  SNAudioAnalysisWriteDump("log.csv", text);
}
