/*
 * Captures stereo sound from a queue and passes it on as mono floats. start() opens the queue,
 * checks the format it gives, sizes the buffers and only then starts the capture; from there
 * SNHandleSamplesAvailable converts each delivery and calls the delegate on the capture thread.
 * That thread uses the recorder state and the float buffer without a lock, so both are set up
 * before the queue starts and freed after it has stopped. The presence of recorderState_ marks a
 * recorder that is already started.
 */
#include "shared/audio/SNAudioRecorder.h"

#include <algorithm>
#include <cerrno>

#include "foundation/logging/KVLog.h"

namespace {

constexpr double kBufferSeconds = 0.07;
constexpr uint32_t kBufferCount = 3;
// At 4 bytes a frame this is 81920 frames, about 1.86 s at 44100 Hz.
constexpr uint32_t kMaxBufferSize = 0x50000;  // 327680

const char kHyphenLine[] = "--------------------------------------------------------";

}  // namespace

SNAudioRecorder::SNAudioRecorder()
    : SNAudioRecorder([] { return tollan::makeAlsaCaptureQueue(); }) {}

SNAudioRecorder::SNAudioRecorder(QueueFactory makeQueue) : makeQueue_(std::move(makeQueue)) {}

SNAudioRecorder::~SNAudioRecorder() {
  // The capture callback holds a bare pointer to the state, so the thread has to end before the
  // members go.
  stop();
}

void SNAudioRecorder::_setupRecorderState() {
  recorderState_ = std::make_unique<SNRecorderState>();
  recorderState_->owner = this;
  recorderState_->format = tollan::AudioStreamFormat{};  // 44100 Hz, 2 × 16 bits, 4 bytes a frame
}

// Brings the recorder back to its state before start(), so a later start can try again. The error
// text is fetched first, because the queue that explains it goes with the state.
void SNAudioRecorder::_fail(const char* what, int error) {
  std::string text = recorderState_->queue ? recorderState_->queue->describeError(error) : "";
  KVLogError(SHAudioRecorder, "Sound input could not be %s (error %i: %s)", what, error,
             text.c_str());
  recorderState_.reset();
  floatBuffer_.reset();
  floatBufferLength_ = 0;
}

int SNAudioRecorder::start() {
  if (recorderState_)
    return SNAudioSourceErrorNone;
  _setupRecorderState();
  SNRecorderState* state = recorderState_.get();
  state->queue = makeQueue_();
  // The queue works on a copy, which may come back changed; the state takes it over once it has
  // passed the check below.
  tollan::AudioStreamFormat format = state->format;
  if (int error = state->queue->open(&format)) {
    _fail("opened", error);
    return SNAudioSourceErrorInput;
  }
  _adjustGain();
  // The conversion reads two 16-bit channels a frame; an input that will not give them is unusable.
  if (format.channelsPerFrame != 2 || format.bitsPerChannel != 16 || format.bytesPerPacket != 4 ||
      format.framesPerPacket != 1) {
    _resetGain();
    _fail("opened in 16-bit stereo", -EINVAL);
    return SNAudioSourceErrorInput;
  }
  state->format = format;

  SNDeriveBufferSize(state->format, kBufferSeconds, &state->bufferByteSize);
  const uint32_t frames = state->bufferByteSize / state->format.bytesPerPacket;
  // One float a frame: the check above fixed a frame at 4 bytes, so this equals `frames`.
  floatBufferLength_ = state->bufferByteSize / 4;
  floatBuffer_ = std::make_unique<float[]>(floatBufferLength_);

  // Set before the queue starts, as the callback may run before start() returns. stop() also
  // relies on it and ignores a state without it.
  state->isRunning = true;
  state->currentPacket = 0;
  int error =
      state->queue->start(frames, kBufferCount, [state](const int16_t* samples, uint32_t packets) {
        SNHandleSamplesAvailable(state, samples, packets);
      });
  if (error) {
    _resetGain();
    _fail("started", error);
    return SNAudioSourceErrorInput;
  }
  KVLogDebug(SHAudioRecorder, "Started recording");
  return SNAudioSourceErrorNone;
}

void SNAudioRecorder::stop() {
  if (!recorderState_ || !recorderState_->isRunning)
    return;
  // Joins the capture thread, so nothing uses the state or the float buffer once it returns.
  recorderState_->queue->stop();
  recorderState_.reset();
  floatBuffer_.reset();
  floatBufferLength_ = 0;
  _resetGain();
}

void SNAudioRecorder::_handleSamplesAvailable(const float* samples, unsigned length) {
  if (delegate_)
    delegate_->audioSourceDidReceiveSamples(this, samples, length);
}

void SNHandleSamplesAvailable(SNRecorderState* state, const int16_t* samples, uint32_t packets) {
  SNAudioRecorder* recorder = state->owner;
  // A delivery longer than the float buffer is cut to fit it; the surplus frames are dropped, not
  // written past the end.
  const uint32_t k = std::min(packets, recorder->floatBufferLength_);
  float* out = recorder->floatBuffer_.get();
  // The two samples are added as int, so the sum cannot overflow 16 bits. Example: 16384 and -8192
  // give 8192, half of that is 4096, and 4096 / 32768 = 0.125. The result lies from -1.0 to just
  // below 1.0.
  for (uint32_t i = 0; i < k; ++i)
    out[i] = static_cast<float>((samples[2 * i] + samples[2 * i + 1]) * 0.5 * (1.0 / 32768.0));
  state->currentPacket += k;
  recorder->_handleSamplesAvailable(out, k);
}

void SNDeriveBufferSize(const tollan::AudioStreamFormat& format,
                        double seconds,
                        uint32_t* outBufferSize) {
  // Worked out as a double, so a large rate reaches the cap without wrapping round. At 44100 Hz: 4
  // × 44100 × 0.07 = 12348 bytes, which is 3087 frames.
  const double bytes = format.bytesPerPacket * format.sampleRate * seconds;
  *outBufferSize = bytes < kMaxBufferSize ? static_cast<uint32_t>(bytes) : kMaxBufferSize;
  KVLogDebug(SHAudioRecorder, "%s", kHyphenLine);
  KVLogDebug(SHAudioRecorder, "Buffer data:");
  KVLogDebug(SHAudioRecorder, "Byte size: %d", static_cast<int>(*outBufferSize));
  KVLogDebug(SHAudioRecorder, "Bytes per sample: %i", static_cast<int>(format.bytesPerPacket));
  KVLogDebug(SHAudioRecorder, "%s", kHyphenLine);
}

// The input level is the user's business: this system neither reads nor changes the device's
// gain, so the saved value is 0.0 and setting it does nothing.
void SNAudioRecorder::_adjustGain() {
  userInputGain_ = _inputGain();
  KVLogDebug(SHAudioRecorder, "Saved input gain (%3.2f)", userInputGain_);
  _setInputGain(0.5f);
  KVLogDebug(SHAudioRecorder, "Set input gain to 0.50");
}

// Needs the value saved by _adjustGain, so start() calls it on the failures after that step and
// not when opening fails.
void SNAudioRecorder::_resetGain() {
  _setInputGain(userInputGain_);
  KVLogDebug(SHAudioRecorder, "Reset input gain (to %3.2f)", userInputGain_);
}

float SNAudioRecorder::_inputGain() const {
  return 0.0f;
}

void SNAudioRecorder::_setInputGain(float) {}
