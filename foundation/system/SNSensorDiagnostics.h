// Tells the pane whether the system's two background components run: the daemon `tolland` for
// any user, and the per-user agent `TollanUserAgent` for the current user. The daemon's own status
// comes by the broadcast whose names SNDaemonStatus.h holds.
#pragma once

#include <sys/types.h>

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
  // Whether an agent of `user` runs (the set-up starts one for its session when none does).
  bool isUserAgentRunning(uid_t user);

 private:
  SNSensorDiagnostics() = default;
  struct Running {
    bool daemon = false;
    bool agent = false;
  };
  // One pass over the process list: the daemon of anybody, an agent of `user`.
  Running _running(uid_t user);
};
