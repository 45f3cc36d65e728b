/*
 * Generates test sounds as vectors of float samples and stores such vectors as sound files.
 * Durations in seconds become sample counts in one shared helper, and both sirens hand a pitch
 * function to a common oscillator that accumulates phase. The generators keep no state between
 * calls, so equal arguments give equal samples.
 */
#include "shared/audio/TestSignals.h"

#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace testsignals {

namespace {
size_t samplesOf(double seconds, double rate = kRate) {
  // Rounds to the nearest sample, so a product just below a whole number does not lose one.
  // `seconds` must not be negative, as the result is unsigned.
  return static_cast<size_t>(std::llround(seconds * rate));
}

// A tone whose pitch at each moment is `hzAt(t)`, its phase running on without jumps.
template <typename Pitch>
std::vector<float> glide(Pitch hzAt, double amplitude, double seconds) {
  std::vector<float> out(samplesOf(seconds));
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Summing small steps keeps the wave continuous when the pitch changes; sin(2π · hz · t) would
    // jump there. The step comes before the sample, so the first value is already one step in.
    phase += 2.0 * M_PI * hzAt(i / kRate) / kRate;
    out[i] = static_cast<float>(amplitude * std::sin(phase));
  }
  return out;
}
}  // namespace

std::vector<float> sine(double hz, double amplitude, double seconds, double rate) {
  std::vector<float> out(samplesOf(seconds, rate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * i / rate));
  return out;
}

std::vector<float> sawtoothSiren(double lowHz,
                                 double highHz,
                                 double periodSeconds,
                                 double amplitude,
                                 double seconds) {
  return glide(
      [&](double t) {
        // With a sweep of 1000 to 2000 Hz over 0.5 s, t = 0.6 leaves 0.1, position 0.2 and 1200
        // Hz.
        double position = std::fmod(t, periodSeconds) / periodSeconds;
        return lowHz + (highHz - lowHz) * position;
      },
      amplitude, seconds);
}

std::vector<float> twoToneSiren(double firstHz,
                                double secondHz,
                                double cycleSeconds,
                                double amplitude,
                                double seconds) {
  return glide(
      [&](double t) { return std::fmod(t, cycleSeconds) < cycleSeconds / 2 ? firstHz : secondHz; },
      amplitude, seconds);
}

std::vector<float> beeps(double hz,
                         double periodSeconds,
                         double duty,
                         double amplitude,
                         double seconds) {
  std::vector<float> out(samplesOf(seconds));
  for (size_t i = 0; i < out.size(); ++i) {
    double t = i / kRate;
    bool on = std::fmod(t, periodSeconds) < duty * periodSeconds;
    // The phase follows the overall time, so a beep may begin in mid-wave.
    out[i] = on ? static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * t)) : 0.0f;
  }
  return out;
}

std::vector<float> whiteNoise(double sigma, double seconds, unsigned seed) {
  // Samples are not clipped, so a large sigma can exceed ±1.
  std::mt19937 random(seed);
  std::normal_distribution<float> value(0.0f, static_cast<float>(sigma));
  std::vector<float> out(samplesOf(seconds));
  for (float& x : out)
    x = value(random);
  return out;
}

std::vector<float> silence(double seconds) {
  return std::vector<float>(samplesOf(seconds), 0.0f);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TempFolder::TempFolder() {
  // mkdtemp replaces the six X's in place; if it fails, `path_` stays empty and the destructor
  // removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "tollan-audio.XXXXXX").string();
  if (mkdtemp(pattern.data()))
    path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty())
    std::filesystem::remove_all(path_, ignored);
}

bool writeSoundFile(const std::string& path,
                    int format,
                    int rate,
                    int channels,
                    const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file)
    return false;
  // Values that do not fill a last frame are dropped: 7 values in 2 channels make 3 frames.
  sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  bool ok = sf_writef_float(file, interleaved.data(), frames) == frames;
  // Closing comes first in the condition, so the file is closed even after a short write.
  return sf_close(file) == 0 && ok;
}

}  // namespace testsignals
