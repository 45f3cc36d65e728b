// What one cycle of the periodicity analysis costs against the transforms it performs: three
// microphone batches of 3087 samples (0.21 s of sound, about 22 frames of 1024 samples) into an
// analyzer whose spectrogram is full, one of them running the evaluation (the autocorrelation of
// 463 rows of 163 bins over 397 lags, then a 2048-point transform). The baseline is the same 22
// transforms of 1024 points and one of 2048 points, run alone. Both run in the same process; the
// figure to read is the ratio printed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/audio/ComplexFFT.h"
#include "shared/audio/SNAudioAnalyzer.h"
#include "shared/audio/SNSpectrogram.h"

namespace {

constexpr int kBatch = 3087;
constexpr int kBatchesPerEvaluation = 3;
constexpr int kFramesPerCycle = 22;  // 3 × 3087 samples in hops of 424

std::vector<float> siren(size_t samples) {
  std::vector<float> out(samples);
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    double position = std::fmod(i / 44100.0, 0.5) / 0.5;
    phase += 2.0 * M_PI * (1000.0 + 2000.0 * position) / 44100.0;
    out[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  return out;
}

void BM_AnalysisCycle(benchmark::State& state) {
  SNAudioAnalyzer analyzer;
  const std::vector<float> sound = siren(11 * 44100);
  // Fill the spectrogram: 11 s of frames are more than its 1040 slots.
  size_t offset = 0;
  for (; offset + kBatch <= sound.size(); offset += kBatch)
    analyzer.addAudioSamples(&sound[offset], kBatch);
  if (SNSpectrogramGetAmountOfNonZeroFFTs(analyzer.spectrogram()) != 1040)
    state.SkipWithError("the spectrogram is not full");
  offset = 0;
  for (auto _ : state) {
    for (int b = 0; b < kBatchesPerEvaluation; ++b) {
      analyzer.addAudioSamples(&sound[offset], kBatch);
      offset = offset + 2 * kBatch <= sound.size() ? offset + kBatch : 0;
    }
    benchmark::DoNotOptimize(analyzer.isDetectingAlarmSystem());
  }
}
BENCHMARK(BM_AnalysisCycle)->Unit(benchmark::kMicrosecond);

void BM_TransformsOfACycle(benchmark::State& state) {
  tollan::ComplexFFT frame(1024), modulation(2048);
  std::vector<std::complex<float>> in(2048), out(2048);
  const std::vector<float> sound = siren(2048);
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = sound[i];
  for (auto _ : state) {
    for (int f = 0; f < kFramesPerCycle; ++f)
      frame.forward(in.data(), out.data());
    modulation.forward(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TransformsOfACycle)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        perIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  double ratio() const {
    auto cycle = perIteration_.find("BM_AnalysisCycle");
    auto transforms = perIteration_.find("BM_TransformsOfACycle");
    if (cycle == perIteration_.end() || transforms == perIteration_.end() ||
        transforms->second <= 0)
      return 0;
    return cycle->second / transforms->second;
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double r = reporter.ratio())
    printf("analysis cycle / its transforms alone: %.1f\n", r);
  benchmark::Shutdown();
  return 0;
}
