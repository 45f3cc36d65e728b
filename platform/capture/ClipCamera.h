// Clip cameras: every video file in a folder (the build setting TOLLAN_CLIP_CAMERA_DIR in the
// product) is a camera whose unique ID is "clip:" followed by the file name. A clip camera
// decodes its file with FFmpeg and delivers it at the requested size, layout and rate on a
// capture thread, looping at the end, so the daemon, the demo and tests run on prepared scenes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureDevice.h"

namespace tollan {

class ClipCameraSystem {
 public:
  enum class Pacing {
    kRealTime,       // frames 1/fps apart in real time, like a camera
    kAsFastAsTaken,  // the next frame as soon as the handler returns (tests); timestamps still
                     // advance by 1/fps
  };

  explicit ClipCameraSystem(std::string folder, Pacing pacing = Pacing::kRealTime);

  static constexpr const char* kUniqueIDPrefix = "clip:";

  std::vector<CaptureDeviceInfo> devices() const;
  // Null unless the ID names a video file of the folder as listed.
  std::shared_ptr<VideoCaptureDevice> deviceWithUniqueID(const std::string& uid) const;

 private:
  std::string folder_;
  Pacing pacing_;
};

}  // namespace tollan
