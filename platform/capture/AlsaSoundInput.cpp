/*
 * Lists ALSA capture devices and reads float sound from one of them on a thread of its own.
 * AlsaSoundSystem walks the cards and hands out an AlsaSoundDevice, which goes through open(),
 * startCapture(), stopCapture() and close(); starting needs an open handle, and closing stops
 * first. The capture thread polls the PCM together with an eventfd through which stopCapture()
 * wakes it. Handle, planes and handler are shared with that thread without a lock, so they are set
 * before it starts and torn down only after it is joined.
 */
#include "platform/capture/AlsaSoundInput.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/thread/Thread.h"

namespace tollan {

namespace {

constexpr unsigned kRate = 44100;
constexpr unsigned kChannels = 2;
// The sound thread can be held up while the video thread waits for the main thread; half a
// second of buffer keeps the input from overrunning meanwhile.
constexpr unsigned kBufferMicroseconds = 500000;
constexpr unsigned kPeriodMicroseconds = 20000;

class AlsaSoundDevice : public SoundCaptureDevice {
 public:
  AlsaSoundDevice(std::string uid, std::string name, std::string pcm)
      : uid_(std::move(uid)), name_(std::move(name)), pcm_(std::move(pcm)) {}
  ~AlsaSoundDevice() override { close(); }

  std::string uniqueID() const override { return uid_; }
  std::string localizedDisplayName() const override { return name_; }

  bool open(std::string* error) override {
    if (handle_)
      return true;
    // Non-blocking mode makes a read without data return -EAGAIN, so the thread waits in poll(),
    // where a stop can wake it, and not inside ALSA.
    int r = snd_pcm_open(&handle_, pcm_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (r < 0) {
      handle_ = nullptr;
      *error = "Could not open the sound input " + name_ + ": " + snd_strerror(r);
      return false;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = kRate, channels = kChannels, buffer = kBufferMicroseconds,
             period = kPeriodMicroseconds;
    int dir = 0;
    if ((r = snd_pcm_hw_params_any(handle_, hw)) < 0 ||
        (r = snd_pcm_hw_params_set_access(handle_, hw, SND_PCM_ACCESS_RW_NONINTERLEAVED)) < 0 ||
        (r = snd_pcm_hw_params_set_format(handle_, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0 ||
        (r = snd_pcm_hw_params_set_channels_near(handle_, hw, &channels)) < 0 ||
        (r = snd_pcm_hw_params_set_rate_near(handle_, hw, &rate, &dir)) < 0 ||
        (r = snd_pcm_hw_params_set_buffer_time_near(handle_, hw, &buffer, &dir)) < 0 ||
        (r = snd_pcm_hw_params_set_period_time_near(handle_, hw, &period, &dir)) < 0 ||
        (r = snd_pcm_hw_params(handle_, hw)) < 0) {
      *error = "The sound input " + name_ + " does not take 32-bit float: " + snd_strerror(r);
      // A failed setup leaves handle_ null, so a non-null handle_ stands for a configured input
      // and open() can be tried again.
      snd_pcm_close(handle_);
      handle_ = nullptr;
      return false;
    }
    snd_pcm_uframes_t periodFrames = 0;
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir);
    // The _near setters write back what they settled on, so rate and channels may differ from the
    // request; buffer sizes and times are worked out from these values.
    rate_ = int(rate);
    channels_ = int(channels);
    // Without a reported period 20 ms are used, for example 48000 / 50 = 960 frames.
    periodFrames_ = periodFrames > 0 ? periodFrames : rate / 50;
    return true;
  }

  void close() override {
    stopCapture();
    if (handle_)
      snd_pcm_close(handle_);
    handle_ = nullptr;
  }

  bool startCapture(BufferHandler handler, std::string* error) override {
    stopCapture();
    if (!handle_) {
      *error = "The sound input is not open";
      return false;
    }
    int r = snd_pcm_prepare(handle_);
    if (r >= 0)
      r = snd_pcm_start(handle_);
    if (r < 0) {
      *error = "Could not start the sound input " + name_ + ": " + snd_strerror(r);
      return false;
    }
    // Planes, handler and stop descriptor have to be in place before the thread starts, because
    // run() reads them at once. Each plane holds one period, the most that a single read asks for.
    planes_.assign(size_t(channels_), std::vector<float>(periodFrames_));
    handler_ = std::move(handler);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = Thread("com.kelvane.capture.sound", [this] { run(); });
    return true;
  }

  void stopCapture() override {
    if (thread_.joinable()) {
      // The eventfd ends the thread's poll() at once. Only after the join may the PCM be dropped
      // and the descriptor closed, since run() uses both until it returns.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
      thread_.join();
      snd_pcm_drop(handle_);
    }
    if (stopFd_ >= 0)
      ::close(stopFd_);
    stopFd_ = -1;
    handler_ = nullptr;
  }

 private:
  void run() {
    const int count = snd_pcm_poll_descriptors_count(handle_);
    std::vector<pollfd> fds(size_t(count > 0 ? count : 0) + 1);
    snd_pcm_poll_descriptors(handle_, fds.data(), unsigned(count));
    // The stop descriptor sits behind ALSA's own, which is why the loop finds it with fds.back().
    fds[size_t(count)] = {stopFd_, POLLIN, 0};
    std::vector<void*> pointers(planes_.size());
    std::vector<const float*> constPlanes(planes_.size());
    for (size_t c = 0; c < planes_.size(); ++c) {
      pointers[c] = planes_[c].data();
      constPlanes[c] = planes_[c].data();
    }
    for (;;) {
      for (auto& f : fds)
        f.revents = 0;
      // After a second without events the loop reads anyway; with no data that gives -EAGAIN and
      // another wait.
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
        return;
      if (fds.back().revents)
        return;
      snd_pcm_sframes_t got = snd_pcm_readn(handle_, pointers.data(), periodFrames_);
      if (got == -EAGAIN)
        continue;
      if (got < 0) {
        // An overrun: start again and carry on with a gap.
        if (snd_pcm_recover(handle_, int(got), 1) < 0)
          return;
        // Recovery only prepares the stream again; it has to be started for samples to flow.
        snd_pcm_start(handle_);
        continue;
      }
      if (got == 0)
        continue;
      // The buffer's first sample was taken `delay + got` frames before now.
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(handle_, &delay) < 0 || delay < 0)
        delay = 0;
      SoundBuffer buffer;
      buffer.sampleRate = rate_;
      buffer.channels = channels_;
      buffer.frameCount = int(got);
      buffer.planes = constPlanes.data();
      buffer.duration = int64_t(got) * 1000000000LL / rate_;
      // With 882 frames read at 44100 Hz and 441 more waiting, the first sample is 1323 frames
      // old, so the stamp lies 30 ms before now and the duration is 20 ms.
      buffer.presentationTime = captureClockNow() - int64_t(delay + got) * 1000000000LL / rate_;
      // The handler runs on this thread and the next read overwrites the planes, so samples that
      // are to be kept have to be copied here.
      handler_(buffer);
    }
  }

  std::string uid_;
  std::string name_;
  std::string pcm_;
  snd_pcm_t* handle_ = nullptr;
  int rate_ = int(kRate);
  int channels_ = int(kChannels);
  snd_pcm_uframes_t periodFrames_ = kRate / 50;
  std::vector<std::vector<float>> planes_;
  BufferHandler handler_;
  int stopFd_ = -1;
  Thread thread_;
};

}  // namespace

std::vector<AlsaCaptureDevice> AlsaSoundSystem::devices() const {
  std::vector<AlsaCaptureDevice> found;
  int card = -1;
  // Starting from -1 asks for the first card, and -1 comes back after the last one. A card that
  // cannot be opened or queried is passed over.
  while (snd_card_next(&card) == 0 && card >= 0) {
    char hw[32];
    std::snprintf(hw, sizeof hw, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, hw, 0) < 0)
      continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    const std::string cardID = snd_ctl_card_info_get_id(info);
    const std::string cardName = snd_ctl_card_info_get_name(info);
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      snd_pcm_info_t* pcm;
      snd_pcm_info_alloca(&pcm);
      snd_pcm_info_set_device(pcm, unsigned(device));
      snd_pcm_info_set_subdevice(pcm, 0);
      snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_CAPTURE);
      if (snd_ctl_pcm_info(ctl, pcm) < 0)
        continue;  // playback only
      AlsaCaptureDevice d;
      // A card with the ID "PCH" and device 0 gives "alsa:PCH,0".
      d.uniqueID = "alsa:" + cardID + "," + std::to_string(device);
      d.displayName = cardName + ": " + snd_pcm_info_get_name(pcm);
      d.card = card;
      d.device = device;
      found.push_back(std::move(d));
    }
    snd_ctl_close(ctl);
  }
  return found;
}

std::shared_ptr<SoundCaptureDevice> AlsaSoundSystem::deviceWithUniqueID(
    const std::string& uid) const {
  // The list is made anew for each lookup, so the card number that goes into the PCM name is the
  // current one.
  for (const AlsaCaptureDevice& d : devices()) {
    if (d.uniqueID != uid)
      continue;
    // plughw converts to float and the rates we ask for; the name holds two numbers only.
    char pcm[48];
    std::snprintf(pcm, sizeof pcm, "plughw:%d,%d", d.card, d.device);
    return std::make_shared<AlsaSoundDevice>(d.uniqueID, d.displayName, pcm);
  }
  return nullptr;
}

std::shared_ptr<SoundCaptureDevice> AlsaSoundSystem::defaultDevice() const {
  auto all = devices();
  // The lookup enumerates a second time, so the result is also null when the first device has
  // vanished in between.
  return all.empty() ? nullptr : deviceWithUniqueID(all.front().uniqueID);
}

std::shared_ptr<SoundCaptureDevice> AlsaSoundSystem::nullInputDevice() {
  // This ID has no comma, unlike the enumerated ones, so deviceWithUniqueID() never answers it.
  return std::make_shared<AlsaSoundDevice>("alsa:null", "null", "null");
}

}  // namespace tollan
