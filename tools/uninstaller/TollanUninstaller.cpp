// TollanUninstaller: removes the system from this machine. The pane's uninstall flow starts it as
// root through pkexec, without arguments. It stops the daemon's service by its name and disables
// it, deletes the unit files of the daemon and of the per-user agent, every file and folder the
// install put in place (the list it is built with, packaging/installed-files.list, is the one the
// install rules read), and moves the preference pane to the Trash of the user who asked. It
// writes nothing to its output; its report is lines in the system log and its exit status: each
// step runs whatever became of the ones before, and the status is 1 when any of them failed, so
// that the pane can tell a partial uninstall from a complete one. A daemon that cannot be
// stopped keeps its unit file, so that another run can still stop it, and the status stays 1
// while its process runs.
//
// What another run needs stays until everything else has gone: this program, the polkit action
// by which pkexec starts it, and the pane (with its host program) from which the user starts it.
// Only a run in which every step succeeded removes them, last; after a failure the pane's
// "Please try again" can still be followed.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TollanInstalledFiles.h"

#include "platform/host/Processes.h"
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
constexpr const char* kDaemonProgram = "/usr/local/tollan/tolland";
// systemctl's answer for a unit it does not know: nothing of ours to stop.
constexpr int kUnitNotLoaded = 5;

bool isKind(const TollanInstalledFile& entry, std::string_view kind) {
  return kind == entry.kind;
}

// This program, the polkit action that lets pkexec start it, and the pane's host program with
// its desktop entry (the pane itself is of its own kind).
constexpr std::string_view kNeededForAnotherRun[] = {
    "/usr/local/tollan/TollanUninstaller",
    "/usr/share/polkit-1/actions/com.kelvane.tollan.uninstaller.policy",
    "/usr/local/bin/tollan-preferences",
    "/usr/local/share/applications/tollan-preferences.desktop",
};

bool isNeededForAnotherRun(const TollanInstalledFile& entry) {
  for (std::string_view path : kNeededForAnotherRun)
    if (path == entry.path)
      return true;
  return false;
}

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

// The processes whose program is the installed daemon (also once its file has been deleted).
std::vector<int> daemonProcesses() {
  const std::string program = toolPath(kDaemonProgram);
  std::vector<int> found;
  tollan::host::forEachProcess([&](const tollan::host::ProcessEntry& process) {
    std::string exe = process.executable();
    if (!exe.empty() && (exe == program || exe == program + " (deleted)"))
      found.push_back(process.pid());
  });
  return found;
}

// Stops the daemon's service by its name, whether or not its unit file is still there: a unit
// that was loaded before its file went still runs. Answers whether the daemon is down: systemctl
// stopped it (or knows no such unit) and no process of the daemon's program is left.
bool stopDaemon() {
  int status = systemctl({"stop", kDaemonService});
  bool stopped = status == 0 || status == kUnitNotLoaded;
  if (!stopped)
    systemLogf("Daemon could not be stopped (status %i)", status);
  // The service manager waits for the stop; a moment more lets the process be reaped.
  std::vector<int> running = daemonProcesses();
  for (int i = 0; i < 10 && !running.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = daemonProcesses();
  }
  if (!running.empty()) {
    systemLogf("Daemon is still running (pid %i)", running.front());
    stopped = false;
  }
  return stopped;
}

}  // namespace

int main() {
  bool failed = false;

  systemLog("Unloading daemon...");
  if (::setuid(0) != 0) {
    systemLogf("Could not become root: %s", std::strerror(errno));
    failed = true;
  }
  const bool daemonStopped = stopDaemon();
  failed |= !daemonStopped;
  if (daemonStopped) {
    for (const TollanInstalledFile& entry : kTollanInstalledFiles) {
      if (isKind(entry, "service") && exists(toolPath(entry.path))) {
        int status = systemctl({"disable", kDaemonService});
        if (status != 0) {
          systemLogf("Daemon could not be disabled (status %i)", status);
          failed = true;
        }
      }
    }
  }

  systemLog("Removing plists...");
  bool removedUnit = false;
  for (const TollanInstalledFile& entry : kTollanInstalledFiles) {
    // A daemon that still runs keeps its unit, by which another run can stop it.
    if ((isKind(entry, "service") && daemonStopped) || isKind(entry, "unit"))
      failed |= !SNRemoveFileAtPath(toolPath(entry.path), &removedUnit);
  }
  if (removedUnit) {
    int status = systemctl({"daemon-reload"});
    if (status != 0) {
      systemLogf("Service manager could not be reloaded (status %i)", status);
      failed = true;
    }
  }

  systemLog("Removing executables...");
  for (const TollanInstalledFile& entry : kTollanInstalledFiles) {
    if ((isKind(entry, "program") || isKind(entry, "file")) && !isNeededForAnotherRun(entry))
      failed |= !SNRemoveFileAtPath(toolPath(entry.path));
  }

  systemLog("Trashing preference pane...");
  // Whatever else went, a daemon that still runs is no complete uninstall.
  if (!daemonStopped && !daemonProcesses().empty())
    failed = true;
  if (failed) {
    systemLog("Keeping the uninstaller and the preference pane for another try");
    tollan::systemLogFlush();
    return 1;
  }
  for (const TollanInstalledFile& entry : kTollanInstalledFiles) {
    if (isKind(entry, "pane"))
      failed |= !trashPreferencePane(toolPath(entry.path));
  }
  // A pane that could not be trashed can still start another run.
  if (!failed) {
    for (const TollanInstalledFile& entry : kTollanInstalledFiles) {
      if (isNeededForAnotherRun(entry))
        failed |= !SNRemoveFileAtPath(toolPath(entry.path));
    }
  }

  // The folders go last: the pane and this program lie in them until then. The log folder stays,
  // as the users' log files do.
  if (!failed) {
    for (const TollanInstalledFile& entry : kTollanInstalledFiles) {
      if (isKind(entry, "folder"))
        failed |= !removeInstallationFolder(toolPath(entry.path));
    }
  }

  tollan::systemLogFlush();
  return failed ? 1 : 0;
}
