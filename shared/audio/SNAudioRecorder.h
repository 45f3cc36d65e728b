// The microphone source: records the system's default capture device at 44.1 kHz, two channels,
// 16 bits, with three buffers of 0.07 s in flight, and hands each buffer to the delegate as mono
// floats (the average of the two channels) on the capture thread.
//
// The capture itself is behind tollan::AudioCaptureQueue: ALSA in the product, a fake in tests.
// start() and stop() come from one thread (the main thread); stop() returns only once the capture
// thread has stopped, so no batch is delivered after it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio/AudioCapture.h"
#include "shared/audio/SNAudioSource.h"

class SNAudioRecorder;

struct SNRecorderState {
  SNAudioRecorder* owner = nullptr;
  tollan::AudioStreamFormat format;
  std::unique_ptr<tollan::AudioCaptureQueue> queue;
  uint32_t bufferByteSize = 0;
  int64_t currentPacket = 0;
  bool isRunning = false;
};

class SNAudioRecorder : public SNAudioSource {
 public:
  using QueueFactory = std::function<std::unique_ptr<tollan::AudioCaptureQueue>()>;

  // Records from ALSA's default capture device.
  SNAudioRecorder();
  explicit SNAudioRecorder(QueueFactory makeQueue);
  ~SNAudioRecorder() override;

  // SNAudioSourceErrorInput, with an error line, when the input cannot be opened or started.
  int start() override;
  void stop() override;
  bool isRecording() const { return recorderState_ != nullptr; }

  // Called by SNHandleSamplesAvailable on the capture thread with one converted buffer.
  void _handleSamplesAvailable(const float* samples, unsigned length);

 private:
  friend void SNHandleSamplesAvailable(SNRecorderState* state,
                                       const int16_t* samples,
                                       uint32_t packets);
  void _setupRecorderState();
  void _adjustGain();
  void _resetGain();
  float _inputGain() const;
  void _setInputGain(float gain);
  void _fail(const char* what, int error);

  QueueFactory makeQueue_;
  std::unique_ptr<SNRecorderState> recorderState_;
  std::unique_ptr<float[]> floatBuffer_;
  uint32_t floatBufferLength_ = 0;
  float userInputGain_ = 0.0f;
};

// The capture callback: converts `packets` stereo frames to mono floats in the recorder's buffer
// and hands them to the recorder.
void SNHandleSamplesAvailable(SNRecorderState* state, const int16_t* samples, uint32_t packets);

// Bytes of a buffer that holds `seconds` of sound in `format`, at most 327680.
void SNDeriveBufferSize(const tollan::AudioStreamFormat& format,
                        double seconds,
                        uint32_t* outBufferSize);
