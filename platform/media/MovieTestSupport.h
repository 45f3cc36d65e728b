// Test material for movie code: synthetic camera frames and sound, and a probe that opens an
// MPEG-4 file again with libavformat and decodes it, so tests check what a player would see.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tollan::testing {

// A flat YUYV frame of one video-range colour.
std::vector<uint8_t> makeFlatYuyv(int width, int height, uint8_t y, uint8_t cb, uint8_t cr);
// A camera-like YUYV scene: a lit wall with sensor noise and a block that moves with `index`.
std::vector<uint8_t> makeSceneYuyv(int width, int height, int index);
// A sine tone of `frames` interleaved frames.
std::vector<float> makeTone(int64_t frames,
                            int sampleRate,
                            double frequency,
                            int channels,
                            float amplitude = 0.5f);

struct MovieProbe {
  bool opened = false;
  std::string majorBrand;
  double duration = 0.0;  // the file's, seconds

  bool hasVideo = false;
  std::string videoCodec;
  int width = 0;
  int height = 0;
  double frameRate = 0.0;  // average
  double videoDuration = 0.0;
  std::vector<double> frameLuma;  // mean luma of each decoded picture, in output order

  bool hasAudio = false;
  std::string audioCodec;
  int channels = 0;
  int sampleRate = 0;
  double audioDuration = 0.0;
  std::vector<float> left;  // decoded samples, presentation order
  std::vector<float> right;
};

MovieProbe probeMovie(const std::vector<uint8_t>& bytes);
MovieProbe probeMovieFile(const std::string& path);

// Seconds from the start of the decoded sound to the first sample louder than `threshold`;
// -1 if none is.
double soundOnset(const std::vector<float>& samples, int sampleRate, float threshold = 0.1f);

}  // namespace tollan::testing
