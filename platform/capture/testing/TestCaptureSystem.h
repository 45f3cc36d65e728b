// A capture system for tests: fake cameras by ID, the clip cameras of a folder, one default fake
// sound input and any others the test adds. While it exists it is CaptureSystem::shared(), so the
// code under test finds its devices the way it finds the machine's.
//
//   TestCaptureSystem cameras;
//   auto camera = cameras.addCamera("cam");   // then camera->push() delivers a frame
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/CaptureDevice.h"
#include "platform/capture/ClipCamera.h"
#include "platform/capture/testing/FakeCaptureDevices.h"
#include "platform/inject/ProcessDefault.h"

namespace tollan {

class TestCaptureSystem : public CaptureSystem {
 public:
  explicit TestCaptureSystem(std::string clipFolder = "",
                             ClipCameraSystem::Pacing pacing = ClipCameraSystem::Pacing::kRealTime)
      : sound(std::make_shared<FakeSoundInput>("fake-mic")),
        clips_(std::move(clipFolder), pacing) {}

  std::shared_ptr<FakeCamera> addCamera(const std::string& uid) {
    auto camera = std::make_shared<FakeCamera>(uid);
    cameras_[uid] = camera;
    return camera;
  }

  std::vector<CaptureDeviceInfo> videoDevices() override {
    std::vector<CaptureDeviceInfo> all;
    for (auto& [uid, c] : cameras_)
      all.push_back({uid, c->localizedDisplayName()});
    for (auto& c : clips_.devices())
      all.push_back(c);
    return all;
  }
  std::shared_ptr<VideoCaptureDevice> videoDeviceWithUniqueID(const std::string& uid) override {
    auto it = cameras_.find(uid);
    if (it != cameras_.end())
      return it->second;
    return clips_.deviceWithUniqueID(uid);
  }
  // Another sound input, listed after the default one.
  std::shared_ptr<FakeSoundInput> addSoundInput(const std::string& uid) {
    auto input = std::make_shared<FakeSoundInput>(uid);
    otherSounds_.push_back(input);
    return input;
  }

  std::vector<CaptureDeviceInfo> soundInputDevices() override {
    std::vector<CaptureDeviceInfo> all = {{sound->uniqueID(), sound->localizedDisplayName()}};
    for (const auto& input : otherSounds_)
      all.push_back({input->uniqueID(), input->localizedDisplayName()});
    return all;
  }
  std::shared_ptr<SoundCaptureDevice> soundDeviceWithUniqueID(const std::string& uid) override {
    if (uid == sound->uniqueID())
      return sound;
    for (const auto& input : otherSounds_)
      if (uid == input->uniqueID())
        return input;
    return nullptr;
  }
  std::shared_ptr<SoundCaptureDevice> defaultSoundInputDevice() override { return sound; }

  std::shared_ptr<FakeSoundInput> sound;

 private:
  ClipCameraSystem clips_;
  std::map<std::string, std::shared_ptr<FakeCamera>> cameras_;
  std::vector<std::shared_ptr<FakeSoundInput>> otherSounds_;
  // Last, so that the system is complete before anyone can reach it and is gone only after.
  ScopedOverride<CaptureSystem> use_{CaptureSystem::processDefault(), *this};
};

}  // namespace tollan
