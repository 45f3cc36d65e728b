// TollanPreferencesHelper: replaces the root-owned system settings files with the settings that
// the pane prepared. The pane's privileged settings writer starts it as root through pkexec with
// two arguments, the prepared file "/var/tmp/sn_prefs_<number>" and the system settings file
// "/usr/local/tollan/com.kelvane.tollan.plist", and waits for it by reading its output, on which
// it writes nothing.
//
// Whoever can start it acts as root, so it trusts nothing it is given: the prepared file must be
// a regular file at exactly such a name, opened without following links, owned by the user who
// asked (PKEXEC_UID) and holding a dictionary of the store's keys. It writes the token to the
// private settings file and everything else to the public one, as the settings store does; each
// file is replaced by an atomic rename, so a failed write loses nothing. Any failure ends it
// with a non-zero status.
//
// A pane run by a user outside the admin group cannot read the token, so its settings never
// hold one: a prepared file without "token" keeps the stored token. Only a prepared file that
// lists "token" under "removedKeys" (signing out) removes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/bus/Credentials.h"
#include "platform/plist/Plist.h"
#include "platform/process/FileDescriptor.h"
#include "platform/syslog/SystemLog.h"
#include "tools/ToolSupport.h"

namespace {

using json = nlohmann::json;
using tollan::systemLogf;
using tollan::tools::toolPath;

constexpr const char* kSystemPrefsPath = "/usr/local/tollan/com.kelvane.tollan.plist";
constexpr const char* kSystemPrivatePrefsPath =
    "/usr/local/tollan/com.kelvane.tollan.private.plist";
constexpr const char* kPreparedFolder = "/var/tmp";
constexpr std::string_view kPreparedPrefix = "sn_prefs_";
// The prepared file's one entry that is not a setting: the keys the pane removed on purpose.
constexpr const char* kRemovedKeysKey = "removedKeys";
// Far more than every setting with a few dozen cameras.
constexpr off_t kMaximumPreparedSize = 1 << 20;

enum ExitStatus {
  kExitDone = 0,
  kExitArgumentsRefused = 1,
  kExitSourceRefused = 2,
  kExitWriteFailed = 3,
};

// The store's own list of keys, which only a store may ask for.
class SystemStoreKeys : public SNSensorDefaults {
 public:
  bool supports(const std::string& key) const { return _isSupportedKey(key); }
};

// "sn_prefs_" followed by a number, which the pane makes from a 32-bit value.
bool isPreparedName(std::string_view name) {
  if (name.substr(0, kPreparedPrefix.size()) != kPreparedPrefix)
    return false;
  std::string_view number = name.substr(kPreparedPrefix.size());
  if (!number.empty() && number[0] == '-')
    number.remove_prefix(1);
  if (number.empty() || number.size() > 10)
    return false;
  for (char c : number) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

struct PreparedFile {
  json values;
  bool removesToken = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// Reads and checks the prepared file `name` in the folder open as `folder`. Logs why it refuses.
std::optional<PreparedFile> readPreparedFile(int folder, const std::string& name, uid_t owner) {
  // O_NONBLOCK: a fifo planted at the name must not hold root up.
  tollan::FileDescriptor fd(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    systemLogf("(Tollan) Error reading new prefs file: %s",
               errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    systemLogf("(Tollan) Error reading new prefs file: %s", "not a regular file");
    return std::nullopt;
  }
  if (st.st_uid != owner || st.st_nlink != 1) {
    systemLogf("(Tollan) Error reading new prefs file: %s", "not the asking user's own file");
    return std::nullopt;
  }
  if (st.st_size > kMaximumPreparedSize) {
    systemLogf("(Tollan) Error reading new prefs file: %s", "too large");
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      systemLogf("(Tollan) Error reading new prefs file: %s", std::strerror(errno));
      return std::nullopt;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > static_cast<size_t>(kMaximumPreparedSize)) {
      systemLogf("(Tollan) Error reading new prefs file: %s", "too large");
      return std::nullopt;
    }
  }

  std::optional<json> values = tollan::plist::fromText(text);
  if (!values || !values->is_object()) {
    systemLogf("(Tollan) Error reading new prefs file: %s", "not a dictionary of settings");
    return std::nullopt;
  }
  SystemStoreKeys keys;
  bool removesToken = false;
  if (auto removed = values->find(kRemovedKeysKey); removed != values->end()) {
    if (!removed->is_array()) {
      systemLogf("(Tollan) Error reading new prefs file: %s", "removedKeys is not a list");
      return std::nullopt;
    }
    for (const json& key : *removed) {
      if (!key.is_string() || !keys.supports(key.get<std::string>())) {
        systemLogf("(Tollan) Error reading new prefs file: %s", "removedKeys names no setting");
        return std::nullopt;
      }
      removesToken = removesToken || key == SNUserDefaultsTokenKey;
    }
    values->erase(removed);
  }
  for (auto it = values->begin(); it != values->end(); ++it) {
    if (!keys.supports(it.key())) {
      systemLogf("(Tollan) Error reading new prefs file: unknown key %s", it.key().c_str());
      return std::nullopt;
    }
  }
  return PreparedFile{std::move(*values), removesToken, st.st_dev, st.st_ino};
}

// A file's bytes and attributes as they were, so that a run that fails half-way can put it back.
struct OldFile {
  bool existed = false;
  std::string bytes;
  struct stat st {};

  static OldFile take(const std::string& path) {
    OldFile old;
    tollan::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::fstat(fd.get(), &old.st) != 0 || !S_ISREG(old.st.st_mode))
      return old;
    old.existed = true;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
      old.bytes.append(buffer, static_cast<size_t>(n));
    return old;
  }

  void putBack(const std::string& path) const {
    if (!existed) {
      ::unlink(path.c_str());
      return;
    }
    std::string temporary = path + ".restore";
    ::unlink(temporary.c_str());
    tollan::FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    bool ok = fd.get() >= 0 && ::fchown(fd.get(), st.st_uid, st.st_gid) == 0 &&
              ::fchmod(fd.get(), st.st_mode & 07777) == 0 &&
              ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd.get()) == 0;
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0)
      ::unlink(temporary.c_str());
  }
};

// The token goes to the private file (root and the admin group; root alone where there is no
// such group), everything else to the world-readable one. The private file changes only when the
// prepared settings name the token or remove it on purpose. It is written first, and when the
// public file then fails the private one is put back as it was, so a failed run changes neither.
bool writeSettings(const PreparedFile& prepared) {
  json publicValues = json::object();
  json privateValues = json::object();
  bool namesToken = false;
  for (auto it = prepared.values.begin(); it != prepared.values.end(); ++it) {
    if (it.key() == SNUserDefaultsTokenKey) {
      privateValues[it.key()] = it.value();
      namesToken = true;
    } else {
      publicValues[it.key()] = it.value();
    }
  }
  bool changesPrivate = namesToken || prepared.removesToken;

  tollan::plist::WriteOptions privateOptions{0600, 0, 0};
  if (std::optional<gid_t> admin = tollan::adminGroupId()) {
    privateOptions.group = *admin;
    privateOptions.mode = 0640;
  }
  std::string privatePath = toolPath(kSystemPrivatePrefsPath);
  std::optional<OldFile> oldPrivate;
  int error = 0;
  if (changesPrivate) {
    oldPrivate = OldFile::take(privatePath);
    error = tollan::plist::writeAtomically(privatePath, privateValues, privateOptions);
  }
  if (error == 0) {
    error = tollan::plist::writeAtomically(toolPath(kSystemPrefsPath), publicValues, {0644, 0, 0});
    if (error != 0 && oldPrivate)
      oldPrivate->putBack(privatePath);
  }
  if (error != 0) {
    systemLogf("(Tollan) Error writing new prefs file: %s", std::strerror(error));
    return false;
  }
  return true;
}

// Removes the prepared file by its name in the folder, and only while the name still stands for
// the file that was read.
bool removePreparedFile(int folder, const std::string& name, const PreparedFile& prepared) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    systemLogf("(Tollan) Error removing original location of new prefs file: %s",
               std::strerror(errno));
    return false;
  }
  if (st.st_dev != prepared.device || st.st_ino != prepared.inode) {
    systemLogf("(Tollan) Error removing original location of new prefs file: %s",
               "it was replaced");
    return false;
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    systemLogf("(Tollan) Error removing original location of new prefs file: %s",
               std::strerror(errno));
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  if (argc != 3) {
    systemLogf("(Tollan) Refused: expected the prepared settings file and the settings file");
    return kExitArgumentsRefused;
  }
  // Exactly the system settings path: no other spelling of it, and no other file.
  if (std::strcmp(argv[2], kSystemPrefsPath) != 0) {
    systemLogf("(Tollan) Refused: %s is not the settings file", argv[2]);
    return kExitArgumentsRefused;
  }
  std::string source = argv[1];
  std::string folderPrefix = std::string(kPreparedFolder) + "/";
  if (source.compare(0, folderPrefix.size(), folderPrefix) != 0 ||
      !isPreparedName(std::string_view(source).substr(folderPrefix.size()))) {
    systemLogf("(Tollan) Refused: %s is not a prepared settings file", source.c_str());
    return kExitArgumentsRefused;
  }
  std::string name = source.substr(folderPrefix.size());

  uid_t asker = 0;
  if (!tollan::tools::askingUser(&asker)) {
    systemLogf("(Tollan) Refused: the asking user is unknown");
    return kExitArgumentsRefused;
  }
  tollan::FileDescriptor folder(
      ::open(toolPath(kPreparedFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    systemLogf("(Tollan) Error reading new prefs file: %s", std::strerror(errno));
    return kExitSourceRefused;
  }
  std::optional<PreparedFile> prepared = readPreparedFile(folder.get(), name, asker);
  if (!prepared)
    return kExitSourceRefused;

  bool written = writeSettings(*prepared);
  // The settings are in place either way; a prepared file left behind is logged, not a failure.
  removePreparedFile(folder.get(), name, *prepared);
  return written ? kExitDone : kExitWriteFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool reports to the system log only; it has no log buffer file of its own.
  KVLogSetLevel("*", KVLogLevelOff);
  int status = run(argc, argv);
  tollan::systemLogFlush();
  return status;
}
