#include "foundation/settings/SNAuthorizedSensorDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "foundation/logging/KVLog.h"
#include "platform/authorization/Authorization.h"
#include "platform/plist/Plist.h"
#include "platform/process/FileDescriptor.h"

using json = nlohmann::json;

namespace {

constexpr const char* kPreparedFolder = "/var/tmp";
constexpr const char* kHelperToolPath = "/usr/local/tollan/TollanPreferencesHelper";

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An anonymous file in `folder`, as tmpfile() makes one in the standard folder.
FILE* anonymousFileIn(const std::string& folder) {
  if (folder.empty())
    return nullptr;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
    return nullptr;
  FILE* file = ::fdopen(fd, "w+");
  if (!file)
    ::close(fd);
  return file;
}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"))
    return home;
  struct passwd* user = ::getpwuid(::getuid());
  return user && user->pw_dir ? user->pw_dir : "";
}

}  // namespace

// The object's number in the prepared file's name. An address would repeat across processes
// (and users) and could be guessed in advance; a random number drawn once per store does neither
// and still gives every write of this store the same name.
SNAuthorizedSensorDefaults::SNAuthorizedSensorDefaults() {
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, 0) != sizeof random)
    random =
        static_cast<uint32_t>(std::hash<const void*>{}(this)) ^ static_cast<uint32_t>(::getpid());
  hash_ = static_cast<int32_t>(random);
}

SNAuthorizedSensorDefaults::~SNAuthorizedSensorDefaults() {
  if (tmpFile_)
    std::fclose(tmpFile_);
}

void SNAuthorizedSensorDefaults::setAuthorization(const void* authorization) {
  authorization_ = static_cast<const tollan::Authorization*>(authorization);
}

std::string SNAuthorizedSensorDefaults::preparedFilePath() const {
  return std::string(kPreparedFolder) + "/sn_prefs_" + std::to_string(hash_);
}

std::string SNAuthorizedSensorDefaults::_helperToolPath() const {
  return kHelperToolPath;
}

bool SNAuthorizedSensorDefaults::_writePrefsToFile(const json& values) {
  if (!authorization_) {
    KVLogError(SHDefaults, "[UD]: No authorization to write to preference file!");
    return false;
  }
  // A values dictionary without "token" may only mean that this process could not read it; the
  // helper keeps the stored token unless the removal is spelled out.
  json prepared = _valuesWithoutDefaults(values);
  for (const std::string& key : _keysRemovedByWrite()) {
    if (key == SNUserDefaultsTokenKey)
      prepared["removedKeys"].push_back(key);
  }
  dev_t device = 0;
  ino_t inode = 0;
  if (!_writePreparedFile(prepared, &device, &inode))
    return false;

  _probeTemporaryFolder();
  int status =
      authorization_->executeWithPrivileges(_helperToolPath(), {preparedFilePath(), _prefsPath()});
  if (status != 0)
    KVLogError(SHDefaults, "Authorization error: %i", status);
  _restoreTemporaryFolder();

  // The helper removes the file once it has taken it; after a refusal or a cancelled dialog the
  // settings, token included, must not linger in /var/tmp.
  _removePreparedFile(device, inode);
  return status == 0;
}

// The name is predictable and /var/tmp is everyone's, so the file is made anew and never
// through a link. An old file of ours is removed first; a name held by anyone else (a link, or
// another user's file) makes the write fail.
bool SNAuthorizedSensorDefaults::_writePreparedFile(const json& values,
                                                    dev_t* device,
                                                    ino_t* inode) {
  std::string path = preparedFilePath();
  std::string name = path.substr(path.rfind('/') + 1);
  std::optional<std::string> text = tollan::plist::toXml(values);
  if (!text) {
    KVLogError(SHDefaults, "[UD] Could not write %s: %s", path.c_str(), "unsupported value");
    return false;
  }
  tollan::FileDescriptor folder(::open(kPreparedFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    KVLogError(SHDefaults, "[UD] Could not write %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      KVLogError(SHDefaults, "[UD] Could not write %s: %s", path.c_str(),
                 "the name is taken by someone else");
      return false;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      KVLogError(SHDefaults, "[UD] Could not write %s: %s", path.c_str(), strerror(errno));
      return false;
    }
  }

  tollan::FileDescriptor fd(::openat(folder.get(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), *text) &&
            ::fstat(fd.get(), &st) == 0;
  if (!ok) {
    int error = errno;
    if (fd.get() >= 0)
      ::unlinkat(folder.get(), name.c_str(), 0);
    KVLogError(SHDefaults, "[UD] Could not write %s: %s", path.c_str(), strerror(error));
    return false;
  }
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

void SNAuthorizedSensorDefaults::_removePreparedFile(dev_t device, ino_t inode) {
  std::string path = preparedFilePath();
  std::string name = path.substr(path.rfind('/') + 1);
  tollan::FileDescriptor folder(::open(kPreparedFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (folder.get() >= 0 && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == device && st.st_ino == inode)
    ::unlinkat(folder.get(), name.c_str(), 0);
}

void SNAuthorizedSensorDefaults::_probeTemporaryFolder() {
  if (const char* tmpDir = std::getenv("TMPDIR"))
    origTmpDirPath_ = tmpDir;
  else
    origTmpDirPath_.reset();

  tmpFile_ = std::tmpfile();
  if (tmpFile_)
    return;
  KVLogError(SHDefaults, "[UD] tmpfile() failed");
  changedTmpDir_ = true;
  tmpFile_ = anonymousFileIn(kPreparedFolder);
  if (tmpFile_) {
    KVLogInfo(SHDefaults, "[UD] Using NSTemporaryDirectory ()");
    return;
  }
  tmpFile_ = anonymousFileIn(homeFolder());
  if (tmpFile_)
    KVLogInfo(SHDefaults, "[UD] Using NSHomeDirectory()");
  else
    KVLogError(SHDefaults, "[UD] Can't create temporary directory");
}

void SNAuthorizedSensorDefaults::_restoreTemporaryFolder() {
  if (tmpFile_) {
    std::fclose(tmpFile_);
    tmpFile_ = nullptr;
  }
  if (changedTmpDir_)
    KVLogInfo(SHDefaults, "[UD] Restoring original path");
  origTmpDirPath_.reset();
}
