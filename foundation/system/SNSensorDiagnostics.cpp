#include "foundation/system/SNSensorDiagnostics.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/host/Host.h"

namespace {

// The real user ID of a process, from its status file.
bool realUid(const std::string& pid, unsigned* uid) {
  auto status = tollan::host::readFile("/proc/" + pid + "/status");
  if (!status)
    return false;
  std::istringstream in(*status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      *uid = static_cast<unsigned>(strtoul(line.c_str() + 4, nullptr, 10));
      return true;
    }
  }
  return false;
}

std::string commandName(const std::string& pid) {
  std::string comm = tollan::host::readFile("/proc/" + pid + "/comm").value_or("");
  if (!comm.empty() && comm.back() == '\n')
    comm.pop_back();
  return comm;
}

}  // namespace

SNSensorDiagnostics& SNSensorDiagnostics::sharedDiagnostics() {
  static SNSensorDiagnostics* diagnostics = new SNSensorDiagnostics;
  return *diagnostics;
}

SNSensorDiagnostics::Running SNSensorDiagnostics::_running(uid_t user) {
  Running running;
  if (DIR* dir = opendir(tollan::host::path("/proc").c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string pid = entry->d_name;
      if (pid.empty() || !isdigit(static_cast<unsigned char>(pid[0])))
        continue;
      std::string name = commandName(pid);
      if (name == "tolland") {
        running.daemon = true;
      } else if (name == "TollanUserAgent") {
        unsigned uid;
        if (realUid(pid, &uid) && uid == user)
          running.agent = true;
      }
    }
    closedir(dir);
  }
  return running;
}

SNSensorComponentsStatus SNSensorDiagnostics::currentComponentsStatus() {
  Running running = _running(getuid());
  if (!running.daemon)
    return SNSensorComponentsStatusDaemonNotRunning;
  return running.agent ? SNSensorComponentsStatusRunning : SNSensorComponentsStatusAgentNotRunning;
}

bool SNSensorDiagnostics::isUserAgentRunning(uid_t user) {
  return _running(user).agent;
}
