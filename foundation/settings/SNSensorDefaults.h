// The settings stores: key/value dictionaries with fixed keys and defaults, backed by property-list
// files that hold only the values that differ from the defaults. `systemDefaults()` is the store
// every process shares (daemon, pane, plug-in, agents); `currentUserDefaults()` the pane's
// per-user store. Every write, in any process, is broadcast as
// "SNUserDefaultsValueDidChangeNotification" on the system bus; every store in every process then
// reloads its file and tells its observers which keys changed.
//
//   SNSensorDefaults& defaults = SNSensorDefaults::systemDefaults();
//   observation_ = defaults.addObserver(this);   // sensorDefaultsDidChangeValueForKey()
//   int sensorID = defaults.valueForKey(SNUserDefaultsServerSensorIDKey).get<int>();
//   defaults.setValue(42, SNUserDefaultsServerSensorIDKey);
//
// Values are json: null means "no value" (setValue(nullptr, key) removes a key, and so does null
// in setValuesForKeys()). Numbers compare as the platform's number objects do: NO equals 0 and 20
// equals 20.0, both when a value is left out of the file for equalling its default and when a
// reload decides whether a key changed.
//
// The account token is never world-readable: the system store keeps "token" alone in
// "/usr/local/tollan/com.kelvane.tollan.private.plist" (mode 0640, owner root, group the admin
// group; 0600 where that group does not exist) and every other key in the world-readable
// "/usr/local/tollan/com.kelvane.tollan.plist" (0644). Reading merges the two; a process that
// cannot read the private file sees no token.
//
// Threading: the main thread only. The store hears the bus on BusConnection::system(), which
// must outlive it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bus/BusConnection.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/ScopedObservation.h"
#include "platform/thread/SequenceChecker.h"

// System store keys, in the store's order.
inline constexpr const char* SNUserDefaultsShouldShowOSXLockScreenKey = "shouldShowOSXLockScreen";
inline constexpr const char* SNUserDefaultsShouldHideLockScreenKey = "shouldHideLockScreen";
inline constexpr const char* SNUserDefaultsTokenKey = "token";
inline constexpr const char* SNUserDefaultsUsernameKey = "username";
inline constexpr const char* SNUserDefaultsNSecondsBetweenImagesKey = "nSecondsPerImage";
inline constexpr const char* SNUserDefaultsNMoviesPerEventKey = "nMoviesPerEvent";
inline constexpr const char* SNUserDefaultsNSecondsBeforeEventTimeoutKey =
    "nSecondsBeforeEventTimeout";
inline constexpr const char* SNUserDefaultsServerSensorIDKey = "serverSensorID";
inline constexpr const char* SNUserDefaultsSurveillanceDelayKey = "surveillanceDelay";
inline constexpr const char* SNUserDefaultsMaxNSecondsPerMovieKey = "maxNSecondsPerMovie";
inline constexpr const char* SNUserDefaultsServerAlarmSystemIDKey = "serverAlarmSystemID";
inline constexpr const char* SNUserDefaultsVideoDevicesKey = "videoDevices";
inline constexpr const char* SNUserDefaultsSensorNameKey = "sensorName";
inline constexpr const char* SNUserDefaultsAudioDetectionModeKey = "audioDetectionMode";
inline constexpr const char* SNUserDefaultsAudioDetectionThresholdKey = "audioDetectionThreshold";
inline constexpr const char* SNUserDefaultsAudioDeviceUIDKey = "audioDeviceUID";
inline constexpr const char* SNUserDefaultsMotionScriptPathKey = "motionScriptPath";
inline constexpr const char* SNUserDefaultsActivationScriptPathKey = "activationScriptPath";
inline constexpr const char* SNUserDefaultsDeactivationScriptPathKey = "deactivationScriptPath";
inline constexpr const char* SNUserDefaultsMotionDetectionFacesOnlyKey = "detectFacesOnly";
inline constexpr const char* SNUserDefaultsShouldPlayUISoundsKey = "shouldPlayUISounds";

// The per-user store's one key.
inline constexpr const char* SNUserDefaultsShouldShowStatusItemKey = "shouldShowStatusItem";

// A camera entry of "videoDevices". The store does not look into the list.
inline constexpr const char* SNUserDefaultsVideoDeviceUIDKey = "uid";
inline constexpr const char* SNUserDefaultsVideoDeviceNameKey = "name";
inline constexpr const char* SNUserDefaultsVideoDeviceEnabledKey = "enabled";
inline constexpr const char* SNUserDefaultsVideoDeviceMotionSensitivityKey = "motionSensitivity";

// Posted (on the bus and in the process) after every write, with no user information.
inline constexpr const char* SNUserDefaultsValueDidChangeNotification =
    "SNUserDefaultsValueDidChangeNotification";

class SNSensorDefaults;

class SNSensorDefaultsObserver {
 public:
  virtual ~SNSensorDefaultsObserver() = default;
  // `key` is one of the store's supported keys; its new value is defaults->valueForKey(key).
  virtual void sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                                  const std::string& key) {
    (void)defaults;
    (void)key;
  }
};

// Equality of settings values as the platform's collections decide it: numbers and booleans by
// numeric value whatever their type, strings, data, arrays and dictionaries element by element.
bool SNSensorValuesEqual(const nlohmann::json& a, const nlohmann::json& b);

class SNSensorDefaults {
 public:
  virtual ~SNSensorDefaults();
  SNSensorDefaults(const SNSensorDefaults&) = delete;
  SNSensorDefaults& operator=(const SNSensorDefaults&) = delete;

  // The process's stores: systemProcessDefault().get() and currentUserProcessDefault().get(),
  // made on first use and kept for the life of the process. Tests put stores of their own in
  // place for a scope with tollan::ScopedOverride.
  static SNSensorDefaults& systemDefaults();
  static SNSensorDefaults& currentUserDefaults();
  static tollan::ProcessDefault<SNSensorDefaults>& systemProcessDefault();
  static tollan::ProcessDefault<SNSensorDefaults>& currentUserProcessDefault();
  // For a deliverable whose system store is a subclass (the pane's privileged writer): makes
  // `store` the process's system store. Called once at start, before anything reads the store.
  static void installSystemDefaults(std::shared_ptr<SNSensorDefaults> store);

  // Makes a store of class T: constructs it, loads its file and starts listening for changes.
  // Stores are only made this way, so that the loading sees T's paths and keys.
  template <class T, class... Args>
  static std::shared_ptr<T> create(Args&&... args) {
    std::shared_ptr<T> store(new T(std::forward<Args>(args)...));
    static_cast<SNSensorDefaults*>(store.get())->_init();
    return store;
  }

  // The value held for `key`, else its default (null for keys without one). An unsupported key
  // is an internal error: "Invalid defaults key <key>", then null.
  nlohmann::json valueForKey(const std::string& key) const;
  // Sets (or, with null, removes) one key, writes the file, broadcasts the change and tells the
  // observers the key. Answers whether the file was written; false without any of it for an
  // unsupported key.
  bool setValue(const nlohmann::json& value, const std::string& key);
  // Sets every supported key of `values` (null removes), with one write and one broadcast, then
  // tells the observers those keys. Unsupported keys are passed over.
  bool setValuesForKeys(const nlohmann::json& values);
  // Observers are told in the order added, as often as they were added, for as long as the
  // answered observation lives: the store does not own its observers, and an observer whose
  // observation has ended, also during a notification, is not called again. A null observer is
  // ignored.
  tollan::ScopedObservation addObserver(SNSensorDefaultsObserver* observer);
  // The stored values (no defaults merged), read from the file anew; null when there is no file.
  nlohmann::json allValues() const;
  // Takes the authorization a privileged writer needs (an opaque reference of the platform's
  // authorization layer); the plain store writes by itself and ignores it.
  virtual void setAuthorization(const void* authorization);
  // Whether an account is stored: a token is held, or the token's file exists but this process
  // may not read it (a user outside the admin group) and "username", which every writer stores
  // and removes together with the token, is held.
  bool isAccountStored() const;

 protected:
  SNSensorDefaults();

  // What a subclass may replace.
  virtual const std::vector<std::string>& _supportedKeys() const;
  virtual nlohmann::json _defaultValueForKey(const std::string& key) const;
  virtual std::string _prefsPath() const;
  // The file that holds the token; empty for a store without one.
  virtual std::string _privatePrefsPath() const;
  // Writes the values that differ from their defaults; answers whether the files were written.
  virtual bool _writePrefsToFile(const nlohmann::json& values);

  // `values` without the keys whose value equals the key's default.
  nlohmann::json _valuesWithoutDefaults(const nlohmann::json& values) const;
  // Loads the files into memory; answers the supported keys whose value changed, in order.
  std::vector<std::string> _reloadDefaultsFromFile();
  bool _isSupportedKey(const std::string& key) const;
  // The keys that the write in progress removes on purpose (set to null by the caller), as
  // opposed to keys that are merely absent from the values, such as a token the process could
  // not read.
  const std::vector<std::string>& _keysRemovedByWrite() const { return removedKeys_; }
  // The internal error of asking for a key the store does not know: logs "Invalid defaults key
  // <key>"; fatal in debug builds, survived (the caller answers null) in release builds.
  void _invalidKey(const std::string& key) const;

 private:
  void _init();
  // The files' merged dictionary; `anyFile` says whether one of them exists.
  nlohmann::json _readPrefs(bool* anyFile) const;
  void _postChange();
  void _tellObservers(const std::vector<std::string>& keys);
  void _defaultsDidChange();

  struct Observers;

  // Shared with the observations, which may outlive the store.
  std::shared_ptr<Observers> observers_;
  std::vector<std::string> removedKeys_;
  nlohmann::json defaults_ = nlohmann::json::object();
  tollan::BusConnection* bus_ = nullptr;
  tollan::ScopedObservation busObservation_;
  // Writes and observers are the main thread's.
  tollan::SequenceChecker sequence_;
};
