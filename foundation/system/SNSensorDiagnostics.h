// Tells the pane whether the system's two background components run: the daemon `tolland` for
// any user, and the per-user agent `TollanUserAgent` for the current user. The daemon's own status
// comes by the broadcast whose names SNDaemonStatus.h holds.
#pragma once

#include "foundation/system/SNDaemonNotifications.h"

typedef int SNSensorComponentsStatus;
enum : int {
  SNSensorComponentsStatusRunning = 1,
  SNSensorComponentsStatusDaemonNotRunning = 4,
  SNSensorComponentsStatusAgentNotRunning = 5,
};

class SNSensorDiagnostics {
 public:
  static SNSensorDiagnostics& sharedDiagnostics();
  SNSensorComponentsStatus currentComponentsStatus();

 private:
  SNSensorDiagnostics() = default;
};
