#include "foundation/system/SNSensorDiagnostics.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/host/Processes.h"

SNSensorDiagnostics& SNSensorDiagnostics::sharedDiagnostics() {
  static SNSensorDiagnostics* diagnostics = new SNSensorDiagnostics;
  return *diagnostics;
}

SNSensorDiagnostics::Running SNSensorDiagnostics::_running(uid_t user) {
  Running running;
  tollan::host::forEachProcess([&](const tollan::host::ProcessEntry& process) {
    std::string name = process.name();
    if (name == "tolland") {
      running.daemon = true;
    } else if (name == "TollanUserAgent") {
      if (process.realUid() == static_cast<unsigned>(user))
        running.agent = true;
    }
  });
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
