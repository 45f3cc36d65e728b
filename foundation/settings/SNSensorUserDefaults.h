// The per-user store of the pane: the one key "shouldShowStatusItem" (default YES), in
// ~/.config/tollan/com.kelvane.tollan.plist of the user the process runs as. Reached through
// SNSensorDefaults::currentUserDefaults().
#pragma once

#include "foundation/settings/SNSensorDefaults.h"

class SNSensorUserDefaults : public SNSensorDefaults {
 public:
  SNSensorUserDefaults();

 protected:
  const std::vector<std::string>& _supportedKeys() const override;
  nlohmann::json _defaultValueForKey(const std::string& key) const override;
  std::string _prefsPath() const override;
  std::string _privatePrefsPath() const override;
};
