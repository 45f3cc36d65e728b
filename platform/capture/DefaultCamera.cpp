#include "platform/capture/DefaultCamera.h"

namespace tollan {

std::optional<CaptureDeviceInfo> defaultVideoDevice(const std::vector<CaptureDeviceInfo>& devices) {
  if (devices.empty())
    return std::nullopt;
  return devices.front();
}

std::optional<CaptureDeviceInfo> defaultVideoDevice(CaptureSystem& system) {
  return defaultVideoDevice(system.videoDevices());
}

const char* clipCameraFolder() {
  return TOLLAN_CLIP_CAMERA_DIR;
}

}  // namespace tollan
