// Generated test signals at 44100 samples a second, mono, full scale ±1.0, and a writer of sound
// files made from them. Nothing of this is committed as data: every test makes what it needs.
#pragma once

#include <string>
#include <vector>

namespace testsignals {

constexpr double kRate = 44100.0;

std::vector<float> sine(double hz, double amplitude, double seconds, double rate = kRate);
// A siren whose pitch sweeps from lowHz up to highHz over each period, then starts again.
std::vector<float> sawtoothSiren(double lowHz,
                                 double highHz,
                                 double periodSeconds,
                                 double amplitude,
                                 double seconds);
// Two tones taking turns, each for half of the cycle.
std::vector<float> twoToneSiren(double firstHz,
                                double secondHz,
                                double cycleSeconds,
                                double amplitude,
                                double seconds);
// A tone switched on for `duty` of each period and off for the rest.
std::vector<float> beeps(double hz,
                         double periodSeconds,
                         double duty,
                         double amplitude,
                         double seconds);
std::vector<float> whiteNoise(double sigma, double seconds, unsigned seed = 1);
std::vector<float> silence(double seconds);
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b);

// A temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes interleaved frames (channels values each, -1..1) as a sound file of libsndfile `format`.
bool writeSoundFile(const std::string& path,
                    int format,
                    int rate,
                    int channels,
                    const std::vector<float>& interleaved);

}  // namespace testsignals
