// The pane's system store. The system settings files belong to root while the pane runs as the
// logged-in user, so this store writes through the root tool TollanPreferencesHelper, started
// through pkexec with the administrator rights that the user granted in the pane's lock. Keys,
// defaults, reloading, observers and notifications are the plain store's.
//
//   SNSensorDefaults::installSystemDefaults(SNSensorDefaults::create<SNAuthorizedSensorDefaults>());
//   SNSensorDefaults::systemDefaults().setAuthorization(lockAuthorization.get());  // or nullptr
//
// A write with no authorization answers NO and writes nothing. Otherwise the values that differ
// from their defaults go to the prepared file "/var/tmp/sn_prefs_<n>" (made anew, the user's
// own, mode 0600) and the helper moves them into place; the write answers YES only when the
// helper ended with status 0. Each write blocks the main thread until the helper has ended.
//
// The helper keeps the stored token when the prepared settings do not name it, since a pane run
// by a user outside the admin group never holds it; a write that removes the token on purpose
// (signing out) lists it under "removedKeys" in the prepared file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/settings/SNSensorDefaults.h"

namespace tollan {
class Authorization;
}

class SNAuthorizedSensorDefaults : public SNSensorDefaults {
 public:
  SNAuthorizedSensorDefaults();
  ~SNAuthorizedSensorDefaults() override;

  // `authorization` is a `const tollan::Authorization*`, or null when the lock lets it go. Not
  // owned: the lock keeps it alive until it hands over null.
  void setAuthorization(const void* authorization) override;

  // "/var/tmp/sn_prefs_%i" for this store: the same name for every write of this object.
  std::string preparedFilePath() const;

 protected:
  bool _writePrefsToFile(const nlohmann::json& values) override;
  // The helper at its installed path. Only tests answer another.
  virtual std::string _helperToolPath() const;

 private:
  bool _writePreparedFile(const nlohmann::json& values, dev_t* device, ino_t* inode);
  void _removePreparedFile(dev_t device, ino_t inode);
  void _probeTemporaryFolder();
  void _restoreTemporaryFolder();

  int32_t hash_ = 0;
  const tollan::Authorization* authorization_ = nullptr;
  // The probe of the temporary folder. It is kept for its log lines only: pkexec needs no
  // usable TMPDIR, and changing the environment while other threads read it would be a race,
  // so TMPDIR is never changed; `changedTmpDir_` records that a fallback folder was needed.
  bool changedTmpDir_ = false;
  std::optional<std::string> origTmpDirPath_;
  FILE* tmpFile_ = nullptr;
};
