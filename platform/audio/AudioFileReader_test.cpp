#include "platform/audio/AudioFileReader.h"
#include "testing/files/TestFolder.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

namespace tollan {
namespace {

class AudioFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testFolder_.path(); }

  // Writes `frames` copies of one frame (`channels` values in -1..1) in the given format.
  std::string write(const char* name,
                    int format,
                    int rate,
                    const std::vector<double>& frame,
                    int frames) {
    std::string path = folder_ + "/" + name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(frame.size());
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<double> data;
    for (int i = 0; i < frames; ++i)
      data.insert(data.end(), frame.begin(), frame.end());
    EXPECT_EQ(sf_writef_double(file, data.data(), frames), frames);
    sf_close(file);
    return path;
  }

  tollan::TestFolder testFolder_;

  std::string folder_;
};

TEST_F(AudioFileReaderTest, GivesEveryLayoutAsSixteenBitStereo) {
  struct Case {
    const char* name;
    int format;
    std::vector<double> frame;
    int16_t left, right, tolerance;
  } cases[] = {
      {"stereo16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {0.25, -0.5}, 8192, -16384, 0},
      {"mono16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {0.25}, 8192, 8192, 0},
      {"quad16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {0.25, -0.5, 0.75, 0.1}, 8192, -16384, 0},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {0.5, -0.25}, 16384, -8192, 2},
      {"loudfloat.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {1.5, -1.5}, 32767, -32768, 1},
      {"unsigned8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, {0.5, -0.5}, 16384, -16384, 0},
      {"bigendian.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, {-0.25, 0.5}, -8192, 16384, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kFrames = 1000;
    std::string path = write(c.name, c.format, 22050, c.frame, kFrames);
    AudioFileReader reader;
    ASSERT_EQ(reader.open(path), 0);
    EXPECT_EQ(reader.sampleRate(), 22050.0);
    EXPECT_EQ(reader.frameCount(), kFrames);
    std::vector<int16_t> out(2 * 600, 0x7777);
    int64_t total = 0;
    while (int64_t got = reader.readStereo16(out.data(), 600)) {
      ASSERT_LE(got, 600);
      for (int64_t i = 0; i < got; ++i) {
        ASSERT_NEAR(out[2 * i], c.left, c.tolerance) << i;
        ASSERT_NEAR(out[2 * i + 1], c.right, c.tolerance) << i;
      }
      total += got;
    }
    EXPECT_EQ(total, kFrames);
    EXPECT_EQ(reader.readStereo16(out.data(), 600), 0);
  }
}

TEST_F(AudioFileReaderTest, FailsWithACodeOnAFileItCannotRead) {
  std::string garbage = folder_ + "/garbage.wav";
  FILE* f = fopen(garbage.c_str(), "w");
  fputs("not a sound file at all", f);
  fclose(f);
  for (const std::string& path : {folder_ + "/missing.wav", garbage}) {
    AudioFileReader reader;
    int error = reader.open(path);
    EXPECT_NE(error, 0) << path;
    EXPECT_FALSE(AudioFileReader::describeError(error).empty());
    EXPECT_FALSE(reader.isOpen());
    int16_t out[8];
    EXPECT_EQ(reader.readStereo16(out, 4), 0);
  }
}

}  // namespace
}  // namespace tollan
