#include "platform/capture/DefaultCamera.h"

#include <gtest/gtest.h>

namespace tollan {
namespace {

class ListedCameras : public CaptureSystem {
 public:
  explicit ListedCameras(std::vector<CaptureDeviceInfo> cameras) : cameras_(std::move(cameras)) {}
  std::vector<CaptureDeviceInfo> videoDevices() override { return cameras_; }
  std::shared_ptr<VideoCaptureDevice> videoDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::vector<CaptureDeviceInfo> soundInputDevices() override { return {}; }
  std::shared_ptr<SoundCaptureDevice> soundDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<SoundCaptureDevice> defaultSoundInputDevice() override { return nullptr; }

 private:
  std::vector<CaptureDeviceInfo> cameras_;
};

TEST(DefaultCameraTest, IsTheFirstCameraOfTheEnumeration) {
  const CaptureDeviceInfo usb{"usb-Vendor_Cam_0001-video-index0", "Cam"};
  const CaptureDeviceInfo hall{"clip:hall.mp4", "hall"};
  const CaptureDeviceInfo yard{"clip:yard.mp4", "yard"};
  struct Case {
    const char* what;
    std::vector<CaptureDeviceInfo> listed;
    std::optional<std::string> expected;
  } cases[] = {
      {"no camera", {}, std::nullopt},
      {"a V4L2 camera before the clips", {usb, hall, yard}, usb.uniqueID},
      {"clips only", {hall, yard}, hall.uniqueID},
  };
  for (const Case& c : cases) {
    ListedCameras system(c.listed);
    auto chosen = defaultVideoDevice(system);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.what;
    if (chosen) {
      EXPECT_EQ(chosen->uniqueID, *c.expected) << c.what;
      EXPECT_FALSE(chosen->displayName.empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tollan
