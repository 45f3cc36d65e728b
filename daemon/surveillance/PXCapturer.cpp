#include "daemon/surveillance/PXCapturer.h"

#include <algorithm>
#include <cassert>

#include "daemon/surveillance/PXCapturerQT.h"
#include "foundation/logging/KVLog.h"

namespace {}  // namespace

std::shared_ptr<PXCapturer> PXCapturer::initWithType(int type,
                                                     const std::string& deviceID,
                                                     AudioDeviceUIDSource audioDeviceUID) {
  if (type != PXCapturerTypeQTKit) {
    KVLogCritical(TDCapturer, "Invalid parameter not satisfying: %s",
                  "type == PXCapturerTypeQTKit");
    assert(type == PXCapturerTypeQTKit);
    return nullptr;
  }
  return std::make_shared<PXCapturerQT>(deviceID, std::move(audioDeviceUID));
}

PXCapturer::PXCapturer(std::string deviceID, AudioDeviceUIDSource audioDeviceUID)
    : deviceID_(std::move(deviceID)),
      audioDeviceUID_(std::move(audioDeviceUID)),
      observers_(std::make_shared<const ObserverList>()) {}

PXCapturer::~PXCapturer() = default;

bool PXCapturer::startCaptureWithWidth(int32_t, int32_t, int32_t, PXCaptureType) {
  for (const auto& observer : *observerSnapshot())
    observer->capturerWillStart(this);
  return true;
}

void PXCapturer::stopCapture() {
  for (const auto& observer : *observerSnapshot())
    observer->capturerDidStop(this);
}

void PXCapturer::addObserver(std::shared_ptr<PXCaptureObserver> observer) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  if (std::find(observers_->begin(), observers_->end(), observer) != observers_->end()) {
    KVLogCritical(TDCapturer, "[CA] Observer %p is already registered",
                  static_cast<void*>(observer.get()));
    assert(!"[CA] Observer is already registered");
    return;
  }
  auto next = std::make_shared<ObserverList>(*observers_);
  next->push_back(std::move(observer));
  observers_ = std::move(next);
}

void PXCapturer::removeObserver(const std::shared_ptr<PXCaptureObserver>& observer) {
  std::lock_guard<std::mutex> lock(observersMutex_);
  auto next = std::make_shared<ObserverList>(*observers_);
  next->erase(std::remove(next->begin(), next->end(), observer), next->end());
  observers_ = std::move(next);
}

std::shared_ptr<const PXCapturer::ObserverList> PXCapturer::observerSnapshot() const {
  std::lock_guard<std::mutex> lock(observersMutex_);
  return observers_;
}

std::string PXCapturer::description() const {
  return "<PXCapturer: " + deviceID_ + ">";
}

void PXCapturer::captureCGImageWithHandler(ImageHandler handler) {
  handler(nullptr);
}

tollan::ImageRef PXCapturer::captureCGImageImmediately() {
  return nullptr;
}

std::optional<std::string> PXCapturer::audioDeviceUIDSetting() const {
  return audioDeviceUID_ ? audioDeviceUID_() : std::nullopt;
}
