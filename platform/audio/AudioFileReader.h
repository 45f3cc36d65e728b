// Reads a sound file (WAV, AIFF, FLAC, ... whatever libsndfile knows) as interleaved 16-bit stereo
// frames, the layout of the microphone's buffers: a mono file gives each sample on both channels,
// a file of more channels gives its first two, and other sample formats are converted.
//
//   AudioFileReader reader;
//   if (reader.open(path) == 0)
//     while (int64_t n = reader.readStereo16(frames, 2205)) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;  // libsndfile's SNDFILE

namespace tollan {

class AudioFileReader {
 public:
  AudioFileReader() = default;
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  // Opens the file for reading, closing one open before. Answers 0 or a libsndfile error code
  // (see describeError).
  int open(const std::string& path);
  void close();
  bool isOpen() const { return file_ != nullptr; }

  double sampleRate() const { return sampleRate_; }
  int channels() const { return channels_; }
  int64_t frameCount() const { return frameCount_; }

  // Reads up to `frames` frames into `out` (room for 2 × frames samples) from the current
  // position. Answers the number of frames read: 0 at the end of the file or after a failure.
  int64_t readStereo16(int16_t* out, int64_t frames);

  static std::string describeError(int error);

 private:
  ::sf_private_tag* file_ = nullptr;
  double sampleRate_ = 0;
  int channels_ = 0;
  int64_t frameCount_ = 0;
  std::vector<float> scratch_;
};

}  // namespace tollan
