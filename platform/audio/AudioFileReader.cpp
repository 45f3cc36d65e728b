#include "platform/audio/AudioFileReader.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace tollan {

AudioFileReader::~AudioFileReader() {
  close();
}

int AudioFileReader::open(const std::string& path) {
  close();
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file)
    return sf_error(nullptr);
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    return SF_ERR_MALFORMED_FILE;
  }
  file_ = file;
  sampleRate_ = info.samplerate;
  channels_ = info.channels;
  frameCount_ = info.frames;
  return 0;
}

void AudioFileReader::close() {
  if (file_) {
    sf_close(file_);
    file_ = nullptr;
  }
  sampleRate_ = 0;
  channels_ = 0;
  frameCount_ = 0;
  scratch_.clear();
}

// Every format is read as floats at full scale ±1.0 and converted here: libsndfile's own
// conversion of floating-point files to 16-bit integers leaves them unscaled (0.5 becomes 0) or
// scales them to the file's peak, and wraps values beyond full scale around.
int64_t AudioFileReader::readStereo16(int16_t* out, int64_t frames) {
  if (!file_ || frames <= 0)
    return 0;
  scratch_.resize(static_cast<size_t>(frames) * channels_);
  sf_count_t got = std::max<sf_count_t>(sf_readf_float(file_, scratch_.data(), frames), 0);
  auto toInt16 = [](float x) {
    return static_cast<int16_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L));
  };
  for (sf_count_t i = 0; i < got; ++i) {
    const float* frame = &scratch_[static_cast<size_t>(i) * channels_];
    out[2 * i] = toInt16(frame[0]);
    out[2 * i + 1] = toInt16(channels_ == 1 ? frame[0] : frame[1]);
  }
  return got;
}

std::string AudioFileReader::describeError(int error) {
  return sf_error_number(error);
}

}  // namespace tollan
