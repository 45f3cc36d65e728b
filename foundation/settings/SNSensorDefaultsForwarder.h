// A store keeps its observers for its own lifetime; an object that lives shorter registers this
// forwarder and clears it when it goes, so the store never calls into a destroyed object.
#pragma once

#include <string>

#include "foundation/settings/SNSensorDefaults.h"

class SNSensorDefaultsForwarder : public SNSensorDefaultsObserver {
 public:
  explicit SNSensorDefaultsForwarder(SNSensorDefaultsObserver* target) : target_(target) {}
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                          const std::string& key) override {
    if (target_)
      target_->sensorDefaultsDidChangeValueForKey(defaults, key);
  }
  void clear() { target_ = nullptr; }

 private:
  SNSensorDefaultsObserver* target_;
};
