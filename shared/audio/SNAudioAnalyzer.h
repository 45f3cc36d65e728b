// Turns a stream of mono float samples (full scale ±1.0, nominally 44100 a second) into three
// answers: the current sound level, whether there was sound in the last 3.0 s, and whether an
// alarm-system sound is present, that is energy in the 1 kHz to 8 kHz band that rises and falls
// with a period of roughly 0.2 s to 2 s, as a siren's does.
//
// The stream is cut into frames of 1024 samples, 424 apart. Each frame's power spectrum goes into
// an SNSpectrogram and its level into an SNRingBuffer; every third processed batch (counted over
// the whole process) re-evaluates the periodicity from the band's autocorrelation over time.
// Batches are analysed only while there was sound in the last 3.0 s.
//
// Driven by SNAudioDetector on the main thread; not thread-safe, and every analyzer of a process
// must be used from that one thread.
#pragma once

#include <optional>
#include <vector>

#include "platform/runloop/Clock.h"

struct SNRingBuffer;
struct SNSpectrogram;

class SNAudioAnalyzer {
 public:
  // `clock` tells the age of the last sound.
  explicit SNAudioAnalyzer(tollan::Clock& clock = tollan::Clock::system());
  ~SNAudioAnalyzer();
  SNAudioAnalyzer(const SNAudioAnalyzer&) = delete;
  SNAudioAnalyzer& operator=(const SNAudioAnalyzer&) = delete;

  // Sets the level to -100 and forgets the spectra; the levels, the pending samples, the time of
  // the last sound and the periodicity answer stay.
  void reset();
  void setThresholdSoundLevel(float level);
  // The entry point for each batch of `length` samples.
  void addAudioSamples(const float* samples, int length);

  // 10 × ln(RMS) of the newest batch.
  float soundLevel() const { return currentRMS_; }
  bool isDetectingSound() const;
  bool isDetectingAlarmSystem() const { return isPeriodic_; }

  // The steps of addAudioSamples, reachable for tests and the benchmark.
  void _setupWindowSize(int windowSize, int overlap, int nBins, int time);
  void _processAudioSamples(const float* samples, int length);
  void _reevaluatePeriodicity();
  // Steps 6 to 12 of the evaluation on a correlation of n lags: nothing when the evaluation ends
  // early, otherwise whether the peaks are periodic, with the modulation frequency in Hz.
  std::optional<bool> _evaluateCorrelation(const float* corr, int n, float* frequency) const;
  float _nFFTsPerSecond() const;

  const SNSpectrogram* spectrogram() const { return spectrogram_; }
  const SNRingBuffer* levels() const { return rms_; }
  int pendingSampleCount() const { return spectrogramBufferCount_; }
  float thresholdSoundLevel() const { return thresholdSoundLevel_; }

 private:
  tollan::Clock& clock_;
  int nBins_ = 0;
  int nTimes_ = 0;
  int windowSize_ = 0;
  int overlap_ = 0;
  std::vector<float> spectrogramBuffer_;
  int spectrogramBufferCount_ = 0;
  SNSpectrogram* spectrogram_ = nullptr;
  SNRingBuffer* rms_ = nullptr;
  float currentRMS_ = 0.0f;
  std::optional<tollan::Clock::TimePoint> lastSoundActivityDate_;
  bool isPeriodic_ = false;
  float thresholdSoundLevel_ = -35.0f;
  std::vector<float> workingBuffer_;
};

// 10 × ln(√(Σ x² / n)). An empty batch holds no sound: minus infinity, as silence.
float SNAnalyzerComputeLogRMS(const float* samples, int n);
// The magnitude spectrum of nBins values (a power of two, at least length) of the Hann-windowed,
// zero-padded input.
void SNAnalyzerComputeFFT(const float* input, int length, int nBins, float* output);
// The index of the largest value in max(lo, 0) up to, not including, min(length - 1, hi); the
// first of equal maxima. -1 for an empty range or one without any value above -1e10.
int SNAnalyzerFindMaxInRange(const float* values, int length, int lo, int hi);
// The lowest point walking away from the peak at peakIndex (direction 0 towards lower indices, 1
// towards higher) until the values climb back 70 % of the way to the peak; -1 when there is none
// or it is not below 0.7 × the peak.
int SNAnalyzerFindTrough(const float* values, int length, int peakIndex, int direction);
// The largest value in lo..hi with a trough to its left, or -1.
int SNAnalyzerFindFrequencyPeakIndex(const float* values, int length, int lo, int hi);
// The largest value in lo..hi if it is a clear correlation peak (at least 0.45, troughs on both
// sides, deep ones below 0.8), or -1.
int SNAnalyzerFindCorrelationPeakIndex(const float* values, int length, int lo, int hi);
// With SNAudioAnalysisDebug set, writes the values as one CSV line to "<name>.csv" in the dump
// folder.
void SNAnalyzerLogSamples(const float* values, int n, const char* name);
