/*
 * Exports small synthetic movies with real encoders and probes the resulting bytes for codecs,
 * sizes, timing, picture content and sound position. fillMovie gives each second its own flat
 * grey, so a frame's luma tells which moment it came from. The fixture writes each export to its
 * own file in a temporary directory and hands back the bytes. Failures are checked by error code
 * and by the presence of a description.
 */
#include "platform/media/MovieExport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/media/ExclusiveFile.h"
#include "platform/media/MovieJpeg.h"
#include "platform/media/MovieTestSupport.h"

namespace tollan {
namespace {

namespace fs = std::filesystem;

// The recorder's two settings sets, as far as these tests need them.
MovieExportSettings h264Settings() {
  MovieExportSettings s;
  s.videoEncoder = "libx264";
  s.videoPreset = "veryfast";
  s.audioSampleRate = 24000;
  s.audioBitRate = 56000;
  s.streamingHints = true;
  return s;
}

MovieExportSettings mpeg4Settings() {
  MovieExportSettings s;
  s.videoEncoder = "mpeg4";
  s.audioSampleRate = 44100;
  s.audioBitRate = 64000;
  s.streamingHints = true;
  return s;
}

// Luma of the flat frames shown during second k of a test movie.
uint8_t lumaOfSecond(int k) {
  // Gives 40, 120 and 200 for seconds 0 to 2. Second 3 would be 280, which does not fit a byte, so
  // test movies that use this stay within three seconds.
  return static_cast<uint8_t>(40 + 80 * k);
}

// `seconds` of 20 frames a second, a flat grey per second, and optionally 48 kHz stereo sound.
void fillMovie(Movie* movie, int seconds, int width, int height, bool withSound) {
  // i / 20 is an integer division, so twenty frames in a row share one grey, and each lasts 1/20 =
  // 0.05 s.
  for (int i = 0; i < seconds * 20; ++i) {
    auto frame = testing::makeFlatYuyv(width, height, lumaOfSecond(i / 20), 128, 128);
    movie->setCurrentTime(MediaTime{i, 20, 0});
    movie->addImage(encodeYuyvJpeg(frame.data(), width, height, 50), width, height, 0.05);
  }
  if (withSound) {
    movie->createSoundTrack(48000);
    auto tone = testing::makeTone(48000 * seconds, 48000, 440.0, 2);
    movie->addSoundSamples(tone.data(), 48000 * seconds);
    movie->insertSoundMediaIntoTrack();
  }
}

class MovieExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("movie_export_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Exports into a new file and answers its bytes (empty on failure).
  std::vector<uint8_t> exportToFile(const Movie& movie,
                                    const MovieExportSettings& settings,
                                    int* error = nullptr,
                                    std::string* why = nullptr) {
    ExclusiveFile file;
    // The serial number gives each export in a test a name of its own.
    EXPECT_EQ(file.create((dir_ / ("movie" + std::to_string(serial_++))).string()), 0);
    int rc = exportMovie(movie, settings, file.fd(), why);
    if (error)
      *error = rc;
    std::vector<uint8_t> bytes;
    if (rc == MovieExportErrorNone) {
      EXPECT_TRUE(file.readAll(&bytes));
    }
    // Removed whether or not the export worked; the caller only needs the bytes already read.
    file.remove();
    return bytes;
  }

  fs::path dir_;
  int serial_ = 0;
};

TEST_F(MovieExportTest, EachSettingsSetGivesItsCodecsRatesAndBrand) {
  struct Case {
    const char* name;
    MovieExportSettings settings;
    const char* videoCodec;
    int sampleRate;
  } cases[] = {{"H.264", h264Settings(), "h264", 24000},
               {"MPEG-4", mpeg4Settings(), "mpeg4", 44100}};
  Movie movie;
  fillMovie(&movie, 3, 320, 240, true);  // pictures are scaled to the settings' size
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = -1;
    std::string why;
    auto bytes = exportToFile(movie, c.settings, &error, &why);
    ASSERT_EQ(error, MovieExportErrorNone) << why;
    testing::MovieProbe probe = testing::probeMovie(bytes);
    ASSERT_TRUE(probe.opened);
    EXPECT_EQ(probe.majorBrand, "mp42");
    EXPECT_EQ(probe.videoCodec, c.videoCodec);
    EXPECT_EQ(probe.width, 640);
    EXPECT_EQ(probe.height, 480);
    EXPECT_NEAR(probe.frameRate, 15.0, 0.01);
    // Three seconds at 15 frames a second.
    EXPECT_EQ(probe.frameLuma.size(), 45u);
    // Within one output frame.
    EXPECT_NEAR(probe.duration, 3.0, 1.0 / 15);
    EXPECT_EQ(probe.audioCodec, "aac");
    EXPECT_EQ(probe.channels, 2);
    EXPECT_EQ(probe.sampleRate, c.sampleRate);
    EXPECT_NEAR(probe.audioDuration, 3.0, 0.05);
    // Each output frame shows the picture of its own time (video range luma of the flat grey).
    for (int k : {1, 14, 16, 29, 31, 44}) {
      ASSERT_LT(static_cast<size_t>(k), probe.frameLuma.size());
      // The tolerance allows for lossy coding yet catches a range mistake: squeezing to video
      // range once too often would turn 200 into 188.
      EXPECT_NEAR(probe.frameLuma[k], lumaOfSecond(k / 15), 4.0) << "frame " << k;
    }
  }
}

TEST_F(MovieExportTest, SoundStaysWhereTheTrackEditPutsIt) {
  // The media is 0.4 s of silence and then a tone; the edit moves where the tone starts.
  struct Case {
    const char* name;
    int64_t silenceUnits;
    int64_t cutUnits;
    double expectedOnset;
  } cases[] = {{"as recorded", 0, 0, 0.4},
               {"0.3 s cut", 0, 180, 0.1},
               {"0.5 s of silence put before", 300, 0, 0.9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Movie movie;
    fillMovie(&movie, 2, 64, 48, false);
    movie.createSoundTrack(32000);
    // 12800 sample pairs of silence, which is 0.4 s at 32000 Hz.
    std::vector<float> quiet(static_cast<size_t>(32000 * 0.4) * 2, 0.0f);
    movie.addSoundSamples(quiet.data(), static_cast<int64_t>(quiet.size() / 2));
    auto tone = testing::makeTone(32000, 32000, 1000.0, 2, 0.8f);
    movie.addSoundSamples(tone.data(), 32000);
    movie.insertSoundMediaIntoTrack();
    // Track edits count 600 units to the second: 300 units of silence move the tone from 0.4 s to
    // 0.9 s, and cutting 180 units brings it to 0.1 s.
    movie.insertSoundTrackSilence(c.silenceUnits);
    movie.deleteSoundTrackHead(c.cutUnits);
    int error = -1;
    auto probe = testing::probeMovie(exportToFile(movie, h264Settings(), &error));
    ASSERT_EQ(error, MovieExportErrorNone);
    // The threshold of 0.2 is well under the tone's 0.8 amplitude and above coding noise. The
    // sound also goes from 32000 to 24000 Hz here, so a delay added by resampling would show up
    // too.
    EXPECT_NEAR(testing::soundOnset(probe.left, probe.sampleRate, 0.2f), c.expectedOnset, 0.02);
    EXPECT_NEAR(testing::soundOnset(probe.right, probe.sampleRate, 0.2f), c.expectedOnset, 0.02);
  }
}

TEST_F(MovieExportTest, FailuresSayWhatFailed) {
  Movie movie;
  // Sound is needed for the missing sound encoder case, since the export does not look for that
  // encoder when the movie is silent.
  fillMovie(&movie, 1, 64, 48, true);
  Movie empty;
  MovieExportSettings noVideo = h264Settings();
  noVideo.videoEncoder = "no-such-encoder";
  MovieExportSettings noSound = h264Settings();
  noSound.audioEncoder = "no-such-encoder";
  MovieExportSettings oddSize = h264Settings();
  oddSize.width = 641;
  struct Case {
    const char* name;
    const Movie& movie;
    MovieExportSettings settings;
    int expected;
  } cases[] = {
      {"no picture", empty, h264Settings(), MovieExportErrorNoPicture},
      {"video encoder missing", movie, noVideo, MovieExportErrorEncoderMissing},
      {"sound encoder missing", movie, noSound, MovieExportErrorEncoderMissing},
      {"odd picture size", movie, oddSize, MovieExportErrorEncoderFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = -1;
    std::string why;
    exportToFile(c.movie, c.settings, &error, &why);
    EXPECT_EQ(error, c.expected);
    EXPECT_FALSE(why.empty());
  }
  // A full disk.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  std::string why;
  EXPECT_EQ(exportMovie(movie, h264Settings(), full, &why), MovieExportErrorWriteFailed);
  // Checks that the system's own error text reaches the caller, and not just FFmpeg's.
  EXPECT_NE(why.find("No space left"), std::string::npos) << why;
  close(full);
}

}  // namespace
}  // namespace tollan
