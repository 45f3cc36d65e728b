// For tests: a store of class Store whose files live in a folder of the test's choosing instead
// of /usr/local/tollan or the home folder, under their usual names. Everything else, keys,
// defaults, the split of the token into its own file and the bus, is Store's own.
//
//   auto store = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder);
//   tollan::ScopedOverride<SNSensorDefaults> use(SNSensorDefaults::systemProcessDefault(), *store);
#pragma once

#include <string>
#include <utility>

#include "foundation/settings/SNSensorDefaults.h"

template <class Store>
class SNSensorDefaultsInFolder : public Store {
 public:
  explicit SNSensorDefaultsInFolder(std::string folder) : folder_(std::move(folder)) {}

 protected:
  std::string _prefsPath() const override { return _inFolder(Store::_prefsPath()); }
  std::string _privatePrefsPath() const override {
    std::string path = Store::_privatePrefsPath();
    return path.empty() ? path : _inFolder(path);
  }

 private:
  std::string _inFolder(const std::string& path) const {
    return folder_ + "/" + path.substr(path.find_last_of('/') + 1);
  }

  std::string folder_;
};
