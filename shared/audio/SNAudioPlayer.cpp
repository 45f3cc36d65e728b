#include "shared/audio/SNAudioPlayer.h"

#include <cmath>

#include "foundation/logging/KVLog.h"
#include "platform/runloop/RunLoop.h"

namespace {
constexpr double kReadSeconds = 0.05;
// The buffers are sized from the header's rate and channel count: a file outside what sound
// hardware records is refused rather than trusted with an allocation.
constexpr double kMinimumSampleRate = 8000;
constexpr double kMaximumSampleRate = 192000;
constexpr int kMaximumChannels = 8;
// _preparePlayerState's answer for such a file, whose Error line is already written.
constexpr int kUnsupportedFormat = -1;
}  // namespace

std::unique_ptr<SNAudioPlayer> SNAudioPlayer::playerWithContentsOfFile(const std::string& path) {
  return std::make_unique<SNAudioPlayer>(path);
}

SNAudioPlayer::SNAudioPlayer(std::string path)
    : SNAudioPlayer(std::move(path), tollan::RunLoop::main()) {}

SNAudioPlayer::SNAudioPlayer(std::string path, tollan::RunLoop& loop)
    : loop_(loop), filePath_(std::move(path)), playbackTimer_(loop) {}

SNAudioPlayer::~SNAudioPlayer() = default;

bool SNAudioPlayer::isPlaying() const {
  return playbackTimer_.isValid();
}

int SNAudioPlayer::start() {
  if (playbackTimer_.isValid())
    stop();
  if (int error = _preparePlayerState()) {
    if (error != kUnsupportedFormat)
      KVLogError(SHAudioPlayer, "error: %i", error);
    playerState_.reset();
    return SNAudioSourceErrorFile;
  }
  playbackTimer_.startRepeating(tollan::seconds(kReadSeconds), [this] { playbackTimerDidFire(); });
  return SNAudioSourceErrorNone;
}

void SNAudioPlayer::stop() {
  playbackTimer_.invalidate();
}

void SNAudioPlayer::playbackTimerDidFire() {
  _readSamples();
}

int SNAudioPlayer::_preparePlayerState() {
  playerState_ = std::make_unique<SNPlayerState>();
  SNPlayerState& state = *playerState_;
  if (int error = state.file.open(filePath_))
    return error;
  state.sampleRate = state.file.sampleRate();
  const int channels = state.file.channels();
  if (!(state.sampleRate >= kMinimumSampleRate && state.sampleRate <= kMaximumSampleRate) ||
      channels < 1 || channels > kMaximumChannels) {
    KVLogError(SHAudioPlayer, "Unsupported audio format: %.0f Hz, %i channels (%s)",
               state.sampleRate, channels, filePath_.c_str());
    return kUnsupportedFormat;
  }
  // Every read asks for the frames of 0.05 s rounded up, and the buffers hold exactly that many.
  state.packetsPerRead = static_cast<uint32_t>(std::ceil(state.sampleRate * kReadSeconds));
  state.readBuffer.assign(static_cast<size_t>(state.packetsPerRead) * 2, 0);
  floatBuffer_.assign(state.packetsPerRead, 0.0f);
  state.currentPacket = 0;
  return 0;
}

void SNAudioPlayer::_readSamples() {
  SNPlayerState& state = *playerState_;
  const int64_t read = state.file.readStereo16(state.readBuffer.data(), state.packetsPerRead);
  if (read == 0)
    playbackTimer_.invalidate();  // the end of the file, or a read that failed
  state.currentPacket += read;
  const int16_t* s = state.readBuffer.data();
  for (int64_t i = 0; i < read; ++i)
    floatBuffer_[i] = static_cast<float>((s[2 * i] + s[2 * i + 1]) * 0.5 * (1.0 / 32768.0));
  if (delegate_)
    delegate_->audioSourceDidReceiveSamples(this, floatBuffer_.data(), static_cast<unsigned>(read));
}
