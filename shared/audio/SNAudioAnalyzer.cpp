/*
 * Gates each batch on its level, joins it with the samples left over from the one before, cuts the
 * sum into overlapping frames and stores one spectrum and one level per frame. The periodic
 * evaluation correlates the stored spectra over time, transforms that correlation to find the
 * modulation rate, and then demands correlation peaks at multiples of the period. The free
 * functions hold the peak and trough rules; their only lasting state is the per-thread transform.
 * An evaluation that stops at any stage leaves the answer at not periodic.
 */
#include "shared/audio/SNAudioAnalyzer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/audio/ComplexFFT.h"
#include "shared/audio/SNAudioAnalysisDebug.h"
#include "shared/audio/SNRingBuffer.h"
#include "shared/audio/SNSpectrogram.h"
#include "shared/audio/SNVectorOps.h"

namespace {

constexpr double kSoundHoldSeconds = 3.0;
constexpr int kEvaluationInterval = 3;
constexpr int kModulationBins = 2048;
// The correlation covers 3.8181815 s of frames.
constexpr float kCorrelationSeconds = 3.8181815f;

// Counts processing calls over every analyzer of the process; every third one evaluates.
std::atomic<int> evaluationCounter{0};

int advanceEvaluationCounter() {
  int current = evaluationCounter.load();
  // A failed exchange reloads `current`, so the next value is worked out afresh. After a success
  // `current` still holds the old value, which is why the return steps it once more: 0 gives 1, 1
  // gives 2, and 2 gives 0, the value that triggers an evaluation.
  while (!evaluationCounter.compare_exchange_weak(current, (current + 1) % kEvaluationInterval)) {
  }
  return (current + 1) % kEvaluationInterval;
}

// The transform and window of SNAnalyzerComputeFFT, kept for the sizes last asked. One per thread,
// since nothing else about them is shared.
struct ModulationTransform {
  std::unique_ptr<tollan::ComplexFFT> fft;
  std::vector<float> window;
  std::vector<std::complex<float>> in, out;
};

ModulationTransform& modulationTransform() {
  thread_local ModulationTransform transform;
  return transform;
}

}  // namespace

SNAudioAnalyzer::SNAudioAnalyzer(tollan::Clock& clock) : clock_(clock) {
  _setupWindowSize(1024, 600, 1024, 10);
}

SNAudioAnalyzer::~SNAudioAnalyzer() {
  SNSpectrogramRelease(spectrogram_);
  SNRingBufferRelease(rms_);
}

// Needs overlap < windowSize: the difference is the hop, which divides in _nFFTsPerSecond and
// moves the frame loop forward. The threshold goes back to -35 here, so a level set by
// setThresholdSoundLevel must be set again afterwards.
void SNAudioAnalyzer::_setupWindowSize(int windowSize, int overlap, int nBins, int time) {
  thresholdSoundLevel_ = -35.0f;
  spectrogramBuffer_.assign(windowSize, 0.0f);
  spectrogramBufferCount_ = 0;
  windowSize_ = windowSize;
  overlap_ = overlap;
  nBins_ = nBins;
  // Reads windowSize_ and overlap_, so it has to follow their assignment. With the constructor's
  // values the hop is 424, the rate 104.009 frames a second, and 10 s give 1040 rows.
  nTimes_ = static_cast<int>(static_cast<float>(time) * _nFFTsPerSecond());
  SNRingBufferRelease(rms_);
  SNSpectrogramRelease(spectrogram_);
  rms_ = SNRingBufferCreate(nTimes_);
  spectrogram_ = SNSpectrogramCreate(nTimes_, nBins_);
}

float SNAudioAnalyzer::_nFFTsPerSecond() const {
  // The frame rate of a 44100 Hz stream, whatever the source's real rate.
  return 44100.0f / static_cast<float>(windowSize_ - overlap_);
}

void SNAudioAnalyzer::reset() {
  currentRMS_ = -100.0f;
  // The levels can stay: an evaluation waits for more new frames than the number of levels it
  // reads.
  SNSpectrogramReset(spectrogram_);
}

void SNAudioAnalyzer::setThresholdSoundLevel(float level) {
  thresholdSoundLevel_ = level;
}

bool SNAudioAnalyzer::isDetectingSound() const {
  return lastSoundActivityDate_ &&
         tollan::toSeconds(clock_.now() - *lastSoundActivityDate_) < kSoundHoldSeconds;
}

void SNAudioAnalyzer::addAudioSamples(const float* samples, int length) {
  length = std::max(length, 0);
  // Only the first window of the batch sets the level, so a batch that starts quiet counts as
  // quiet however loud it ends.
  currentRMS_ = SNAnalyzerComputeLogRMS(samples, std::min(length, windowSize_));
  // A level that is not a number (samples that are not numbers) is no sound either.
  if (!(currentRMS_ >= thresholdSoundLevel_)) {
    // Quiet batches within the hold are still analysed, so the gaps of a pulsing sound enter the
    // correlation. They do not renew the date: the hold runs from the last loud batch.
    if (lastSoundActivityDate_ &&
        tollan::toSeconds(clock_.now() - *lastSoundActivityDate_) <= kSoundHoldSeconds) {
      _processAudioSamples(samples, length);
    } else {
      SNSpectrogramReset(spectrogram_);
      isPeriodic_ = false;
    }
    return;
  }
  lastSoundActivityDate_ = clock_.now();
  _processAudioSamples(samples, length);
}

void SNAudioAnalyzer::_processAudioSamples(const float* samples, int length) {
  const int pending = spectrogramBufferCount_;
  const int total = pending + length;
  workingBuffer_.resize(total);
  std::copy_n(spectrogramBuffer_.data(), pending, workingBuffer_.data());
  if (length > 0)
    std::copy_n(samples, length, workingBuffer_.data() + pending);

  const int hop = windowSize_ - overlap_;
  int offset = 0;
  // With 1024 and 424, 1447 samples give one frame and 1448 give two, as the second needs samples
  // 424 to 1447.
  for (; offset + windowSize_ - 1 < total; offset += hop) {
    const float* frame = workingBuffer_.data() + offset;
    SNSpectrogramAddSamples(spectrogram_, frame, windowSize_);
    const float level = SNAnalyzerComputeLogRMS(frame, windowSize_);
    SNRingBufferSetSamples(rms_, &level, 1);
  }
  // The tail starts at the next frame's offset, so it includes the overlap with the last frame. It
  // is shorter than one window, otherwise the loop would have taken another frame, and so fits
  // spectrogramBuffer_. After 3087 samples, five frames move the offset to 2120 and 967 samples
  // wait.
  spectrogramBufferCount_ = offset < total ? total - offset : 0;
  std::copy_n(workingBuffer_.data() + offset, spectrogramBufferCount_, spectrogramBuffer_.data());

  if (advanceEvaluationCounter() == 0)
    _reevaluatePeriodicity();
}

void SNAudioAnalyzer::_reevaluatePeriodicity() {
  // Cleared first, so that each early return below means not periodic.
  isPeriodic_ = false;
  const int n =
      std::min(nTimes_, static_cast<int>(std::lround(_nFFTsPerSecond() * kCorrelationSeconds)));
  // The correlation is asked for n lags over m rows, so n + m rows must be present. By default n
  // is 104.009 × 3.8181815 rounded to 397, m is 66, and the first evaluation needs 463 frames.
  const int m = n / 6;
  if (SNSpectrogramGetAmountOfNonZeroFFTs(spectrogram_) < n + m) {
    SNAudioAnalysisTrace("[AA] Not enough FFTs yet");
    return;
  }
  // The band from 1 kHz to 8 kHz of a 44100 Hz stream.
  const int minBin = static_cast<int>(nBins_ * 0.022675736961451247);
  // With 1024 bins the band is 23 to 185.
  const int maxBin = static_cast<int>(nBins_ * 0.18140589569160998);
  std::vector<float> corr;
  SNSpectrogramAutocorrelate(spectrogram_, n, minBin, maxBin, m, &corr);

  float frequency = 0.0f;
  std::optional<bool> evaluated = _evaluateCorrelation(corr.data(), n, &frequency);
  if (!evaluated)
    return;
  bool periodic = *evaluated;

  // A siren is loud most of the time; a few loud clicks at a steady pace are not one.
  std::vector<float> recent(n);
  SNRingBufferCopySamples(rms_, recent.data(), n);
  const int active = static_cast<int>(std::count_if(recent.begin(), recent.end(), [&](float level) {
    // Ten below the threshold is an RMS lower by a factor of e, so a fading tone still counts as
    // active.
    return level > thresholdSoundLevel_ - 10.0f;
  }));
  // For 397 levels at least 199 must be active.
  if (active < 0.5 * n) {
    if (periodic)
      SNAudioAnalysisTrace("[AA] TOO LITTLE SOUND ACTIVITY");
    periodic = false;
  }

  if (SNAudioAnalysisDebug) {
    SNAnalyzerLogSamples(corr.data(), n, "correlation");
    SNSpectrogramLog(spectrogram_, n, minBin, maxBin);
  }
  if (periodic)
    SNAudioAnalysisTrace("[AA] ------- PERIODIC WITH FREQUENCY %2.3f", frequency);
  else
    SNAudioAnalysisTrace("[AA] not periodic");
  isPeriodic_ = periodic;
}

// Finds the modulation peak, turns its bin into a period in lags, then looks for a correlation
// peak near each multiple of that period that fits into n.
std::optional<bool> SNAudioAnalyzer::_evaluateCorrelation(const float* corr,
                                                          int n,
                                                          float* frequency) const {
  std::vector<float> spectrum(kModulationBins);
  SNAnalyzerComputeFFT(corr, n, kModulationBins, spectrum.data());

  // Modulations from 0.55 Hz to 5.0 Hz.
  const float fn = static_cast<float>(n);
  // For 397 lags the bins are 10 up to 98. The transform takes at most 2048 lags, so `lo` is at
  // least 2 and the divisions by `fp` below never meet zero.
  const int lo = static_cast<int>(4300.8f / fn);
  const int hi = static_cast<int>(39098.18f / fn);
  const int p = SNAnalyzerFindFrequencyPeakIndex(spectrum.data(), kModulationBins, lo, hi);
  if (p < 0) {
    SNAudioAnalysisTrace("[AA] No FFT peak found");
    return std::nullopt;
  }
  const float fp = static_cast<float>(p);
  *frequency = fp / kCorrelationSeconds * fn * (1.0f / kModulationBins);
  SNAudioAnalysisTrace("[AA] FFT peak frequency: %f", *frequency);
  // The period in lags, computed in floating point and truncated.
  const int period = static_cast<int>(fn / (fp * fn / kModulationBins));
  SNAudioAnalysisTrace("[AA] Peak correlation index: every %i", period);

  const int count = static_cast<int>(std::floor(fn / static_cast<float>(period)));
  const int size = count + 1;
  if (size <= 2) {
    SNAudioAnalysisTrace("[AA] Too few FFT peaks in correlation window");
    return std::nullopt;
  }
  std::vector<bool> flags(size, false);
  // Lag 0 counts as a peak without a search, since nothing lies to its left where a trough could
  // be found.
  flags[0] = true;
  std::optional<float> reference;
  // A quarter period to each side keeps neighbouring windows apart. For period 52 the first window
  // runs from 39 to 65, the upper end excluded by the search.
  const double quarter = period * 0.25;
  for (int j = 1; j <= count; ++j) {
    const double centre = static_cast<double>(j) * period;
    const int from = static_cast<int>(std::ceil(static_cast<float>(centre - quarter)));
    const int to = static_cast<int>(std::floor(static_cast<float>(centre + quarter)));
    const int idx = SNAnalyzerFindCorrelationPeakIndex(corr, n, from, to);
    flags[j] = idx >= 0;
    if (idx < 0)
      continue;
    if (j == 1) {
      reference = corr[idx];
    } else if (reference && corr[idx] < 0.2 * *reference) {
      SNAudioAnalysisTrace("[AA] !!!correlation: invalid peak (too small; %f < 0.2 * %f", corr[idx],
                           *reference);
      flags[j] = false;
    }
  }
  const int set = static_cast<int>(std::count(flags.begin(), flags.end(), true));
  // Up to four flags must all be set; from five on one in five may be missing: 4 of 5, 7 of 8.
  return size < 5 ? set == size : set >= 0.8 * size;
}

float SNAnalyzerComputeLogRMS(const float* samples, int n) {
  if (n <= 0)
    return -INFINITY;
  double sum = SNVectorDotProduct(samples, samples, n);
  return static_cast<float>(10.0 * std::log(std::sqrt(sum / n)));
}

void SNAnalyzerComputeFFT(const float* input, int length, int nBins, float* output) {
  // Zero would pass this test, but the two length checks together rule it out.
  SNAudioAssert((nBins & (nBins - 1)) == 0);
  SNAudioAssert(length <= nBins);
  SNAudioAssert(length >= 1);
  ModulationTransform& t = modulationTransform();
  if (!t.fft || t.fft->size() != nBins) {
    t.fft = std::make_unique<tollan::ComplexFFT>(nBins);
    t.in.resize(nBins);
    t.out.resize(nBins);
  }
  if (static_cast<int>(t.window.size()) != length) {
    t.window.resize(length);
    SNVectorHannWindow(t.window.data(), length);
  }
  for (int i = 0; i < length; ++i)
    t.in[i] = {input[i] * t.window[i], 0.0f};
  // The buffer outlives the call, so the tail may hold values of a longer earlier input and must
  // be cleared each time. The padding also refines the bins: 397 lags in 2048 bins give steps of
  // about 0.05 Hz.
  std::fill(t.in.begin() + length, t.in.end(), 0.0f);
  t.fft->forward(t.in.data(), t.out.data());
  SNVectorMagnitudes(t.out.data(), output, nBins);
}

int SNAnalyzerFindMaxInRange(const float* values, int length, int lo, int hi) {
  float best = -1e10f;
  int found = -1;
  for (int i = std::max(lo, 0); i < std::min(length - 1, hi); ++i) {
    // A value that is not a number never compares greater and is passed over.
    if (values[i] > best) {
      best = values[i];
      found = i;
    }
  }
  return found;
}

// peakIndex must lie inside the array; it is read unchecked.
int SNAnalyzerFindTrough(const float* values, int length, int peakIndex, int direction) {
  const double peak = values[peakIndex];
  SNAudioAnalysisTrace("[AA] peak %f (index %i)", peak, peakIndex);
  double lowest = peak;
  int found = -1;
  const int step = direction == 0 ? -1 : 1;
  for (int i = peakIndex + step;; i += step) {
    if (i < 0 || i >= length) {
      SNAudioAnalysisTrace("[AA] going out of range...breaking");
      break;
    }
    // With a peak of 1.0 and a lowest value of 0.2 the walk ends above 0.76. At the start the
    // lowest value is the peak itself, so any higher neighbour ends it at once. Smaller ripples do
    // not stop the walk.
    if (values[i] > lowest + 0.7 * (peak - lowest)) {
      SNAudioAnalysisTrace("[AA] going uphill -- breaking");
      break;
    }
    if (values[i] < lowest) {
      lowest = values[i];
      found = i;
    }
  }
  if (lowest > 0.7 * peak) {
    SNAudioAnalysisTrace("[AA] Peak-to-trough ratio not high enough (absolute)");
    return -1;
  }
  // An all-zero spectrum passes the ratio test, but nothing was lower than the peak, so this still
  // returns -1.
  return found;
}

int SNAnalyzerFindFrequencyPeakIndex(const float* values, int length, int lo, int hi) {
  const int dc = SNAnalyzerFindMaxInRange(values, length, 0, lo);
  if (dc >= 0)
    SNAudioAnalysisTrace("[AA] DC value %f", values[dc]);
  const int peak = SNAnalyzerFindMaxInRange(values, length, lo, hi);
  if (peak < 0)
    return -1;
  // The left trough tells a real peak from the slope falling away from bin 0. On such a slope the
  // maximum sits at `lo`, its left neighbour is higher, and no trough is found.
  const int trough = SNAnalyzerFindTrough(values, length, peak, 0);
  if (trough < 0) {
    SNAudioAnalysisTrace("[AA] no trough found");
    return -1;
  }
  SNAudioAnalysisTrace("[AA] Peak found (trough at %i)", trough);
  return peak;
}

int SNAnalyzerFindCorrelationPeakIndex(const float* values, int length, int lo, int hi) {
  const int peak = SNAnalyzerFindMaxInRange(values, length, lo, hi);
  if (peak < 0)
    return -1;
  const float v = values[peak];
  if (v < 0.45f) {
    SNAudioAnalysisTrace("[AA] correlation: peak too small");
    return -1;
  }
  const int left = SNAnalyzerFindTrough(values, length, peak, 0);
  const int right = SNAnalyzerFindTrough(values, length, peak, 1);
  if (left < 0 || right < 0) {
    SNAudioAnalysisTrace("[AA] correlation: no l/r trough found");
    return -1;
  }
  // A peak of 0.6 needs both troughs at 0.24 or lower. From 0.8 up the 0.7 rule of
  // SNAnalyzerFindTrough is enough.
  if (v < 0.8f && (values[left] > 0.4f * v || values[right] > 0.4f * v)) {
    SNAudioAnalysisTrace("[AA] correlation: Peak-to-trough ratio not high enough (absolute)");
    return -1;
  }
  SNAudioAnalysisTrace("[AA] correlation: Peak at %i (trough at %i)", peak, left);
  return peak;
}

void SNAnalyzerLogSamples(const float* values, int n, const char* name) {
  if (!SNAudioAnalysisDebug)
    return;
  std::string text;
  // The longest finite float in %f takes 47 characters with its sign, so value, comma and
  // terminator fit.
  char value[64];
  for (int i = 0; i < n; ++i) {
    snprintf(value, sizeof value, i + 1 < n ? "%f," : "%f", values[i]);
    text += value;
  }
  SNAudioAnalysisWriteDump(std::string(name) + ".csv", text);
}
