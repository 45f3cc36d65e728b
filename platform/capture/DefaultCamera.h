// The default camera: the one used when the settings enable none. The daemon's surveillance
// controller arms it and the settings pane shows it as enabled, so both ask this one rule on the
// same enumeration, and a camera the pane shows as the default is the camera the daemon opens.
//
//   std::optional<CaptureDeviceInfo> camera = defaultVideoDevice(CaptureSystem::shared());
//
// The rule is the first camera of the enumeration: V4L2 cameras come before clip cameras, each in
// the order its listing gives, so a plugged-in camera wins over prepared scenes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/capture/CaptureDevice.h"

namespace tollan {

// The default of a device list as videoDevices() answers it; none for an empty list.
std::optional<CaptureDeviceInfo> defaultVideoDevice(const std::vector<CaptureDeviceInfo>& devices);
// The default of the system's current enumeration.
std::optional<CaptureDeviceInfo> defaultVideoDevice(CaptureSystem& system);

// The folder whose video files are the machine's clip cameras (the build setting
// TOLLAN_CLIP_CAMERA_DIR), for code that follows the folder's changes.
const char* clipCameraFolder();

}  // namespace tollan
