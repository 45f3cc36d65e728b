#include "platform/audio/AudioCapture.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "platform/syslog/SystemLog.h"
#include "platform/thread/Thread.h"

namespace tollan {
namespace {

class AlsaCaptureQueue : public AudioCaptureQueue {
 public:
  explicit AlsaCaptureQueue(std::string device) : device_(std::move(device)) {}
  ~AlsaCaptureQueue() override {
    stop();
    close();
  }

  int open(AudioStreamFormat* format) override {
    if (pcm_)
      return -EBUSY;
    // Non-blocking, so the capture thread can wait on the device and on its stop signal at once.
    int err = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      pcm_ = nullptr;
      return err;
    }
    snd_pcm_hw_params_malloc(&hw_);
    unsigned rate = static_cast<unsigned>(std::lround(format->sampleRate));
    if ((err = snd_pcm_hw_params_any(pcm_, hw_)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_resample(pcm_, hw_, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm_, hw_, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm_, hw_, SND_PCM_FORMAT_S16)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm_, hw_, format->channelsPerFrame)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm_, hw_, &rate, nullptr)) < 0) {
      close();
      return err;
    }
    format->sampleRate = rate;
    format->bitsPerChannel = 16;
    format->bytesPerFrame = format->bytesPerPacket = 2 * format->channelsPerFrame;
    format->framesPerPacket = 1;
    channels_ = format->channelsPerFrame;
    return 0;
  }

  int start(uint32_t bufferFrames, uint32_t bufferCount, Handler handler) override {
    if (!pcm_ || thread_.joinable() || bufferFrames == 0 || bufferCount == 0)
      return -EINVAL;
    snd_pcm_uframes_t period = bufferFrames;
    snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(bufferFrames) * bufferCount;
    int err;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm_, hw_, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw_, &buffer)) < 0 ||
        (err = snd_pcm_hw_params(pcm_, hw_)) < 0)
      return err;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_malloc(&sw);
    if ((err = snd_pcm_sw_params_current(pcm_, sw)) >= 0 &&
        (err = snd_pcm_sw_params_set_avail_min(
             pcm_, sw, std::min(period, snd_pcm_uframes_t{bufferFrames}))) >= 0)
      err = snd_pcm_sw_params(pcm_, sw);
    snd_pcm_sw_params_free(sw);
    if (err < 0)
      return err;
    if ((err = snd_pcm_prepare(pcm_)) < 0 || (err = snd_pcm_start(pcm_)) < 0)
      return err;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
      return -errno;
    frames_ = bufferFrames;
    handler_ = std::move(handler);
    thread_ = Thread("com.kelvane.audio.capture", [this] { capture(); });
    return 0;
  }

  void stop() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      ssize_t written = write(wake_, &one, sizeof one);
      (void)written;  // An eventfd write of 1 cannot fail short of an overflow.
      thread_.join();
    }
    if (wake_ >= 0) {
      ::close(wake_);
      wake_ = -1;
    }
    close();
  }

  std::string describeError(int error) const override { return snd_strerror(error); }

 private:
  void close() {
    if (pcm_) {
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
    if (hw_) {
      snd_pcm_hw_params_free(hw_);
      hw_ = nullptr;
    }
  }

  // The capture thread: fills one buffer at a time and hands each full one to the handler.
  void capture() {
    std::vector<int16_t> buffer(static_cast<size_t>(frames_) * channels_);
    int count = snd_pcm_poll_descriptors_count(pcm_);
    std::vector<pollfd> fds(count > 0 ? count + 1 : 1);
    if (count > 0)
      snd_pcm_poll_descriptors(pcm_, fds.data(), count);
    fds.back() = {wake_, POLLIN, 0};
    uint32_t filled = 0;
    for (;;) {
      snd_pcm_sframes_t got = snd_pcm_readi(
          pcm_, buffer.data() + static_cast<size_t>(filled) * channels_, frames_ - filled);
      if (got == -EAGAIN) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
          break;
        if (fds.back().revents & POLLIN)
          return;
        // Plugins may use their descriptors for other things; ALSA translates (and for some
        // plugins acknowledges) what they signalled before the next read.
        unsigned short revents = 0;
        if (count > 0)
          snd_pcm_poll_descriptors_revents(pcm_, fds.data(), count, &revents);
        continue;
      }
      if (got < 0) {
        // An overrun (the handler was too slow) or a suspend: start over, dropping the partly
        // filled buffer.
        int err = snd_pcm_recover(pcm_, static_cast<int>(got), /*silent=*/1);
        if (err < 0 || (err = snd_pcm_start(pcm_)) < 0) {
          systemLogf("Audio capture from %s ended (error %i: %s)", device_.c_str(), err,
                     snd_strerror(err));
          break;
        }
        filled = 0;
        continue;
      }
      filled += static_cast<uint32_t>(got);
      if (filled == frames_) {
        handler_(buffer.data(), frames_);
        filled = 0;
      }
      pollfd wake{wake_, POLLIN, 0};
      if (poll(&wake, 1, 0) > 0)
        return;
    }
    // Wait for stop(), so that it can always join.
    pollfd wake{wake_, POLLIN, 0};
    while (poll(&wake, 1, -1) < 0 && errno == EINTR) {
    }
  }

  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_hw_params_t* hw_ = nullptr;
  uint32_t channels_ = 2;
  uint32_t frames_ = 0;
  int wake_ = -1;
  Handler handler_;
  Thread thread_;
};

}  // namespace

std::unique_ptr<AudioCaptureQueue> makeAlsaCaptureQueue(std::string device) {
  return std::make_unique<AlsaCaptureQueue>(std::move(device));
}

}  // namespace tollan
