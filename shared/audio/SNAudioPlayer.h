// The file source: reads a sound file at the pace of playback, 0.05 s of frames every 0.05 s on
// the run loop it was made for, and hands each read to the delegate as mono floats. At the end of
// the file the reads stop, and the delegate gets one last batch of length 0.
//
// Any file libsndfile reads will do: its frames arrive as 16-bit stereo (mono duplicated, other
// sample formats converted) and are mixed to mono as the microphone's are.
//
//   auto player = SNAudioPlayer::playerWithContentsOfFile("/tmp/siren.wav");
//   player->setDelegate(this);
//   player->start();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioFileReader.h"
#include "platform/runloop/RunLoop.h"
#include "shared/audio/SNAudioSource.h"

struct SNPlayerState {
  tollan::AudioFileReader file;
  double sampleRate = 0;
  uint32_t packetsPerRead = 0;
  std::vector<int16_t> readBuffer;  // packetsPerRead frames of two 16-bit channels
  int64_t currentPacket = 0;
};

class SNAudioPlayer : public SNAudioSource {
 public:
  static std::unique_ptr<SNAudioPlayer> playerWithContentsOfFile(const std::string& path);
  // Reads on `loop`, the main loop unless told otherwise.
  explicit SNAudioPlayer(std::string path);
  SNAudioPlayer(std::string path, tollan::RunLoop& loop);
  ~SNAudioPlayer() override;

  // Opens the file from its start and begins the reads. SNAudioSourceErrorFile, with the error
  // line, when the file cannot be opened; nothing is read then.
  int start() override;
  // Ends the reads; the file stays open until the next start or the player's end.
  void stop() override;
  bool isPlaying() const;

  void playbackTimerDidFire();

 private:
  int _preparePlayerState();
  void _readSamples();

  tollan::RunLoop& loop_;
  std::unique_ptr<SNPlayerState> playerState_;
  std::string filePath_;
  tollan::Timer playbackTimer_;
  std::vector<float> floatBuffer_;
};
