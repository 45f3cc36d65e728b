// Sound input as the microphone source needs it: interleaved 16-bit linear PCM from the system's
// default capture device, delivered buffer by buffer on a capture thread of its own.
//
// AudioCaptureQueue is the small interface the recorder talks to, so that tests can drive the
// recorder with a fake; AlsaCaptureQueue is the real one. A queue is used by one owner thread:
//
//   auto queue = makeAlsaCaptureQueue();
//   AudioStreamFormat format;                 // 44100 Hz, 2 channels, 16 bits
//   if (queue->open(&format) == 0 && queue->start(3087, 3, handler) == 0) ...
//   queue->stop();                            // joins the capture thread
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tollan {

// Linear PCM, signed 16-bit native-endian interleaved samples, one frame per packet.
struct AudioStreamFormat {
  double sampleRate = 44100.0;
  uint32_t channelsPerFrame = 2;
  uint32_t bitsPerChannel = 16;
  uint32_t bytesPerFrame = 4;
  uint32_t bytesPerPacket = 4;
  uint32_t framesPerPacket = 1;
};

class AudioCaptureQueue {
 public:
  // Called on the capture thread with one filled buffer: `frames` frames of interleaved samples.
  // The samples are valid only during the call.
  using Handler = std::function<void(const int16_t* samples, uint32_t frames)>;

  virtual ~AudioCaptureQueue() = default;

  // Opens the input for the format asked. On success (0) the format the input really delivers is
  // written back; otherwise the answer is a negative error code (see describeError).
  virtual int open(AudioStreamFormat* format) = 0;
  // Starts delivering buffers of `bufferFrames` frames with `bufferCount` buffers in flight.
  virtual int start(uint32_t bufferFrames, uint32_t bufferCount, Handler handler) = 0;
  // Stops at once and closes the input. When it returns, the handler is not running and does not
  // run again, so whatever it uses may be freed. A second call does nothing.
  virtual void stop() = 0;
  // Text of an error code answered by open() or start().
  virtual std::string describeError(int error) const = 0;
};

// The ALSA capture PCM `device`; the recorder always uses "default". Opening fails cleanly, with
// an error code, on a machine without a sound card.
std::unique_ptr<AudioCaptureQueue> makeAlsaCaptureQueue(std::string device = "default");

}  // namespace tollan
