/*
 * Checks the detector on a virtual clock, mostly with a fake source whose batches the test hands
 * over itself. A batch is emitted, which posts it to the loop, and is processed when the loop next
 * runs; the tests use that gap to stop, restart or destroy the detector while a batch waits. The
 * recording delegates keep levels apart from start and stop events, so a test can count batches
 * and check the order of events separately. The last test runs the default sources against a real
 * sound file.
 */
#include "shared/audio/SNAudioDetector.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <vector>

#include "platform/runloop/RunLoop.h"
#include "shared/audio/TestSignals.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using namespace testsignals;
using tollan::seconds;

// The frames of 0.07 s at 44100 Hz: 44100 × 0.07 = 3087, the batch SNAudioRecorder asks for.
constexpr unsigned kBatch = 3087;

// A source the test drives: start and stop are counted, emit() hands a batch over as a capture
// thread would.
class FakeSource : public SNAudioSource {
 public:
  // The counters belong to the factory, so they can still be read after the detector has destroyed
  // the source.
  explicit FakeSource(int* starts, int* stops) : starts_(starts), stops_(stops) {}
  int start() override {
    ++*starts_;
    return SNAudioSourceErrorNone;
  }
  void stop() override { ++*stops_; }
  void emit(const std::vector<float>& samples) {
    delegate_->audioSourceDidReceiveSamples(this, samples.data(),
                                            static_cast<unsigned>(samples.size()));
  }

 private:
  int* starts_;
  int* stops_;
};

// Hands out fake sources and keeps a bare pointer to the newest one. The detector owns that source
// and destroys it in stop(), so current may be used only between a start and the next stop.
class FakeSources : public SNAudioSourceFactory {
 public:
  std::unique_ptr<SNAudioSource> makeMicrophoneSource() override {
    ++microphones;
    auto source = std::make_unique<FakeSource>(&starts, &stops);
    current = source.get();
    return source;
  }
  std::unique_ptr<SNAudioSource> makeFileSource(const std::string& path) override {
    files.push_back(path);
    // A file source is the same fake, so it raises the microphones count as well; files tells the
    // two kinds apart.
    return makeMicrophoneSource();
  }
  int microphones = 0, starts = 0, stops = 0;
  std::vector<std::string> files;
  FakeSource* current = nullptr;
};

// Records every call, in order.
struct Recorder : SNAudioDetectorDelegate {
  std::vector<std::string> events;
  std::vector<float> levels;
  void audioDetectorDidUpdateSoundLevel(SNAudioDetector*, float level) override {
    levels.push_back(level);
  }
  void audioDetectorDidStartDetectingAlarmSystem(SNAudioDetector*) override {
    events.push_back("alarm start");
  }
  void audioDetectorDidStopDetectingAlarmSystem(SNAudioDetector*) override {
    events.push_back("alarm stop");
  }
  void audioDetectorDidStartDetectingSound(SNAudioDetector*) override {
    events.push_back("sound start");
  }
  void audioDetectorDidStopDetectingSound(SNAudioDetector*) override {
    events.push_back("sound stop");
  }
};

// Implements only the level.
struct LevelOnly : SNAudioDetectorDelegate {
  std::vector<float> levels;
  void audioDetectorDidUpdateSoundLevel(SNAudioDetector*, float level) override {
    levels.push_back(level);
  }
};

class SNAudioDetectorTest : public ::testing::Test {
 protected:
  // The detector is declared last in the fixture: it is built after the loop, factory and delegate
  // it refers to, and destroyed before them.
  SNAudioDetectorTest() : loop_(clock_), detector_(&delegate_, loop_, sources_) {}

  // One batch 0.07 s after the one before, handed over and processed on the loop.
  void batch(const std::vector<float>& samples) {
    sources_.current->emit(samples);
    // The advance runs the posted batch and also moves the clock that the analyzer times sound by.
    loop_.advance(seconds(kBatch / kRate));
  }

  const std::vector<float> loud_ = sine(1000, 0.5, kBatch / kRate);
  const std::vector<float> quiet_ = silence(kBatch / kRate);
  tollan::VirtualClock clock_;
  tollan::RunLoop loop_;
  FakeSources sources_;
  Recorder delegate_;
  SNAudioDetector detector_;
};

TEST_F(SNAudioDetectorTest, SoundStartsOnceAndStopsThreeSecondsAfterTheLastLoudBatch) {
  detector_.startWithMicrophone();
  for (int i = 0; i < 10; ++i)
    batch(loud_);
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"sound start"}));
  // The last loud batch was processed 0.07 s before the first quiet one.
  int quietBatches = 0;
  // The limit of 100 keeps the test from hanging if the stop event does not come.
  while (delegate_.events.size() < 2 && quietBatches < 100) {
    batch(quiet_);
    ++quietBatches;
  }
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"sound start", "sound stop"}));
  // Batches 0.07 s apart: the 43rd is the first at least 3.0 s after the last loud one.
  EXPECT_EQ(quietBatches, 43);
  // A level is reported for quiet batches too, so 10 loud and 43 quiet ones give 53.
  EXPECT_EQ(delegate_.levels.size(), 10u + quietBatches);
}

TEST_F(SNAudioDetectorTest, ADelegateOfLevelsAloneGetsEveryLevel) {
  LevelOnly levels;
  detector_.setDelegate(&levels);
  detector_.startWithMicrophone();
  batch(loud_);
  batch(quiet_);
  batch(loud_);
  ASSERT_EQ(levels.levels.size(), 3u);
  // The level is ten times the natural logarithm of the root mean square. A sine of amplitude 0.5
  // has 0.5 / √2 ≈ 0.354, whose logarithm is about -1.04, so the level is about -10.4. Silence has
  // a mean of 0 and gives minus infinity.
  EXPECT_NEAR(levels.levels[0], 10 * std::log(0.5 / std::sqrt(2.0)), 0.05);
  EXPECT_EQ(levels.levels[1], -INFINITY);
  EXPECT_NEAR(levels.levels[2], levels.levels[0], 1e-6);
}

// Covers both conditions for dropping a batch: first the detector is stopped when the batch comes
// through, then it is running again and only the generation tells the old batch from a new one.
TEST_F(SNAudioDetectorTest, BatchesOnTheirWayAtStopAreDropped) {
  detector_.startWithMicrophone();
  sources_.current->emit(loud_);
  detector_.stop();
  loop_.runPending();
  EXPECT_TRUE(delegate_.levels.empty());

  // Also when a new source has started before the old batch came through.
  detector_.startWithMicrophone();
  sources_.current->emit(loud_);
  detector_.stop();
  detector_.startWithMicrophone();
  loop_.runPending();
  EXPECT_TRUE(delegate_.levels.empty());
}

TEST_F(SNAudioDetectorTest, StartWhileRunningAndASecondStopChangeNothing) {
  detector_.startWithMicrophone();
  detector_.startWithMicrophone();
  // The path need not exist: the call returns before the factory is asked for a source.
  detector_.startWithFile("/tmp/whatever.wav");
  EXPECT_EQ(sources_.microphones, 1);
  EXPECT_EQ(sources_.starts, 1);
  EXPECT_TRUE(sources_.files.empty());
  detector_.stop();
  detector_.stop();
  EXPECT_EQ(sources_.stops, 1);
  EXPECT_FALSE(detector_.isRunning());

  detector_.startWithFile("/tmp/siren.wav");
  EXPECT_EQ(sources_.files, (std::vector<std::string>{"/tmp/siren.wav"}));
  EXPECT_TRUE(detector_.isRunning());
}

// The reporting flag outlives the stop, so the first quiet batch of the new source ends the sound
// reported for the old one. Clearing the flag on a start would leave the delegate with a start
// that has no end.
TEST_F(SNAudioDetectorTest, ARestartStillEndsTheSoundItReportedBefore) {
  detector_.startWithMicrophone();
  batch(loud_);
  detector_.stop();
  // Five seconds is beyond the three for which a sound is held after its last loud batch.
  loop_.advance(seconds(5.0));
  detector_.startWithMicrophone();
  batch(quiet_);
  EXPECT_EQ(delegate_.events, (std::vector<std::string>{"sound start", "sound stop"}));
}

TEST_F(SNAudioDetectorTest, TheEmptyBatchAtTheEndOfAFileIsNotSound) {
  detector_.startWithFile("/tmp/short.wav");
  // The file source ends with a batch of length 0; it passes through the detector like any other
  // and yields a level of minus infinity.
  batch({});
  ASSERT_EQ(delegate_.levels.size(), 1u);
  EXPECT_EQ(delegate_.levels[0], -INFINITY);
  EXPECT_TRUE(delegate_.events.empty());
}

TEST_F(SNAudioDetectorTest, ThresholdGoesToTheAnalyzer) {
  // Set before the start, which resets the analyzer, so the test also shows that the threshold
  // survives a reset.
  detector_.setThresholdSoundLevel(-5.0f);  // above the loud sine's level of about -10.4
  detector_.startWithMicrophone();
  batch(loud_);
  EXPECT_TRUE(delegate_.events.empty());
}

TEST_F(SNAudioDetectorTest, ADetectorGoneWithBatchesOnTheirWayIsNotCalled) {
  auto detector = std::make_unique<SNAudioDetector>(&delegate_, loop_, sources_);
  detector->startWithMicrophone();
  sources_.current->emit(loud_);
  // The destructor stops the source and lets go of self_; the posted batch then finds its weak
  // pointer expired and does nothing.
  detector.reset();
  loop_.runPending();
  EXPECT_TRUE(delegate_.levels.empty());
}

// The whole road with the real file source: a siren in a sound file starts and ends both the
// alarm-system sound and the sound.
TEST(SNAudioDetectorFileTest, ASirenInAFileIsReportedAsAnAlarmSystem) {
  TempFolder folder;
  // The 3.5 s of silence outlast the 3 s hold, so the sound ends while the file is still being
  // read.
  std::vector<float> signal = concat(sawtoothSiren(1000, 3000, 0.5, 0.5, 6), silence(3.5));
  const std::string path = folder.path() + "/siren.wav";
  ASSERT_TRUE(writeSoundFile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, signal));

  tollan::VirtualClock clock;
  tollan::RunLoop loop(clock);
  // The detector below takes its loop from RunLoop::main(), so this one must be in place as the
  // main loop first.
  tollan::ScopedMainLoop mainLoop(loop);
  Recorder delegate;
  {
    SNAudioDetector detector(&delegate);
    detector.startWithFile(path);
    loop.advance(seconds(10.0));
    detector.stop();
  }
  // Within one batch the detector reports the alarm before the sound, so this order means the
  // alarm was recognised in a later batch than the sound.
  EXPECT_EQ(delegate.events,
            (std::vector<std::string>{"sound start", "alarm start", "alarm stop", "sound stop"}));
  // 9.5 s in reads of 0.05 s make 190 batches, and the empty one at the end makes 191. That takes
  // 9.55 s, within the 10 s the loop advances.
  EXPECT_EQ(delegate.levels.size(), static_cast<size_t>(std::ceil(9.5 / 0.05)) + 1);
}

}  // namespace
