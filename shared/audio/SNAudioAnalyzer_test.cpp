/*
 * Checks the analyzer from single searches up to whole signals, with a virtual clock wherever the
 * three-second hold matters. Batches go in through addAudioSamples, or straight into one step
 * where the gate or the process-wide evaluation counter would get in the way. Results are read
 * from the answers, the frame count and the captured trace lines, which show why an evaluation
 * ended as it did. The evaluation counter carries over from test to test, so no test may rely on
 * which call evaluates first.
 */
#include "shared/audio/SNAudioAnalyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "platform/runloop/Clock.h"
#include "platform/syslog/SystemLog.h"
#include "shared/audio/SNAudioAnalysisDebug.h"
#include "shared/audio/SNSpectrogram.h"
#include "shared/audio/TestSignals.h"

namespace {

using namespace testsignals;
using tollan::seconds;
using tollan::VirtualClock;

constexpr int kMicrophoneBatch = 3087;
constexpr int kFramesForAnEvaluation = 463;  // 397 lags + 66 rows of overlap

// Turns on the trace lines for one scope, with the dumps in a temporary folder.
class DebugTrace {
 public:
  // The folder is set before the switch, so no dump can go to the default place. The capture is a
  // member and already runs when this body starts.
  DebugTrace() {
    SNAudioAnalysisSetDumpFolder(folder_.path());
    SNAudioAnalysisDebug = true;
  }
  ~DebugTrace() {
    // Off before the folder changes, for the same reason as in the constructor.
    SNAudioAnalysisDebug = false;
    SNAudioAnalysisSetDumpFolder("");
  }
  const tollan::SystemLogCapture& log() const { return capture_; }

 private:
  TempFolder folder_;
  tollan::SystemLogCapture capture_;
};

struct Outcome {
  // Stays -1 when no batch ever ended with an alarm.
  int framesAtFirstPeriodic = -1;
  bool finallyPeriodic = false;
};

// Feeds the signal in microphone-sized batches, each 0.07 s after the one before.
Outcome feed(SNAudioAnalyzer& analyzer,
             VirtualClock& clock,
             const std::vector<float>& signal,
             int batch = kMicrophoneBatch) {
  Outcome outcome;
  // A last part shorter than a batch is left out: 5.2 s are 229320 samples, of which 74 batches,
  // or 5.18 s, are fed.
  for (size_t o = 0; o + batch <= signal.size(); o += batch) {
    // The clock moves before the batch goes in, so a loud batch is dated at its end.
    clock.advance(seconds(batch / kRate));
    analyzer.addAudioSamples(&signal[o], batch);
    if (analyzer.isDetectingAlarmSystem() && outcome.framesAtFirstPeriodic < 0)
      outcome.framesAtFirstPeriodic = SNSpectrogramGetAmountOfNonZeroFFTs(analyzer.spectrogram());
  }
  outcome.finallyPeriodic = analyzer.isDetectingAlarmSystem();
  return outcome;
}

int frames(const SNAudioAnalyzer& analyzer) {
  return SNSpectrogramGetAmountOfNonZeroFFTs(analyzer.spectrogram());
}

TEST(SNAudioAnalyzerTest, LevelIsTenTimesTheLogOfTheRootMeanSquare) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float expected;
  } cases[] = {
      {"constant half", std::vector<float>(1024, 0.5f), 10.0f * std::log(0.5f)},
      {"silence", silence(0.1), -INFINITY},
      {"no samples at all", {}, -INFINITY},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(SNAnalyzerComputeLogRMS(c.samples.data(), static_cast<int>(c.samples.size())),
                    c.expected)
        << c.name;
  // The default threshold of -35 lies between sines of amplitude 0.04 and 0.05.
  auto level = [](double amplitude) {
    std::vector<float> s = sine(1000, amplitude, 0.1);
    return SNAnalyzerComputeLogRMS(s.data(), static_cast<int>(s.size()));
  };
  EXPECT_LT(level(0.04), -35.0f);
  EXPECT_GT(level(0.05), -35.0f);
}

// A second frame needs 424 + 1024 = 1448 samples, which 1447 misses by one. The pair {1447, 1}
// shows that the missing sample may come in a later call and leads to the same state as 1448 at
// once. The single sample is analysed whatever its level, since the clock has not moved since the
// loud batch.
TEST(SNAudioAnalyzerTest, CutsBatchesIntoFramesAndKeepsTheRestPending) {
  struct Case {
    std::vector<int> batches;
    int frames, pending;
  } cases[] = {
      {{1447}, 1, 1023}, {{1448}, 2, 600},    {{1023}, 0, 1023},
      {{1024}, 1, 600},  {{1447, 1}, 2, 600}, {{3087}, 5, 967},
  };
  for (const Case& c : cases) {
    VirtualClock clock;
    SNAudioAnalyzer analyzer(clock);
    for (int n : c.batches) {
      std::vector<float> loud = sine(1000, 0.5, n / kRate);
      analyzer.addAudioSamples(loud.data(), n);
    }
    EXPECT_EQ(frames(analyzer), c.frames) << c.batches[0];
    EXPECT_EQ(analyzer.pendingSampleCount(), c.pending) << c.batches[0];
  }
}

TEST(SNAudioAnalyzerTest, QuietBatchesAreAnalysedForThreeSecondsAfterSound) {
  VirtualClock clock;
  SNAudioAnalyzer analyzer(clock);
  std::vector<float> loud = sine(1000, 0.5, 1448 / kRate), quiet = silence(1448 / kRate);
  EXPECT_FALSE(analyzer.isDetectingSound());
  analyzer.addAudioSamples(quiet.data(), 1448);
  EXPECT_EQ(frames(analyzer), 0) << "quiet before any sound is dropped";
  EXPECT_EQ(analyzer.pendingSampleCount(), 0);

  analyzer.addAudioSamples(loud.data(), 1448);
  EXPECT_TRUE(analyzer.isDetectingSound());
  EXPECT_EQ(frames(analyzer), 2);

  clock.advance(seconds(2.9));
  analyzer.addAudioSamples(quiet.data(), 1448);
  EXPECT_TRUE(analyzer.isDetectingSound());
  // The 600 pending samples and 1448 new ones make 2048, enough for three more frames on top of
  // the two.
  EXPECT_EQ(frames(analyzer), 5);
  // The level comes from the new batch alone, not from the pending loud samples that go into its
  // first frame.
  EXPECT_EQ(analyzer.soundLevel(), -INFINITY);

  // Now 3.1 s after the loud batch. The quiet batch at 2.9 s was analysed but did not extend the
  // hold.
  clock.advance(seconds(0.2));
  analyzer.addAudioSamples(quiet.data(), 1448);
  EXPECT_FALSE(analyzer.isDetectingSound());
  EXPECT_EQ(frames(analyzer), 0) << "the gate closed and forgot the spectra";
  EXPECT_FALSE(analyzer.isDetectingAlarmSystem());
}

TEST(SNAudioAnalyzerTest, OnlyTheFirstFrameOfABatchDecidesWhetherItIsSound) {
  VirtualClock clock;
  SNAudioAnalyzer analyzer(clock);
  // Exactly one window of silence, then 2063 loud samples that the level never sees. With no
  // earlier sound the whole batch is dropped.
  std::vector<float> batch = concat(silence(1024 / kRate), sine(1000, 0.9, 2063 / kRate));
  analyzer.addAudioSamples(batch.data(), static_cast<int>(batch.size()));
  EXPECT_EQ(analyzer.soundLevel(), -INFINITY);
  EXPECT_FALSE(analyzer.isDetectingSound());
  EXPECT_EQ(frames(analyzer), 0);
}

// An empty batch (the end of a file, a failed read) has no level to speak of: it must not count
// as sound, which a level of not-a-number compared against the threshold would.
TEST(SNAudioAnalyzerTest, EmptyAndNotANumberBatchesAreNotSound) {
  VirtualClock clock;
  SNAudioAnalyzer analyzer(clock);
  // A null pointer is fine with length 0, because the level function returns before it reads.
  analyzer.addAudioSamples(nullptr, 0);
  EXPECT_FALSE(analyzer.isDetectingSound());
  // The sum of squares becomes not-a-number and so does the level, which fails the `>=` comparison
  // with the threshold.
  std::vector<float> broken(1024, NAN);
  analyzer.addAudioSamples(broken.data(), 1024);
  EXPECT_FALSE(analyzer.isDetectingSound());
  EXPECT_EQ(frames(analyzer), 0);
}

TEST(SNAudioAnalyzerTest, SineAboveTheThresholdIsSoundUntilThreeSecondsAfterItEnds) {
  struct Case {
    double amplitude;
    bool sound;
  } cases[] = {{0.04, false}, {0.05, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    VirtualClock clock;
    SNAudioAnalyzer analyzer(clock);
    std::vector<float> tone = sine(1000, c.amplitude, kMicrophoneBatch / kRate);
    std::vector<float> quiet = silence(kMicrophoneBatch / kRate);
    for (int i = 0; i < 20; ++i) {
      analyzer.addAudioSamples(tone.data(), kMicrophoneBatch);
      EXPECT_EQ(analyzer.isDetectingSound(), c.sound);
      clock.advance(seconds(0.07));
    }
    // The last tone batch came 0.07 s ago; quiet batches follow every 0.07 s.
    for (double since = 0.07; since < 3.5; since += 0.07) {
      analyzer.addAudioSamples(quiet.data(), kMicrophoneBatch);
      // The steps of 0.07 s pass from 2.94 to 3.01, so none falls on the limit itself.
      EXPECT_EQ(analyzer.isDetectingSound(), c.sound && since < 3.0 - 1e-9) << since;
      clock.advance(seconds(0.07));
    }
  }
}

// Two analyzers take turns, so a counter kept per analyzer would give other distances. Only
// distances are compared, since earlier tests leave the counter at an unknown value; nine calls
// hold three evaluations wherever it starts.
TEST(SNAudioAnalyzerTest, EveryThirdProcessingCallOfTheProcessEvaluates) {
  VirtualClock clock;
  SNAudioAnalyzer first(clock), second(clock);
  // At 0.01 s a call, neither analyzer comes near 463 frames, so each evaluation ends with the
  // line counted below and marks itself.
  std::vector<float> loud = sine(1000, 0.5, 0.01);
  DebugTrace trace;
  std::vector<int> evaluatedAt;
  for (int call = 0; call < 9; ++call) {
    size_t before = trace.log().count("[AA] Not enough FFTs yet");
    (call % 2 ? second : first).addAudioSamples(loud.data(), static_cast<int>(loud.size()));
    if (trace.log().count("[AA] Not enough FFTs yet") > before)
      evaluatedAt.push_back(call);
  }
  ASSERT_EQ(evaluatedAt.size(), 3u);
  EXPECT_EQ(evaluatedAt[1] - evaluatedAt[0], 3);
  EXPECT_EQ(evaluatedAt[2] - evaluatedAt[1], 3);
  EXPECT_FALSE(first.isDetectingAlarmSystem());
}

// The signal is a function, so its samples are made only when its case runs.
struct SignalCase {
  const char* name;
  std::vector<float> (*signal)();
  bool periodic;
  const char* trace;  // a line the evaluation must have written, or null
};

// 5.2 s of each signal: the first evaluation with enough frames comes after about 4.5 s.
constexpr double kSignalSeconds = 5.2;

// Half a second is 2 Hz, and the nearest bin, 39, reads 39 / 3.8181815 × 397 / 2048 = 1.980; one
// second falls on bin 20 and reads 1.015. The two beep cases lie on either side of the rule that
// half of the frames must be active. Silence and the siren below the threshold never open the
// gate, so they have no evaluation line to expect.
const SignalCase kSignalCases[] = {
    {"SawtoothSirenHalfSecond", [] { return sawtoothSiren(1000, 3000, 0.5, 0.5, kSignalSeconds); },
     true, "[AA] ------- PERIODIC WITH FREQUENCY 1.980"},
    {"SawtoothSirenOneSecond", [] { return sawtoothSiren(1000, 3000, 1.0, 0.5, kSignalSeconds); },
     true, "[AA] ------- PERIODIC WITH FREQUENCY 1.015"},
    {"TwoToneSiren", [] { return twoToneSiren(1000, 1500, 1.0, 0.5, kSignalSeconds); }, true,
     nullptr},
    {"SteadyTone", [] { return sine(2000, 0.5, kSignalSeconds); }, false, "[AA] not periodic"},
    {"WhiteNoise", [] { return whiteNoise(0.3, kSignalSeconds); }, false, "[AA] not periodic"},
    {"Silence", [] { return silence(kSignalSeconds); }, false, nullptr},
    {"SirenBelowTheThreshold", [] { return sawtoothSiren(1000, 3000, 0.5, 0.04, kSignalSeconds); },
     false, nullptr},
    {"SirenJustAboveIt", [] { return sawtoothSiren(1000, 3000, 0.5, 0.05, kSignalSeconds); }, true,
     nullptr},
    {"BeepsOnSixtyPercent", [] { return beeps(2000, 0.5, 0.6, 0.5, kSignalSeconds); }, true,
     nullptr},
    {"BeepsOnFortyPercent", [] { return beeps(2000, 0.5, 0.4, 0.5, kSignalSeconds); }, false,
     "[AA] TOO LITTLE SOUND ACTIVITY"},
};

class SNAudioAnalyzerSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SNAudioAnalyzerSignalTest, FindsSirensAndNothingElse) {
  const SignalCase& c = GetParam();
  VirtualClock clock;
  SNAudioAnalyzer analyzer(clock);
  // Tracing is on only for cases that expect a line; the others run with the switch off, as in
  // normal use.
  std::optional<DebugTrace> trace;
  if (c.trace)
    trace.emplace();
  Outcome outcome = feed(analyzer, clock, c.signal());
  EXPECT_EQ(outcome.finallyPeriodic, c.periodic);
  if (c.periodic) {
    // The 463rd frame needs 1024 + 462 × 424 = 196912 samples, which the 64th batch completes. The
    // ten batches left hold at least three evaluations.
    EXPECT_GE(outcome.framesAtFirstPeriodic, kFramesForAnEvaluation);
  } else {
    // Checked after each batch, so even a brief false alarm in the middle of the signal fails the
    // case.
    EXPECT_EQ(outcome.framesAtFirstPeriodic, -1);
  }
  if (c.trace) {
    EXPECT_TRUE(trace->log().contains(c.trace));
  }
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         SNAudioAnalyzerSignalTest,
                         ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           // gtest builds the test name from this, so case names must be letters
                           // and digits without spaces.
                           return std::string(info.param.name);
                         });

TEST(SNAudioAnalyzerTest, NoAnswerBeforeEnoughFramesAfterTheGateReopens) {
  VirtualClock clock;
  SNAudioAnalyzer analyzer(clock);
  // Without a first alarm the rest would prove nothing, hence the assertion.
  ASSERT_TRUE(feed(analyzer, clock, sawtoothSiren(1000, 3000, 0.5, 0.5, 5.2)).finallyPeriodic);
  // Fed as 45 batches, 3.15 s; the 43rd comes 3.01 s after the last sound and closes the gate.
  feed(analyzer, clock, silence(3.2));
  EXPECT_FALSE(analyzer.isDetectingAlarmSystem());
  // Starts only now, so that the periodic lines of the first siren are not captured.
  DebugTrace trace;
  // At most 62 batches fit into 4.4 s. Even with 1023 pending samples that is 452 frames, short of
  // 463.
  Outcome again = feed(analyzer, clock, sawtoothSiren(1000, 3000, 0.5, 0.5, 4.4));
  EXPECT_EQ(again.framesAtFirstPeriodic, -1);
  EXPECT_TRUE(trace.log().contains("[AA] Not enough FFTs yet"));
  EXPECT_FALSE(trace.log().contains("PERIODIC WITH"));
}

// A correlation that is a cosine of `bin` cycles per 2048 lags has its modulation peak at `bin`;
// `amplitude` shapes its height lag by lag.
std::vector<float> cosineCorrelation(int bin, int n, double (*amplitude)(int) = nullptr) {
  std::vector<float> corr(n);
  for (int k = 0; k < n; ++k)
    corr[k] = static_cast<float>((amplitude ? amplitude(k) : 1.0) *
                                 std::cos(2.0 * M_PI * bin * k / 2048.0));
  return corr;
}

// The period is 2048 / bin, truncated. Bin 10 gives 204, which fits into 397 lags once, and one
// peak beside lag 0 is too few. Bin 20 gives 102 and three peaks, four flags with lag 0. Bin 39
// gives 52 and seven peaks, eight flags, of which 0.8 × 8 = 6.4 means seven.
TEST(SNAudioAnalyzerTest, PeriodOfTheModulationPeakDecidesHowManyPeaksMustBeThere) {
  struct Case {
    int bin;
    const char* period;
    std::optional<bool> periodic;
  } cases[] = {
      {10, "[AA] Peak correlation index: every 204", std::nullopt},  // too few peaks
      {20, "[AA] Peak correlation index: every 102", true},          // all 4 needed
      {39, "[AA] Peak correlation index: every 52", true},           // 7 of 8 needed
  };
  // The system clock does no harm here, as _evaluateCorrelation never reads the time.
  SNAudioAnalyzer analyzer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bin);
    DebugTrace trace;
    std::vector<float> corr = cosineCorrelation(c.bin, 397);
    float frequency = 0;
    EXPECT_EQ(analyzer._evaluateCorrelation(corr.data(), 397, &frequency), c.periodic);
    EXPECT_TRUE(trace.log().contains(c.period));
    if (!c.periodic) {
      EXPECT_TRUE(trace.log().contains("[AA] Too few FFT peaks in correlation window"));
    }
    if (c.bin == 39) {
      EXPECT_NEAR(frequency, 1.98, 0.005);
      EXPECT_TRUE(trace.log().contains("[AA] FFT peak frequency: 1.98"));
    }
  }
}

TEST(SNAudioAnalyzerTest, FivePeaksNeedFourAndSmallLaterPeaksDoNotCount) {
  SNAudioAnalyzer analyzer;
  float frequency = 0;
  // Bin 22 gives a period of 93 lags: peaks at 93, 186, 279 and 372, five flags with lag 0.
  std::vector<float> corr = cosineCorrelation(22, 397);
  auto flatten = [&](int centre) {
    // For a period of 93 the search reaches 23.25 lags to each side, so 23 clears the whole
    // window: 349 to 395 around 372. The maximum there is then 0, below the required 0.45.
    for (int k = centre - 23; k <= centre + 23 && k < 397; ++k)
      corr[k] = 0.0f;
  };
  flatten(372);
  EXPECT_EQ(analyzer._evaluateCorrelation(corr.data(), 397, &frequency), true);
  // Now three of five flags are left, below 0.8 × 5 = 4.
  flatten(279);
  EXPECT_EQ(analyzer._evaluateCorrelation(corr.data(), 397, &frequency), false);

  DebugTrace trace;
  // The first peak, near lag 52, is about 2.99 high and the later ones about 0.5. They pass the
  // 0.45 limit but not 0.2 × 2.99 = 0.598, so all six are dropped and two of eight flags remain.
  std::vector<float> fading = cosineCorrelation(39, 397, [](int k) { return k < 80 ? 3.0 : 0.5; });
  EXPECT_EQ(analyzer._evaluateCorrelation(fading.data(), 397, &frequency), false);
  EXPECT_EQ(trace.log().count("[AA] !!!correlation: invalid peak (too small; 0.49"), 6u);
  EXPECT_TRUE(trace.log().contains(" < 0.2 * 2.99"));
}

TEST(SNAudioAnalyzerTest, CorrelationPeaksMustBeHighAndStandOut) {
  // A peak at index 3 between troughs at 1 and 5, with high walls at both ends.
  auto shape = [](float peak, float trough) {
    // The walls stop the trough walk on both sides. They are at least as high as any peak used
    // here, so a search outside 2..5 would return one of them.
    return std::vector<float>{0.95f, trough, (peak + trough) / 2, peak, (peak + trough) / 2, trough,
                              0.95f, 0.95f};
  };
  struct Case {
    float peak, trough;
    bool found;
  } cases[] = {
      {0.44f, 0.0f, false}, {0.85f, 0.5f, true},  {0.6f, 0.24f, true},
      {0.6f, 0.25f, false}, {0.95f, 0.9f, false},  // no trough below 0.7 × the peak
  };
  // In order: 0.44 is below 0.45; 0.85 is high enough to skip the 0.4 rule, and 0.5 is under 0.7 ×
  // 0.85; 0.24 is just 0.4 × 0.6; 0.25 is above that; 0.9 is above 0.7 × 0.95.
  for (const Case& c : cases) {
    std::vector<float> values = shape(c.peak, c.trough);
    EXPECT_EQ(SNAnalyzerFindCorrelationPeakIndex(values.data(), 8, 2, 5), c.found ? 3 : -1)
        << c.peak << " " << c.trough;
  }
}

TEST(SNAudioAnalyzerTest, MaximumSearchSkipsTheLastIndexAndPrefersTheFirst) {
  // The largest value sits at the end, so a search that included the last index would return 4.
  // The two fives show which of equal values wins.
  const float values[] = {1, 5, 5, 2, 9};
  const float nothing[] = {NAN, NAN, NAN};
  struct Case {
    const float* values;
    int length, lo, hi, expected;
  } cases[] = {
      {values, 5, 0, 5, 1},    // index 4 is never searched
      {values, 5, -3, 2, 1},   // lo below 0 starts at 0
      {values, 5, 2, 4, 2},    //
      {values, 5, 3, 3, -1},   // empty range
      {nothing, 3, 0, 3, -1},  // nothing above -1e10
  };
  for (const Case& c : cases)
    EXPECT_EQ(SNAnalyzerFindMaxInRange(c.values, c.length, c.lo, c.hi), c.expected)
        << c.lo << ".." << c.hi;
}

TEST(SNAudioAnalyzerTest, SilenceInsideTheGateIsNotPeriodic) {
  VirtualClock clock;
  SNAudioAnalyzer analyzer(clock);
  // Enough frames for an evaluation, of which the newest are silent: a flat band.
  std::vector<float> loud = sine(2000, 0.5, 0.01);
  analyzer.addAudioSamples(loud.data(), static_cast<int>(loud.size()));
  // Called directly, so neither the gate nor the clock matters. The 220500 silent samples after
  // 441 loud ones make 519 frames, and only the first two contain sound, well before the newest
  // 463.
  analyzer._processAudioSamples(silence(5).data(), static_cast<int>(5 * kRate));
  DebugTrace trace;
  // Also called directly, so the test does not depend on where the process-wide counter stands.
  analyzer._reevaluatePeriodicity();
  EXPECT_FALSE(analyzer.isDetectingAlarmSystem());
  EXPECT_TRUE(trace.log().contains("[AA] No FFT peak found"));
}

}  // namespace
