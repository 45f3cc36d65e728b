#include "platform/media/Movie.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tollan {

Movie::Movie() = default;

bool Movie::attachToCurrentThread() {
  std::thread::id none{};
  std::thread::id self = std::this_thread::get_id();
  if (owner_.compare_exchange_strong(none, self))
    return true;
  return none == self;
}

bool Movie::detachFromCurrentThread() {
  std::thread::id self = std::this_thread::get_id();
  return owner_.compare_exchange_strong(self, std::thread::id{});
}

bool Movie::isAttachedToCurrentThread() const {
  return owner_.load() == std::this_thread::get_id();
}

void Movie::setCurrentTime(MediaTime time) {
  if (time.isIndefinite()) {
    currentTime_ = 0;
    return;
  }
  currentTime_ = std::max<int64_t>(0, time.convertedTo(kTimeScale).value);
}

MediaTime Movie::currentTime() const {
  return MediaTime{currentTime_, kTimeScale, 0};
}

void Movie::addImage(MovieImageData jpeg, int width, int height, double durationSeconds) {
  MovieImage image;
  image.jpeg = std::move(jpeg);
  image.width = width;
  image.height = height;
  image.time = currentTime_;
  image.duration = std::max<int64_t>(0, std::llround(durationSeconds * kTimeScale));
  auto at = std::upper_bound(images_.begin(), images_.end(), image.time,
                             [](int64_t t, const MovieImage& i) { return t < i.time; });
  images_.insert(at, std::move(image));
  currentTime_ += std::max<int64_t>(0, std::llround(durationSeconds * kTimeScale));
}

int64_t Movie::pictureDuration() const {
  int64_t end = 0;
  for (const MovieImage& image : images_)
    end = std::max(end, image.time + image.duration);
  return end;
}

bool Movie::createSoundTrack(int sampleRate) {
  if (hasSoundTrack() || sampleRate <= 0)
    return false;
  soundRate_ = sampleRate;
  return true;
}

bool Movie::addSoundSamples(const float* interleaved, int64_t frames, int channels) {
  if (!hasSoundTrack() || channels <= 0 || frames <= 0 || interleaved == nullptr)
    return frames == 0 && hasSoundTrack();
  size_t start = media_.size();
  media_.resize(start + static_cast<size_t>(frames) * kSoundChannels);
  float* out = media_.data() + start;
  if (channels == kSoundChannels) {
    std::memcpy(out, interleaved, static_cast<size_t>(frames) * kSoundChannels * sizeof(float));
    return true;
  }
  for (int64_t i = 0; i < frames; ++i) {
    const float* in = interleaved + i * channels;
    out[2 * i] = in[0];
    out[2 * i + 1] = channels == 1 ? in[0] : in[1];
  }
  return true;
}

bool Movie::addSoundSamples(const int16_t* interleaved, int64_t frames, int channels) {
  if (!hasSoundTrack() || channels <= 0 || frames <= 0 || interleaved == nullptr)
    return frames == 0 && hasSoundTrack();
  std::vector<float> converted(static_cast<size_t>(frames) * channels);
  for (size_t i = 0; i < converted.size(); ++i)
    converted[i] = static_cast<float>(interleaved[i]) / 32768.0f;
  return addSoundSamples(converted.data(), frames, channels);
}

void Movie::insertSoundMediaIntoTrack() {
  mediaInTrack_ = hasSoundTrack();
}

int64_t Movie::framesFromMovieUnits(int64_t units) const {
  if (units <= 0 || soundRate_ <= 0)
    return 0;
  return static_cast<int64_t>(static_cast<__int128>(units) * soundRate_ / kTimeScale);
}

void Movie::deleteSoundTrackHead(int64_t movieUnits) {
  int64_t frames = framesFromMovieUnits(movieUnits);
  int64_t fromSilence = std::min(frames, trackSilenceFrames_);
  trackSilenceFrames_ -= fromSilence;
  trackSkipFrames_ = std::min(soundMediaFrames(), trackSkipFrames_ + (frames - fromSilence));
}

void Movie::insertSoundTrackSilence(int64_t movieUnits) {
  trackSilenceFrames_ += framesFromMovieUnits(movieUnits);
}

int64_t Movie::soundTrackFrames() const {
  if (!mediaInTrack_)
    return 0;
  return trackSilenceFrames_ + std::max<int64_t>(0, soundMediaFrames() - trackSkipFrames_);
}

int64_t Movie::readSoundTrack(int64_t from, int64_t count, float* out) const {
  int64_t total = soundTrackFrames();
  if (from < 0 || count <= 0 || from >= total)
    return 0;
  count = std::min(count, total - from);
  int64_t done = 0;
  if (from < trackSilenceFrames_) {
    int64_t silent = std::min(count, trackSilenceFrames_ - from);
    std::fill(out, out + silent * kSoundChannels, 0.0f);
    done = silent;
  }
  if (done < count) {
    int64_t mediaFrame = from + done - trackSilenceFrames_ + trackSkipFrames_;
    std::memcpy(out + done * kSoundChannels, media_.data() + mediaFrame * kSoundChannels,
                static_cast<size_t>(count - done) * kSoundChannels * sizeof(float));
  }
  return count;
}

MediaTime Movie::duration() const {
  int64_t sound = 0;
  if (soundRate_ > 0) {
    sound = static_cast<int64_t>(
        (static_cast<__int128>(soundTrackFrames()) * kTimeScale + soundRate_ - 1) / soundRate_);
  }
  return MediaTime{std::max(pictureDuration(), sound), kTimeScale, 0};
}

void Movie::clear() {
  std::vector<MovieImage>().swap(images_);
  std::vector<float>().swap(media_);
  currentTime_ = 0;
  soundRate_ = 0;
  mediaInTrack_ = false;
  trackSkipFrames_ = 0;
  trackSilenceFrames_ = 0;
}

}  // namespace tollan
