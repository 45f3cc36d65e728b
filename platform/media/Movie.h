// A movie held in memory while it is being recorded: a picture track of JPEG images, each placed
// at its own time for its own duration, and a stereo sound track of float samples. The recorder
// appends to it from the capture threads and hands it to MovieExport.h, which writes an MPEG-4
// file from it; nothing here touches the disk.
//
// Sound is kept as QuickTime keeps it: samples are first added to the sound media, and only the
// track's edit decides which of them play from time 0. Post-processing inserts the whole media at
// the start and then cuts or pads the head so that sound and picture begin together.
//
//   Movie movie;
//   movie.setCurrentTime(MediaTime{0, 600, 0});
//   movie.addImage(jpeg, 640, 480, 0.05);
//   movie.createSoundTrack(48000);
//   movie.addSoundSamples(stereo, frames);
//   movie.insertSoundMediaIntoTrack();
//   movie.deleteSoundTrackHead(180);   // 0.3 s in movie units
//
// Threading: a movie is used by one thread at a time. A user brackets its work with
// attachToCurrentThread() and detachFromCurrentThread(); an attach while another thread holds the
// movie fails, as it does with the platform's movie toolkit. The operations themselves do not lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/media/MediaTime.h"

namespace tollan {

// Encoded bytes of one picture, shared read-only.
using MovieImageData = std::shared_ptr<const std::vector<uint8_t>>;

struct MovieImage {
  MovieImageData jpeg;
  int width = 0;
  int height = 0;
  int64_t time = 0;      // movie units from the movie's start
  int64_t duration = 0;  // movie units
};

class Movie {
 public:
  // Units per second of movie times (the platform's default movie time scale).
  static constexpr int32_t kTimeScale = 600;
  static constexpr int kSoundChannels = 2;

  Movie();
  Movie(const Movie&) = delete;
  Movie& operator=(const Movie&) = delete;

  bool attachToCurrentThread();
  bool detachFromCurrentThread();
  bool isAttachedToCurrentThread() const;

  // Picture. The next image goes at the current time; times before 0 count as 0.
  void setCurrentTime(MediaTime time);
  MediaTime currentTime() const;
  // Adds the image at the current time for `durationSeconds` and moves the current time past it.
  // Images are kept in time order.
  void addImage(MovieImageData jpeg, int width, int height, double durationSeconds);
  const std::vector<MovieImage>& images() const { return images_; }
  // End of the last image, in movie units.
  int64_t pictureDuration() const;

  // Sound media: interleaved stereo float samples at one sample rate, one media unit a frame.
  bool hasSoundTrack() const { return soundRate_ > 0; }
  // Makes the sound track with the rate as its media time scale; false if one exists already or
  // the rate is not positive.
  bool createSoundTrack(int sampleRate);
  int soundSampleRate() const { return soundRate_; }
  // Appends `frames` frames of `channels` interleaved channels. One channel is taken as both; of
  // more than two, the first two are kept. False without a sound track.
  bool addSoundSamples(const float* interleaved, int64_t frames, int channels = kSoundChannels);
  bool addSoundSamples(const int16_t* interleaved, int64_t frames, int channels = kSoundChannels);
  int64_t soundMediaFrames() const { return static_cast<int64_t>(media_.size()) / kSoundChannels; }

  // Sound track edits, in movie units.
  // Places the whole sound media at time 0 (rate 1.0); before this the track plays nothing.
  void insertSoundMediaIntoTrack();
  // Removes the first `movieUnits` of the track's sound.
  void deleteSoundTrackHead(int64_t movieUnits);
  // Puts `movieUnits` of silence before the track's sound.
  void insertSoundTrackSilence(int64_t movieUnits);
  // Sample frames the track plays, silence included.
  int64_t soundTrackFrames() const;
  // Copies up to `count` frames of the track from frame `from` into `out` (interleaved stereo);
  // answers the number copied.
  int64_t readSoundTrack(int64_t from, int64_t count, float* out) const;

  // The longer of the two tracks, in movie units.
  MediaTime duration() const;

  // Frees every image and sample; the movie is empty afterwards.
  void clear();

 private:
  int64_t framesFromMovieUnits(int64_t units) const;

  std::atomic<std::thread::id> owner_{};
  std::vector<MovieImage> images_;
  int64_t currentTime_ = 0;
  int soundRate_ = 0;
  std::vector<float> media_;
  bool mediaInTrack_ = false;
  int64_t trackSkipFrames_ = 0;     // media frames cut from the head
  int64_t trackSilenceFrames_ = 0;  // silent frames before the media
};

}  // namespace tollan
