/*
 * Joins the V4L2, clip and ALSA systems into the one CaptureSystem that the process uses by
 * default, and supplies the clock for their timestamps. Each call goes straight to the system
 * concerned, and no device list is kept here.
 */
#include <time.h>

#include <atomic>

#include "platform/capture/AlsaSoundInput.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/ClipCamera.h"
#include "platform/capture/V4L2Camera.h"

namespace tollan {

int64_t captureClockNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before they are multiplied; 2 s and 5 ns give 2000000005.
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

// The machine's devices: V4L2 cameras first, then the clip cameras, and ALSA's sound inputs.
class MachineCaptureSystem : public CaptureSystem {
 public:
  MachineCaptureSystem() : clips_(TOLLAN_CLIP_CAMERA_DIR) {}

  std::vector<CaptureDeviceInfo> videoDevices() override {
    std::vector<CaptureDeviceInfo> all;
    for (const V4L2Node& n : v4l2_.nodes())
      all.push_back({n.uniqueID, n.displayName});
    for (CaptureDeviceInfo& c : clips_.devices())
      all.push_back(std::move(c));
    return all;
  }

  std::shared_ptr<VideoCaptureDevice> videoDeviceWithUniqueID(const std::string& uid) override {
    // The prefix alone picks the system. An ID that starts with it is never tried as a V4L2
    // camera, even when no such clip exists.
    if (uid.rfind(ClipCameraSystem::kUniqueIDPrefix, 0) == 0)
      return clips_.deviceWithUniqueID(uid);
    return v4l2_.deviceWithUniqueID(uid);
  }

  std::vector<CaptureDeviceInfo> soundInputDevices() override {
    std::vector<CaptureDeviceInfo> all;
    for (const AlsaCaptureDevice& d : alsa_.devices())
      all.push_back({d.uniqueID, d.displayName});
    return all;
  }

  std::shared_ptr<SoundCaptureDevice> soundDeviceWithUniqueID(const std::string& uid) override {
    return alsa_.deviceWithUniqueID(uid);
  }

  std::shared_ptr<SoundCaptureDevice> defaultSoundInputDevice() override {
    return alsa_.defaultDevice();
  }

 private:
  V4L2CameraSystem v4l2_;
  ClipCameraSystem clips_;
  AlsaSoundSystem alsa_;
};

CaptureSystem& machineCaptureSystem() {
  // Built at the first call; C++ makes that initialization happen once even when threads race for
  // it.
  static MachineCaptureSystem machine;
  return machine;
}

}  // namespace

ProcessDefault<CaptureSystem>& CaptureSystem::processDefault() {
  // Hands over the function and not its result, so this line builds no machine system by itself.
  static ProcessDefault<CaptureSystem> slot(&machineCaptureSystem);
  return slot;
}

}  // namespace tollan
