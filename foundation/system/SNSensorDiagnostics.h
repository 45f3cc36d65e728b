// Tells the pane whether the system's two background components run: the daemon `tolland` for
// any user, and the per-user agent `TollanUserAgent` for the current user. Also names the
// daemon-status notifications that the daemon posts and the pane observes.
#pragma once

typedef int SNSensorComponentsStatus;
enum : int {
  SNSensorComponentsStatusRunning = 1,
  SNSensorComponentsStatusDaemonNotRunning = 4,
  SNSensorComponentsStatusAgentNotRunning = 5,
};

extern const char* const SNSensorDaemonStatusDidChangeNotification;
extern const char* const SNSensorDaemonStatusKey;
extern const char* const SNSensorDaemonStatusSendRequestNotification;

class SNSensorDiagnostics {
 public:
  static SNSensorDiagnostics& sharedDiagnostics();
  SNSensorComponentsStatus currentComponentsStatus();

 private:
  SNSensorDiagnostics() = default;
};
