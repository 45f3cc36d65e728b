// A ring of the last `nTimes` power spectra of `nBins` bins each, with an autocorrelation over
// time of a band of bins. The periodicity analyzer feeds it one frame at a time and asks for the
// band's autocorrelation when it tests for a periodically modulated sound. Single-threaded.
//
// Rows: row 0 is the newest spectrum (slot currentIndex), row r the one r frames older; a row of
// an empty slot reads as zeros.
//
//   SNSpectrogram* s = SNSpectrogramCreate(1040, 1024);
//   SNSpectrogramAddSamples(s, frame, 1024);
//   std::vector<float> corr;
//   SNSpectrogramAutocorrelate(s, 397, 23, 185, 66, &corr);
//   SNSpectrogramRelease(s);
#pragma once

#include <complex>
#include <memory>
#include <vector>

namespace tollan {
class ComplexFFT;
}

struct SNSpectrogram {
  std::vector<std::unique_ptr<float[]>> ffts;  // nTimes slots, empty or nBins power values
  int nNonZeroFFTs;  // spectra added since creation or the last reset, at most nTimes
  int nTimes;
  int nBins;         // a power of two
  int log2nBins;     // 1024 gives 10
  int currentIndex;  // slot of the newest spectrum; -1 before the first
  std::unique_ptr<tollan::ComplexFFT> fftSetup;

  // The Hann window of the last frame size added, made again when a frame of another size comes.
  std::vector<float> window;
  std::vector<std::complex<float>> transformIn, transformOut;

  SNSpectrogram();
  ~SNSpectrogram();
};

// Needs nBins to be a power of two.
SNSpectrogram* SNSpectrogramCreate(int nTimes, int nBins);
void SNSpectrogramRelease(SNSpectrogram* s);
// Forgets how many spectra were added; the slots and currentIndex stay as they are.
void SNSpectrogramReset(SNSpectrogram* s);
int SNSpectrogramGetAmountOfNonZeroFFTs(const SNSpectrogram* s);

// Adds the power spectrum of one frame of `windowSize` samples (at most nBins): Hann-windowed,
// zero-padded to nBins, transformed, re² + im² for every bin (the upper half mirrors the lower).
void SNSpectrogramAddSamples(SNSpectrogram* s, const float* samples, int windowSize);

// The autocorrelation over time of bins minBin..maxBin, lags 0..nTimeSamples-1, computed over the
// newest nTimeSamples + minOverlap rows with the block's mean removed; each lag is normalised by
// the energy of the rows it covers. `out` receives nTimeSamples values. A block whose values are
// all equal gives not-a-number at every lag. Needs nTimeSamples + minOverlap < nTimes,
// minBin > 0 and maxBin < nBins.
void SNSpectrogramAutocorrelate(const SNSpectrogram* s,
                                int nTimeSamples,
                                int minBin,
                                int maxBin,
                                int minOverlap,
                                std::vector<float>* out);

// With SNAudioAnalysisDebug set, writes rows 0..nTimeSamples-1 of the band as CSV lines to
// "log.csv" in the dump folder; otherwise does nothing.
void SNSpectrogramLog(const SNSpectrogram* s, int nTimeSamples, int minBin, int maxBin);
