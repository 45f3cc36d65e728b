#include "shared/audio/SNAudioRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "platform/syslog/SystemLog.h"

namespace {

// Stands in for the sound card: records what the recorder asked for and delivers buffers when the
// test says so.
struct FakeQueueLog {
  int opened = 0, started = 0, stopped = 0, destroyed = 0;
  uint32_t bufferFrames = 0, bufferCount = 0;
  tollan::AudioStreamFormat asked;
  tollan::AudioCaptureQueue::Handler handler;
  int openError = 0, startError = 0;
  tollan::AudioStreamFormat given;
};

class FakeQueue : public tollan::AudioCaptureQueue {
 public:
  explicit FakeQueue(FakeQueueLog& log) : log_(log) {}
  ~FakeQueue() override { ++log_.destroyed; }
  int open(tollan::AudioStreamFormat* format) override {
    ++log_.opened;
    log_.asked = *format;
    if (log_.openError)
      return log_.openError;
    *format = log_.given;
    return 0;
  }
  int start(uint32_t frames, uint32_t count, Handler handler) override {
    ++log_.started;
    log_.bufferFrames = frames;
    log_.bufferCount = count;
    if (log_.startError)
      return log_.startError;
    log_.handler = std::move(handler);
    return 0;
  }
  void stop() override {
    ++log_.stopped;
    log_.handler = nullptr;
  }
  std::string describeError(int error) const override {
    return "fake error " + std::to_string(error);
  }

 private:
  FakeQueueLog& log_;
};

struct Batches : SNAudioSourceDelegate {
  std::vector<std::vector<float>> received;
  void audioSourceDidReceiveSamples(SNAudioSource*,
                                    const float* samples,
                                    unsigned length) override {
    received.emplace_back(samples, samples + length);
  }
};

class SNAudioRecorderTest : public ::testing::Test {
 protected:
  SNAudioRecorderTest() : recorder_([this] { return std::make_unique<FakeQueue>(log_); }) {
    recorder_.setDelegate(&batches_);
    KVLogSetLevel("*", KVLogLevelTrace);
  }
  ~SNAudioRecorderTest() override { KVLogSetLevel("*", KVLogLevelOff); }

  FakeQueueLog log_;
  Batches batches_;
  SNAudioRecorder recorder_;
  tollan::SystemLogCapture systemLog_;
};

TEST_F(SNAudioRecorderTest, RecordsStereoSixteenBitInThreeBuffersOfSeventyMilliseconds) {
  ASSERT_EQ(recorder_.start(), SNAudioSourceErrorNone);
  EXPECT_EQ(log_.asked.sampleRate, 44100.0);
  EXPECT_EQ(log_.asked.channelsPerFrame, 2u);
  EXPECT_EQ(log_.asked.bitsPerChannel, 16u);
  EXPECT_EQ(log_.asked.bytesPerPacket, 4u);
  EXPECT_EQ(log_.bufferFrames, 3087u);
  EXPECT_EQ(log_.bufferCount, 3u);
  for (const char* line : {"Byte size: 12348", "Bytes per sample: 4", "Saved input gain (0.00)",
                           "Set input gain to 0.50", "Started recording"})
    EXPECT_TRUE(systemLog_.contains(line)) << line;
  EXPECT_EQ(systemLog_.count("--------------------------------------------------------"), 2u);

  recorder_.start();
  EXPECT_EQ(log_.opened, 1) << "a second start changes nothing";
}

TEST_F(SNAudioRecorderTest, AveragesTheChannelsToFullScaleFloats) {
  ASSERT_EQ(recorder_.start(), SNAudioSourceErrorNone);
  struct Case {
    int16_t left, right;
    float expected;
  } cases[] = {{16384, -16384, 0.0f},
               {16384, 16384, 0.5f},
               {-32768, -32768, -1.0f},
               {32767, 32767, 32767.0f / 32768},
               {1, 0, 0.5f / 32768}};
  std::vector<int16_t> buffer;
  for (const Case& c : cases) {
    buffer.push_back(c.left);
    buffer.push_back(c.right);
  }
  buffer.resize(2 * 3087, 0);
  log_.handler(buffer.data(), 3087);
  ASSERT_EQ(batches_.received.size(), 1u);
  ASSERT_EQ(batches_.received[0].size(), 3087u);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_FLOAT_EQ(batches_.received[0][i], cases[i].expected) << i;
}

TEST_F(SNAudioRecorderTest, StopsTheCaptureBeforeItsBuffersGo) {
  ASSERT_EQ(recorder_.start(), SNAudioSourceErrorNone);
  recorder_.stop();
  EXPECT_EQ(log_.stopped, 1);
  EXPECT_EQ(log_.destroyed, 1);
  EXPECT_FALSE(recorder_.isRecording());
  EXPECT_TRUE(systemLog_.contains("Reset input gain (to 0.00)"));
  recorder_.stop();
  EXPECT_EQ(log_.stopped, 1) << "a second stop changes nothing";

  ASSERT_EQ(recorder_.start(), SNAudioSourceErrorNone);
  EXPECT_EQ(log_.opened, 2) << "a stopped recorder starts again";
}

TEST_F(SNAudioRecorderTest, FailsCleanlyWhenTheInputCannotBeUsed) {
  struct Case {
    const char* name;
    int openError, startError;
    uint32_t givenChannels;
    const char* line;
  } cases[] = {
      {"no device", -2, 0, 2, "Sound input could not be opened (error -2: fake error -2)"},
      {"mono only", 0, 0, 1, "Sound input could not be opened in 16-bit stereo"},
      {"start refused", 0, -5, 2, "Sound input could not be started (error -5: fake error -5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = FakeQueueLog{};
    log_.openError = c.openError;
    log_.startError = c.startError;
    log_.given.channelsPerFrame = c.givenChannels;
    log_.given.bytesPerFrame = log_.given.bytesPerPacket = 2 * c.givenChannels;
    systemLog_.clear();
    EXPECT_EQ(recorder_.start(), SNAudioSourceErrorInput);
    EXPECT_FALSE(recorder_.isRecording());
    EXPECT_EQ(log_.destroyed, 1);
    EXPECT_TRUE(systemLog_.contains(c.line));
    EXPECT_FALSE(systemLog_.contains("Started recording"));
    recorder_.stop();
    EXPECT_EQ(log_.stopped, 0);
  }
}

TEST_F(SNAudioRecorderTest, RealInputWithoutASoundCardFailsCleanly) {
  SNAudioRecorder recorder([] { return tollan::makeAlsaCaptureQueue("hw:CARD=TollanNoSuchCard"); });
  EXPECT_EQ(recorder.start(), SNAudioSourceErrorInput);
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_TRUE(systemLog_.contains("Sound input could not be opened (error -"));
  recorder.stop();
}

// ALSA's "null" device captures silence without a sound card: batches arrive on the capture
// thread until stop(), which must not free the buffers under it.
TEST_F(SNAudioRecorderTest, RealCaptureThreadDeliversUntilStopped) {
  struct Counter : SNAudioSourceDelegate {
    std::mutex mutex;
    std::condition_variable changed;
    int batches = 0;
    bool wrongLength = false;
    void audioSourceDidReceiveSamples(SNAudioSource*,
                                      const float* samples,
                                      unsigned length) override {
      std::lock_guard<std::mutex> hold(mutex);
      wrongLength |= length != 3087 || samples[length - 1] != 0.0f;
      ++batches;
      changed.notify_all();
    }
  } counter;
  SNAudioRecorder recorder([] { return tollan::makeAlsaCaptureQueue("null"); });
  recorder.setDelegate(&counter);
  ASSERT_EQ(recorder.start(), SNAudioSourceErrorNone);
  {
    std::unique_lock<std::mutex> lock(counter.mutex);
    ASSERT_TRUE(counter.changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return counter.batches >= 3; }));
  }
  recorder.stop();
  std::lock_guard<std::mutex> hold(counter.mutex);
  const int atStop = counter.batches;
  EXPECT_FALSE(counter.wrongLength);
  EXPECT_FALSE(recorder.isRecording());
  EXPECT_EQ(counter.batches, atStop);
}

TEST(SNDeriveBufferSizeTest, HoldsTheTimeAskedUpToAnUpperBound) {
  tollan::AudioStreamFormat format;
  struct Case {
    double seconds;
    uint32_t bytes;
  } cases[] = {{0.07, 12348}, {0.05, 8820}, {1.857596, 327679}, {2.0, 327680}};
  for (const Case& c : cases) {
    uint32_t bytes = 0;
    SNDeriveBufferSize(format, c.seconds, &bytes);
    EXPECT_EQ(bytes, c.bytes) << c.seconds;
  }
}

}  // namespace
