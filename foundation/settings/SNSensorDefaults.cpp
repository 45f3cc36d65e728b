#include "foundation/settings/SNSensorDefaults.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/bus/Credentials.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/plist/Plist.h"
#include "platform/syslog/SystemLog.h"

using json = nlohmann::json;

namespace {

constexpr char kSystemPrefsPath[] = "/usr/local/tollan/com.kelvane.tollan.plist";
constexpr char kSystemPrivatePrefsPath[] = "/usr/local/tollan/com.kelvane.tollan.private.plist";

// The one key that lives in the private file.
bool isPrivateKey(const std::string& key) {
  return key == SNUserDefaultsTokenKey;
}

const std::vector<std::pair<std::string, json>>& systemDefaultsTable() {
  static const auto* table = new std::vector<std::pair<std::string, json>>{
      {SNUserDefaultsShouldShowOSXLockScreenKey, false},
      {SNUserDefaultsShouldHideLockScreenKey, false},
      {SNUserDefaultsTokenKey, nullptr},
      {SNUserDefaultsUsernameKey, nullptr},
      {SNUserDefaultsNSecondsBetweenImagesKey, 6},
      {SNUserDefaultsNMoviesPerEventKey, 1},
      {SNUserDefaultsNSecondsBeforeEventTimeoutKey, 600},
      {SNUserDefaultsServerSensorIDKey, -1},
      {SNUserDefaultsSurveillanceDelayKey, static_cast<double>(20.0f)},
      {SNUserDefaultsMaxNSecondsPerMovieKey, 15},
      {SNUserDefaultsServerAlarmSystemIDKey, -1},
      {SNUserDefaultsVideoDevicesKey, json::array()},
      {SNUserDefaultsSensorNameKey, nullptr},
      {SNUserDefaultsAudioDetectionModeKey, 2},
      {SNUserDefaultsAudioDetectionThresholdKey, -30},
      {SNUserDefaultsAudioDeviceUIDKey, nullptr},
      {SNUserDefaultsMotionScriptPathKey, nullptr},
      {SNUserDefaultsActivationScriptPathKey, nullptr},
      {SNUserDefaultsDeactivationScriptPathKey, nullptr},
      {SNUserDefaultsMotionDetectionFacesOnlyKey, false},
      {SNUserDefaultsShouldPlayUISoundsKey, true},
  };
  return *table;
}

bool isNumeric(const json& v) {
  return v.is_number() || v.is_boolean();
}

// Numbers and booleans compared by value across types, exactly: every 64-bit integer fits a long
// double's mantissa on our targets.
long double numericValue(const json& v) {
  if (v.is_boolean())
    return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned())
    return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer())
    return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

// The production stores, kept for the process once made.
std::shared_ptr<SNSensorDefaults>& systemStore() {
  static auto* store = new std::shared_ptr<SNSensorDefaults>();
  return *store;
}

SNSensorDefaults& makeSystemDefaults() {
  auto& store = systemStore();
  if (!store)
    store = SNSensorDefaults::create<SNSensorDefaults>();
  return *store;
}

SNSensorDefaults& makeCurrentUserDefaults() {
  static auto* store =
      new std::shared_ptr<SNSensorDefaults>(SNSensorDefaults::create<SNSensorUserDefaults>());
  return **store;
}

}  // namespace

bool SNSensorValuesEqual(const json& a, const json& b) {
  if (isNumeric(a) && isNumeric(b))
    return numericValue(a) == numericValue(b);
  if (a.type() != b.type())
    return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size())
        return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SNSensorValuesEqual(a[i], b[i]))
          return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size())
        return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !SNSensorValuesEqual(it.value(), *other))
          return false;
      }
      return true;
    }
    case json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return a == b;
  }
}

// ---- SNSensorDefaults -----------------------------------------------------------------------

struct SNSensorDefaults::Observers {
  struct Entry {
    uint64_t id;
    SNSensorDefaultsObserver* observer;
  };
  std::vector<Entry> entries;
  uint64_t nextId = 1;

  bool contains(uint64_t id) const {
    return std::any_of(entries.begin(), entries.end(),
                       [id](const Entry& e) { return e.id == id; });
  }
};

SNSensorDefaults::SNSensorDefaults() : observers_(std::make_shared<Observers>()) {}

SNSensorDefaults::~SNSensorDefaults() {
  // A notification under way when the store goes calls nobody more.
  observers_->entries.clear();
}

SNSensorDefaults& SNSensorDefaults::systemDefaults() {
  return systemProcessDefault().get();
}

SNSensorDefaults& SNSensorDefaults::currentUserDefaults() {
  return currentUserProcessDefault().get();
}

tollan::ProcessDefault<SNSensorDefaults>& SNSensorDefaults::systemProcessDefault() {
  static auto* slot = new tollan::ProcessDefault<SNSensorDefaults>(makeSystemDefaults);
  return *slot;
}

tollan::ProcessDefault<SNSensorDefaults>& SNSensorDefaults::currentUserProcessDefault() {
  static auto* slot = new tollan::ProcessDefault<SNSensorDefaults>(makeCurrentUserDefaults);
  return *slot;
}

void SNSensorDefaults::installSystemDefaults(std::shared_ptr<SNSensorDefaults> store) {
  systemStore() = std::move(store);
}

void SNSensorDefaults::_init() {
  _reloadDefaultsFromFile();
  bus_ = &tollan::BusConnection::system();
  busObservation_ = bus_->observe(
      SNUserDefaultsValueDidChangeNotification, [this](const tollan::DistributedNotification&) {
        // Anyone may announce a change: all it makes us do is read files that only root can
        // write.
        _defaultsDidChange();
      });
}

const std::vector<std::string>& SNSensorDefaults::_supportedKeys() const {
  static const auto* keys = [] {
    auto* k = new std::vector<std::string>();
    for (const auto& entry : systemDefaultsTable())
      k->push_back(entry.first);
    return k;
  }();
  return *keys;
}

json SNSensorDefaults::_defaultValueForKey(const std::string& key) const {
  for (const auto& entry : systemDefaultsTable()) {
    if (entry.first == key)
      return entry.second;  // a copy: "videoDevices" answers a new empty list each time
  }
  _invalidKey(key);
  return nullptr;
}

std::string SNSensorDefaults::_prefsPath() const {
  return kSystemPrefsPath;
}

std::string SNSensorDefaults::_privatePrefsPath() const {
  return kSystemPrivatePrefsPath;
}

bool SNSensorDefaults::_isSupportedKey(const std::string& key) const {
  const auto& keys = _supportedKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void SNSensorDefaults::_invalidKey(const std::string& key) const {
  // An internal error, as an assertion: reported, fatal in debug builds, survived in release.
  tollan::systemLogf("Invalid defaults key %s", key.c_str());
#ifndef NDEBUG
  tollan::systemLogFlush();
  abort();
#endif
}

json SNSensorDefaults::valueForKey(const std::string& key) const {
  if (!_isSupportedKey(key)) {
    _invalidKey(key);
    return nullptr;
  }
  auto it = defaults_.find(key);
  if (it != defaults_.end())
    return *it;
  return _defaultValueForKey(key);
}

bool SNSensorDefaults::setValue(const json& value, const std::string& key) {
  TOLLAN_CHECK_SEQUENCE(sequence_, "SNSensorDefaults::setValue");
  if (!_isSupportedKey(key))
    return false;
  removedKeys_.clear();
  if (value.is_null()) {
    defaults_.erase(key);
    removedKeys_.push_back(key);
  } else {
    defaults_[key] = value;
  }
  bool written = _writePrefsToFile(defaults_);
  removedKeys_.clear();
  _postChange();
  _tellObservers({key});
  return written;
}

bool SNSensorDefaults::setValuesForKeys(const json& values) {
  TOLLAN_CHECK_SEQUENCE(sequence_, "SNSensorDefaults::setValuesForKeys");
  std::vector<std::string> keys;
  removedKeys_.clear();
  if (values.is_object()) {
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (!_isSupportedKey(it.key()))
        continue;
      if (it.value().is_null()) {
        defaults_.erase(it.key());
        removedKeys_.push_back(it.key());
      } else {
        defaults_[it.key()] = it.value();
      }
      keys.push_back(it.key());
    }
  }
  bool written = _writePrefsToFile(defaults_);
  removedKeys_.clear();
  _postChange();
  // Only the keys that were set: an observer told of an unsupported key would look it up and
  // trip the invalid-key assertion.
  _tellObservers(keys);
  return written;
}

tollan::ScopedObservation SNSensorDefaults::addObserver(SNSensorDefaultsObserver* observer) {
  TOLLAN_CHECK_SEQUENCE(sequence_, "SNSensorDefaults::addObserver");
  if (!observer)
    return {};
  uint64_t id = observers_->nextId++;
  observers_->entries.push_back({id, observer});
  return tollan::ScopedObservation([weak = std::weak_ptr<Observers>(observers_), id] {
    auto observers = weak.lock();
    if (!observers)
      return;
    auto& entries = observers->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [id](const Observers::Entry& e) { return e.id == id; }),
                  entries.end());
  });
}

json SNSensorDefaults::allValues() const {
  bool anyFile = false;
  json values = _readPrefs(&anyFile);
  return anyFile ? values : json();
}

void SNSensorDefaults::setAuthorization(const void*) {}

bool SNSensorDefaults::isAccountStored() const {
  if (!valueForKey(SNUserDefaultsTokenKey).is_null())
    return true;
  std::string privatePath = _privatePrefsPath();
  if (privatePath.empty())
    return false;
  // Readable, the file has been read and holds no token; unreadable, only its existence shows.
  if (::access(privatePath.c_str(), F_OK) != 0 || ::access(privatePath.c_str(), R_OK) == 0)
    return false;
  json username = valueForKey(SNUserDefaultsUsernameKey);
  return username.is_string() && !username.get<std::string>().empty();
}

json SNSensorDefaults::_readPrefs(bool* anyFile) const {
  tollan::plist::ReadStatus status;
  json values = tollan::plist::readDictionary(_prefsPath(), &status);
  *anyFile = status != tollan::plist::ReadStatus::kMissing;
  std::string privatePath = _privatePrefsPath();
  if (privatePath.empty())
    return values;
  // A token in the world-readable file is not taken: only the private file's counts, and the
  // next write leaves the public file without it.
  for (auto it = values.begin(); it != values.end();) {
    if (isPrivateKey(it.key()))
      it = values.erase(it);
    else
      ++it;
  }
  json privateValues = tollan::plist::readDictionary(privatePath, &status);
  *anyFile = *anyFile || status != tollan::plist::ReadStatus::kMissing;
  for (auto it = privateValues.begin(); it != privateValues.end(); ++it) {
    if (isPrivateKey(it.key()))
      values[it.key()] = it.value();
  }
  return values;
}

std::vector<std::string> SNSensorDefaults::_reloadDefaultsFromFile() {
  bool anyFile = false;
  json file = _readPrefs(&anyFile);
  std::vector<std::string> changed;
  for (const std::string& key : _supportedKeys()) {
    auto inMemory = defaults_.find(key);
    auto inFile = file.find(key);
    bool hasMemory = inMemory != defaults_.end();
    bool hasFile = inFile != file.end();
    if (!hasMemory && !hasFile)
      continue;
    if (hasMemory && hasFile && SNSensorValuesEqual(*inMemory, *inFile))
      continue;
    if (hasFile)
      defaults_[key] = *inFile;
    else
      defaults_.erase(inMemory);
    changed.push_back(key);
  }
  return changed;
}

json SNSensorDefaults::_valuesWithoutDefaults(const json& values) const {
  json out = json::object();
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (!_isSupportedKey(it.key()))
      continue;
    if (!SNSensorValuesEqual(it.value(), _defaultValueForKey(it.key())))
      out[it.key()] = it.value();
  }
  return out;
}

bool SNSensorDefaults::_writePrefsToFile(const json& values) {
  json publicValues = _valuesWithoutDefaults(values);
  std::string privatePath = _privatePrefsPath();
  bool ok = true;
  if (!privatePath.empty()) {
    json privateValues = json::object();
    for (auto it = publicValues.begin(); it != publicValues.end();) {
      if (isPrivateKey(it.key())) {
        privateValues[it.key()] = it.value();
        it = publicValues.erase(it);
      } else {
        ++it;
      }
    }
    // Root gives the token to root and the admin group; anyone else (tests, a store in a
    // folder of its own) keeps it to itself.
    tollan::plist::WriteOptions options{0600, {}, {}};
    if (geteuid() == 0) {
      options.owner = 0;
      if (std::optional<gid_t> admin = tollan::adminGroupId()) {
        options.group = *admin;
        options.mode = 0640;
      } else {
        options.group = 0;
      }
    }
    int err = tollan::plist::writeAtomically(privatePath, privateValues, options);
    if (err) {
      KVLogError(SHDefaults, "Could not write %s: %s", privatePath.c_str(), strerror(err));
      ok = false;
    }
  }
  std::string path = _prefsPath();
  int err = tollan::plist::writeAtomically(path, publicValues, {0644, {}, {}});
  if (err) {
    KVLogError(SHDefaults, "Could not write %s: %s", path.c_str(), strerror(err));
    ok = false;
  }
  return ok;
}

void SNSensorDefaults::_postChange() {
  int r = bus_ ? bus_->postNotification(SNUserDefaultsValueDidChangeNotification) : -ENOTCONN;
  if (r < 0)
    KVLogWarning(SHDefaults, "Could not announce the change: %s", strerror(-r));
  tollan::NotificationCenter::defaultCenter().post(SNUserDefaultsValueDidChangeNotification);
}

void SNSensorDefaults::_tellObservers(const std::vector<std::string>& keys) {
  if (keys.empty())
    return;
  // A copy: an observer may add observers, who first hear the next change, and end
  // observations, whose observers are then not called again. The store itself may go too.
  std::shared_ptr<Observers> observers = observers_;
  auto entries = observers->entries;
  for (const auto& entry : entries) {
    for (const std::string& key : keys) {
      if (!observers->contains(entry.id))
        break;
      entry.observer->sensorDefaultsDidChangeValueForKey(this, key);
    }
  }
}

void SNSensorDefaults::_defaultsDidChange() {
  _tellObservers(_reloadDefaultsFromFile());
}
