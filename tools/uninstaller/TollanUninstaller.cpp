// TollanUninstaller: removes the system from this machine. The pane's uninstall flow starts it as
// root through pkexec, without arguments. It stops and disables the daemon's service, deletes
// the unit files of the daemon and of the per-user agent, deletes the installation folder, and
// moves the preference pane to the Trash of the user who asked. It writes nothing to its output;
// its report is lines in the system log and its exit status: each step runs whatever became of
// the ones before, and the status is 1 when any of them failed, so that the pane can tell a
// partial uninstall from a complete one.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process/FileTree.h"
#include "platform/process/Process.h"
#include "platform/process/Trash.h"
#include "platform/syslog/SystemLog.h"
#include "tools/ToolSupport.h"

namespace {

using tollan::systemLog;
using tollan::systemLogf;
using tollan::tools::askingUser;
using tollan::tools::toolPath;

constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kDaemonService = "com.kelvane.tolland.service";
constexpr const char* kDaemonUnit = "/etc/systemd/system/com.kelvane.tolland.service";
constexpr const char* kAgentUnit = "/etc/systemd/user/com.kelvane.TollanUserAgent.service";
constexpr const char* kInstallationFolder = "/usr/local/tollan";
constexpr const char* kPreferencePane = "/usr/local/lib/tollan/Tollan.prefPane";

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {toolPath(kSystemctl)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // systemctl's complaints go to our error stream, not to the output the pane waits on.
  std::string ignored;
  return tollan::process::run(argv, {.output = &ignored});
}

// Removes the item at `path` without following a link; a missing item is no failure. Answers
// whether the item is gone, and sets `*removed` when there was one.
bool SNRemoveFileAtPath(const std::string& path, bool* removed = nullptr) {
  int error = tollan::process::removeTree(path);
  if (error == ENOENT)
    return true;
  if (error != 0) {
    systemLogf("Error removing file %s: %s", path.c_str(), std::strerror(error));
    return false;
  }
  if (removed)
    *removed = true;
  return true;
}

// The installation folder is removed only when it is a real folder that root owns: through a
// link, or in a folder that someone else controls, root would be deleting another's files.
bool removeInstallationFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return true;
    systemLogf("Error removing file %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    systemLogf("Error removing file %s: %s", path.c_str(), "not a folder owned by root");
    return false;
  }
  return SNRemoveFileAtPath(path);
}

bool trashPreferencePane(const std::string& path) {
  if (!exists(path))
    return true;
  uid_t uid = 0;
  struct passwd* user = askingUser(&uid) ? ::getpwuid(uid) : nullptr;
  if (!user || !user->pw_dir || user->pw_dir[0] != '/') {
    systemLogf("Preference pane could not be trashed (error %i)", ESRCH);
    return false;
  }
  tollan::process::TrashOwner owner{user->pw_uid, user->pw_gid, toolPath(user->pw_dir)};
  int error = tollan::process::moveToTrash(path, owner);
  if (error != 0) {
    systemLogf("Preference pane could not be trashed (error %i)", error);
    return false;
  }
  return true;
}

}  // namespace

int main() {
  bool failed = false;

  systemLog("Unloading daemon...");
  if (::setuid(0) != 0) {
    systemLogf("Could not become root: %s", std::strerror(errno));
    failed = true;
  }
  // The service is stopped before its files go, so the daemon does not run on without them. With
  // no unit file there is no service of ours to stop.
  std::string daemonUnit = toolPath(kDaemonUnit);
  if (exists(daemonUnit)) {
    int status = systemctl({"disable", "--now", kDaemonService});
    if (status != 0) {
      systemLogf("Daemon could not be stopped (status %i)", status);
      failed = true;
    }
  }

  systemLog("Removing plists...");
  bool removedUnit = false;
  failed |= !SNRemoveFileAtPath(daemonUnit, &removedUnit);
  failed |= !SNRemoveFileAtPath(toolPath(kAgentUnit), &removedUnit);
  if (removedUnit) {
    int status = systemctl({"daemon-reload"});
    if (status != 0) {
      systemLogf("Service manager could not be reloaded (status %i)", status);
      failed = true;
    }
  }

  systemLog("Removing executables...");
  failed |= !removeInstallationFolder(toolPath(kInstallationFolder));

  systemLog("Trashing preference pane...");
  failed |= !trashPreferencePane(toolPath(kPreferencePane));

  tollan::systemLogFlush();
  return failed ? 1 : 0;
}
