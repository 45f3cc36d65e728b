#include "foundation/settings/SNSensorUserDefaults.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

using json = nlohmann::json;

namespace {

// The home folder of the user the process runs as, from the user database.
std::string homeFolder() {
  std::vector<char> buffer(4096);
  passwd pw;
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found && found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return "/";
}

}  // namespace

SNSensorUserDefaults::SNSensorUserDefaults() = default;

const std::vector<std::string>& SNSensorUserDefaults::_supportedKeys() const {
  static const auto* keys = new std::vector<std::string>{SNUserDefaultsShouldShowStatusItemKey};
  return *keys;
}

json SNSensorUserDefaults::_defaultValueForKey(const std::string& key) const {
  if (key == SNUserDefaultsShouldShowStatusItemKey)
    return true;
  _invalidKey(key);
  return nullptr;
}

std::string SNSensorUserDefaults::_prefsPath() const {
  std::string home = homeFolder();
  if (home.back() != '/')
    home += '/';
  return home + ".config/tollan/com.kelvane.tollan.plist";
}

std::string SNSensorUserDefaults::_privatePrefsPath() const {
  return "";
}
