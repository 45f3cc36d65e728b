/*
 * Checks Movie's picture list, sound edits, sample conversion and thread attachment without a real
 * codec. Images are single tag bytes and the counting sound carries its own frame numbers, so a
 * test can tell from one value which item ended up where.
 */
#include "platform/media/Movie.h"

#include <gtest/gtest.h>

#include <thread>

namespace tollan {
namespace {

MovieImageData bytes(uint8_t tag) {
  return std::make_shared<const std::vector<uint8_t>>(1, tag);
}

// Fills the media with frames whose left sample is the frame's own index.
void addCountingSound(Movie* movie, int64_t frames) {
  std::vector<float> s(static_cast<size_t>(frames) * 2);
  for (int64_t i = 0; i < frames; ++i) {
    // Counts on from the media already there, so a second call would continue the numbering.
    s[2 * i] = static_cast<float>(movie->soundMediaFrames() + i);
    s[2 * i + 1] = -1.0f;
  }
  movie->addSoundSamples(s.data(), frames);
}

TEST(MovieTest, ImagesGoInTimeOrderAtTheCurrentTime) {
  Movie movie;
  // The later image goes in first: 0.1 s is 60 units of 1/600 s, and its length of 0.05 s moves
  // the time on to 90.
  movie.setCurrentTime(MediaTime::fromSeconds(0.1, 1000000));
  movie.addImage(bytes(2), 4, 2, 0.05);
  EXPECT_EQ(movie.currentTime().value, 90);  // moved past the image
  movie.setCurrentTime(MediaTime{0, 600, 0});
  movie.addImage(bytes(1), 4, 2, 0.05);
  movie.setCurrentTime(MediaTime::fromSeconds(-3.0, 600));  // before the start counts as 0
  EXPECT_EQ(movie.currentTime().value, 0);

  ASSERT_EQ(movie.images().size(), 2u);
  EXPECT_EQ((*movie.images()[0].jpeg)[0], 1);
  EXPECT_EQ(movie.images()[1].time, 60);
  EXPECT_EQ(movie.pictureDuration(), 90);
  EXPECT_EQ(movie.duration().value, 90);
}

// At 1000 frames a second, 150 units are 250 frames and 210 are 350. The fourth case therefore has
// 1000 + 250 - 350 = 900 frames left, and as the cut takes all the silence plus 100 media frames,
// it starts at sample 100.
TEST(MovieTest, SoundTrackEditsDecideWhatPlays) {
  // 600 movie units are one second.
  struct Case {
    const char* name;
    int64_t silenceUnits;
    int64_t deleteUnits;
    int64_t expectedFrames;
    float expectedFirst;  // left sample of track frame 0; 0 for silence
  } cases[] = {
      {"whole media", 0, 0, 1000, 0.0f},
      {"0.3 s cut", 0, 180, 700, 300.0f},
      {"0.25 s of silence", 150, 0, 1250, 0.0f},
      {"a cut eats the silence first", 150, 210, 900, 100.0f},
      {"a cut longer than the sound", 0, 6000, 0, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Movie movie;
    ASSERT_TRUE(movie.createSoundTrack(1000));
    EXPECT_FALSE(movie.createSoundTrack(2000));
    addCountingSound(&movie, 1000);
    EXPECT_EQ(movie.soundTrackFrames(), 0);  // media alone plays nothing
    movie.insertSoundMediaIntoTrack();
    movie.insertSoundTrackSilence(c.silenceUnits);
    movie.deleteSoundTrackHead(c.deleteUnits);
    EXPECT_EQ(movie.soundTrackFrames(), c.expectedFrames);
    if (c.expectedFrames > 0) {
      // The value -5 does not occur in the media, so a read that writes nothing cannot pass for
      // silence.
      float first[2] = {-5, -5};
      ASSERT_EQ(movie.readSoundTrack(0, 1, first), 1);
      EXPECT_EQ(first[0], c.expectedFirst);
      float last[2];
      ASSERT_EQ(movie.readSoundTrack(c.expectedFrames - 1, 5, last), 1);  // clipped at the end
      EXPECT_EQ(last[0], 999.0f);
    }
  }
}

// Mono is copied to both sides, four channels keep the first two, and 16-bit samples are divided
// by 32768, so 16384 becomes 0.5. The three calls add 2 + 1 + 1 = 4 frames.
TEST(MovieTest, ChannelCountsOtherThanTwoBecomeStereo) {
  Movie movie;
  movie.createSoundTrack(8000);
  const float mono[] = {0.25f, -0.5f};
  const float quad[] = {1, 2, 3, 4};
  const int16_t pcm[] = {16384, -32768};
  ASSERT_TRUE(movie.addSoundSamples(mono, 2, 1));
  ASSERT_TRUE(movie.addSoundSamples(quad, 1, 4));
  ASSERT_TRUE(movie.addSoundSamples(pcm, 1, 2));
  movie.insertSoundMediaIntoTrack();
  float out[8];
  ASSERT_EQ(movie.readSoundTrack(0, 4, out), 4);
  EXPECT_EQ(std::vector<float>(out, out + 8),
            (std::vector<float>{0.25f, 0.25f, -0.5f, -0.5f, 1, 2, 0.5f, -1.0f}));
  Movie silent;
  EXPECT_FALSE(silent.addSoundSamples(mono, 2, 1));  // no sound track yet
}

TEST(MovieTest, OneThreadAtATime) {
  Movie movie;
  ASSERT_TRUE(movie.attachToCurrentThread());
  EXPECT_TRUE(movie.attachToCurrentThread());  // again on the same thread
  bool otherAttached = true;
  // The join comes before the flag is read, so the plain bool needs no lock.
  std::thread([&] { otherAttached = movie.attachToCurrentThread(); }).join();
  EXPECT_FALSE(otherAttached);
  bool otherDetached = true;
  std::thread([&] { otherDetached = movie.detachFromCurrentThread(); }).join();
  EXPECT_FALSE(otherDetached);
  EXPECT_TRUE(movie.detachFromCurrentThread());
  EXPECT_FALSE(movie.detachFromCurrentThread());
  // The detach above released the movie, so another thread can now take it.
  std::thread([&] { otherAttached = movie.attachToCurrentThread(); }).join();
  EXPECT_TRUE(otherAttached);
}

}  // namespace
}  // namespace tollan
