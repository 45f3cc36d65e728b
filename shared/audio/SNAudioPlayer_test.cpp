/*
 * Checks the file source against sound files written for each test, with a virtual clock in place
 * of real playback time. Each advance of the loop fires the read timer, and the collected batches
 * show how many reads took place, how long each was and what the mix to mono gave. Other tests
 * cover stopping and starting over, files that are missing or whose header is refused, and the
 * choice of the main loop by default.
 */
#include "shared/audio/SNAudioPlayer.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "shared/audio/TestSignals.h"
#include "testing/loop/ScopedMainLoop.h"

namespace {

using namespace testsignals;
using tollan::seconds;

// Keeps a copy of each batch, since the player fills the same float buffer again on the next read.
// A batch of length 0 is kept as an empty vector, so the end of a file can be counted.
struct Batches : SNAudioSourceDelegate {
  std::vector<std::vector<float>> received;
  void audioSourceDidReceiveSamples(SNAudioSource*,
                                    const float* samples,
                                    unsigned length) override {
    received.emplace_back(samples, samples + length);
  }
};

class SNAudioPlayerTest : public ::testing::Test {
 protected:
  SNAudioPlayerTest() : loop_(clock_) {}

  // One second of a file whose frames are all `frame`.
  std::string makeFile(const char* name, int format, int rate, std::vector<float> frame) {
    std::vector<float> data;
    // As many frames as the rate gives one second; the length of `frame` is the channel count.
    for (int i = 0; i < rate; ++i)
      data.insert(data.end(), frame.begin(), frame.end());
    std::string path = folder_.path() + "/" + name;
    EXPECT_TRUE(writeSoundFile(path, format, rate, static_cast<int>(frame.size()), data));
    return path;
  }

  TempFolder folder_;
  tollan::VirtualClock clock_;
  tollan::RunLoop loop_;
  Batches batches_;
};

TEST_F(SNAudioPlayerTest, ReadsAFileInBatchesOfFiftyMillisecondsThenEndsOnce) {
  // Reads are 0.05 s of frames rounded up. At 22050 Hz that is 1102.5, so 1103: 19 full reads take
  // 20957 frames and leave 1093. At 11025 Hz it is 551.25, so 552: 19 reads take 10488 and leave
  // 537. At 44100 Hz 20 reads of 2205 come out even. The sample is the mean of the channels, so
  // 0.5 and -0.25 give 0.125.
  struct Case {
    const char* name;
    int format, rate;
    std::vector<float> frame;
    size_t fullReads, frames, lastFrames;  // reads of `frames`, then one of `lastFrames`
    float sample;
  } cases[] = {
      {"stereo44100.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       44100,
       {0.5, -0.25},
       20,
       2205,
       0,
       0.125f},
      {"stereo22050.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       22050,
       {0.5, 0.5},
       19,
       1103,
       1093,
       0.5f},
      {"stereo11025.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 11025, {0.5, 0.5}, 19, 552, 537, 0.5f},
      {"mono44100.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.25}, 20, 2205, 0, 0.25f},
      {"float44100.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, {0.25, 0.75}, 20, 2205, 0, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    batches_.received.clear();
    SNAudioPlayer player(makeFile(c.name, c.format, c.rate, c.frame), loop_);
    player.setDelegate(&batches_);
    ASSERT_EQ(player.start(), SNAudioSourceErrorNone);
    EXPECT_TRUE(batches_.received.empty()) << "the first read waits for the timer";
    // Time for 25 reads, more than the 21 batches that each of these files gives, so the end is
    // always reached.
    loop_.advance(seconds(0.05 * 25));

    const size_t reads = c.fullReads + (c.lastFrames ? 1 : 0);
    // The extra batch is the empty one. A short read does not end playback; the read after it,
    // which returns 0 frames, stops the timer.
    ASSERT_EQ(batches_.received.size(), reads + 1);
    for (size_t i = 0; i < c.fullReads; ++i)
      ASSERT_EQ(batches_.received[i].size(), c.frames) << i;
    if (c.lastFrames) {
      EXPECT_EQ(batches_.received[c.fullReads].size(), c.lastFrames);
    }
    EXPECT_TRUE(batches_.received.back().empty()) << "the end reaches the delegate as length 0";
    // The tolerance leaves room for 16-bit rounding, whose step is 1/32768, about 0.00003.
    EXPECT_NEAR(batches_.received[0][0], c.sample, 1e-4);
    EXPECT_NEAR(batches_.received[c.fullReads - 1].back(), c.sample, 1e-4);
    EXPECT_FALSE(player.isPlaying());

    loop_.advance(seconds(1.0));
    EXPECT_EQ(batches_.received.size(), reads + 1) << "nothing after the end";
  }
}

TEST_F(SNAudioPlayerTest, StopEndsTheReadsAndStartBeginsAgain) {
  SNAudioPlayer player(makeFile("a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.5, 0.5}),
                       loop_);
  player.setDelegate(&batches_);
  ASSERT_EQ(player.start(), SNAudioSourceErrorNone);
  loop_.advance(seconds(0.05 * 3));
  player.stop();
  loop_.advance(seconds(1.0));
  EXPECT_EQ(batches_.received.size(), 3u);

  ASSERT_EQ(player.start(), SNAudioSourceErrorNone);
  ASSERT_EQ(player.start(), SNAudioSourceErrorNone) << "a start while playing starts over";
  loop_.advance(seconds(0.05 * 25));
  // Three batches from before the stop, then 20 full reads and the empty one: the file was read
  // from its beginning again. Had the first of the two starts left its timer running, there would
  // be more.
  EXPECT_EQ(batches_.received.size(), 3u + 20 + 1);
}

TEST_F(SNAudioPlayerTest, AFileThatCannotBeReadLogsAnErrorAndReadsNothing) {
  // Logging is turned up so that the error line reaches the capture, and off again at the end. The
  // checks in between are EXPECTs, which do not leave the test early, so the last line is reached
  // even when one fails.
  KVLogSetLevel("*", KVLogLevelDebug);
  tollan::SystemLogCapture log;
  SNAudioPlayer player(folder_.path() + "/missing.wav", loop_);
  player.setDelegate(&batches_);
  EXPECT_EQ(player.start(), SNAudioSourceErrorFile);
  EXPECT_TRUE(log.contains("[AP] error: "));
  EXPECT_FALSE(player.isPlaying());
  loop_.advance(seconds(1.0));
  EXPECT_TRUE(batches_.received.empty());
  KVLogSetLevel("*", KVLogLevelOff);
}

// A WAV file of 16-bit PCM whose header states `rate` and `channels` as given, with a little
// silence after it: what a damaged or hostile file may claim.
std::string writeWavHeader(const std::string& path, uint32_t rate, uint16_t channels) {
  std::string bytes;
  // WAV numbers are little-endian, so the lowest byte goes first whatever the byte order of the
  // machine.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(char(uint8_t(v >> (8 * i))));
  };
  auto u16 = [&](uint16_t v) {
    bytes.push_back(char(uint8_t(v)));
    bytes.push_back(char(uint8_t(v >> 8)));
  };
  auto tag = [&](const char* t) { bytes.append(t, 4); };
  // 2048 frames, at two bytes for each channel's sample.
  const uint32_t dataBytes = 4096u * channels;
  tag("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data chunk's head make 36, plus the data.
  u32(36 + dataBytes);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  // Bytes per second. For 2000000000 Hz in stereo that is 8000000000, more than 32 bits hold, so
  // the field keeps the low 32 bits.
  u32(uint32_t(uint64_t(rate) * channels * 2));
  u16(uint16_t(channels * 2));
  u16(16);
  tag("data");
  u32(dataBytes);
  bytes.append(dataBytes, '\0');
  FILE* f = fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

// The read buffers are sized from the header, so a header's claims are checked before they are
// believed: outside 8 kHz to 192 kHz, or with more than 8 channels, the file is refused.
TEST_F(SNAudioPlayerTest, AHeaderWithAnAbsurdFormatIsRefusedWithAnError) {
  KVLogSetLevel("*", KVLogLevelDebug);
  // The cases sit on both sides of each limit: 7999 and 8000 Hz, 192000 and 192001 Hz, 8 and 9
  // channels. The limits themselves are accepted.
  struct Case {
    uint32_t rate;
    uint16_t channels;
    bool accepted;
  } cases[] = {
      {2000000000u, 2, false}, {192001, 2, false}, {7999, 2, false},  {44100, 9, false},
      {44100, 64, false},      {8000, 1, true},    {192000, 8, true}, {44100, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    // A new capture for each case, so a line logged for an earlier header cannot satisfy the
    // check.
    tollan::SystemLogCapture log;
    batches_.received.clear();
    std::string path = writeWavHeader(folder_.path() + "/claims.wav", c.rate, c.channels);
    SNAudioPlayer player(path, loop_);
    player.setDelegate(&batches_);
    if (c.accepted) {
      EXPECT_EQ(player.start(), SNAudioSourceErrorNone);
      EXPECT_TRUE(player.isPlaying());
      loop_.advance(seconds(0.05));
      // One batch arrives even where the file is shorter than a read: at 192000 Hz a read asks for
      // 9600 frames and gets the 2048 there are.
      EXPECT_EQ(batches_.received.size(), 1u);
      player.stop();
    } else {
      EXPECT_EQ(player.start(), SNAudioSourceErrorFile);
      EXPECT_TRUE(log.contains("[AP] Unsupported audio format"));
      EXPECT_FALSE(player.isPlaying());
      loop_.advance(seconds(0.1));
      EXPECT_TRUE(batches_.received.empty());
    }
  }
  KVLogSetLevel("*", KVLogLevelOff);
}

TEST_F(SNAudioPlayerTest, MadeForTheMainLoopByDefault) {
  // Must come before the player is made, because the constructor without a loop looks up the main
  // loop at once.
  tollan::ScopedMainLoop mainLoop(loop_);
  auto player = SNAudioPlayer::playerWithContentsOfFile(
      makeFile("b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, {0.5, 0.5}));
  player->setDelegate(&batches_);
  ASSERT_EQ(player->start(), SNAudioSourceErrorNone);
  loop_.advance(seconds(0.05));
  EXPECT_EQ(batches_.received.size(), 1u);
  player.reset();
}

}  // namespace
