// Cameras for the camera list's tests: a device list that the test sets (and changes to plug or
// unplug a camera), or the clip cameras of one folder, as the machine's enumeration lists them.
#pragma once

#include <string>
#include <vector>

#include "platform/capture/CaptureDevice.h"
#include "platform/capture/ClipCamera.h"

namespace tollan::test {

class ListedCameras : public tollan::CaptureSystem {
 public:
  std::vector<tollan::CaptureDeviceInfo> cameras;

  std::vector<tollan::CaptureDeviceInfo> videoDevices() override { return cameras; }
  std::shared_ptr<tollan::VideoCaptureDevice> videoDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::vector<tollan::CaptureDeviceInfo> soundInputDevices() override { return {}; }
  std::shared_ptr<tollan::SoundCaptureDevice> soundDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<tollan::SoundCaptureDevice> defaultSoundInputDevice() override { return nullptr; }
};

class ClipCameras : public tollan::CaptureSystem {
 public:
  explicit ClipCameras(std::string folder) : clips_(std::move(folder)) {}

  std::vector<tollan::CaptureDeviceInfo> videoDevices() override { return clips_.devices(); }
  std::shared_ptr<tollan::VideoCaptureDevice> videoDeviceWithUniqueID(
      const std::string& uid) override {
    return clips_.deviceWithUniqueID(uid);
  }
  std::vector<tollan::CaptureDeviceInfo> soundInputDevices() override { return {}; }
  std::shared_ptr<tollan::SoundCaptureDevice> soundDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<tollan::SoundCaptureDevice> defaultSoundInputDevice() override { return nullptr; }

 private:
  tollan::ClipCameraSystem clips_;
};

}  // namespace tollan::test
