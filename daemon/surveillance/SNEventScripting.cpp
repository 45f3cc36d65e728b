#include "daemon/surveillance/SNEventScripting.h"

#include <sys/stat.h>

#include "daemon/core/SNDaemonServer.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"

void SNEventScripting::executeMotionScript() {
  _executeScriptForDefaultsKey(SNUserDefaultsMotionScriptPathKey);
}

void SNEventScripting::executeActivationScript() {
  _executeScriptForDefaultsKey(SNUserDefaultsActivationScriptPathKey);
}

void SNEventScripting::executeDeactivationScript() {
  _executeScriptForDefaultsKey(SNUserDefaultsDeactivationScriptPathKey);
}

void SNEventScripting::_executeScriptForDefaultsKey(const std::string& key) {
  nlohmann::json value = SNSensorDefaults::systemDefaults().valueForKey(key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty())
    return;
  const std::string& path = value.get_ref<const std::string&>();
  struct stat st;
  if (stat(path.c_str(), &st) == 0)
    SNDaemonServer::sharedServer().executeScript(path);
  else
    KVLogError(TDSurveillanceCtl, "No script found at path %s", path.c_str());
}
