// Logging by component and level. Every statement names a component of the running deliverable
// and a level (1 critical ... 6 trace); it is written only when the component's configured level
// is at least the statement's. An admitted statement becomes one line in the system log
// ("\t%i [%s] " + message) and one record in the process's log buffer file (see KVLogWriter.h).
//
//   KVLog(SHHTTPRequest, KVLogLevelTrace, "Started (%s)", description.c_str());
//   KVLogSetLevel("*", KVLogLevelDebug);   // once, at the start of main
//
// Shared code names its component by identifier; each deliverable's table gives the identifier
// its header and two-letter name, so one statement logs under "td.network.http" in the daemon and
// under "pp.network.http" in the pane. Formats are printf formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Component identifiers across all deliverables. A deliverable's table lists the ones it has.
enum KVLogComponent : int {
  TDCtl,
  TDPowerMgmt,
  TDSurveillanceCtl,
  TDSurvUnit,
  TDCapturer,
  TDRecorder,
  TDMotionDetector,
  TDVideoConversion,
  TDCameraControl,
  TDDummyConnections,
  SHSvcReachability,
  SHNotificationSvc,
  TDAlertEventSvc,
  TDStatusSvc,
  TDSensorIDSvc,
  TDAuthSvc,
  TDConnector,
  TDDaemonServer,
  TDSensorAlertEvent,
  TDSensorAttachment,
  TDAudioDetector,
  TDAudioAnalyzer,
  SHAudioPlayer,
  SHAudioRecorder,
  SHAudioSource,
  SHAudioSpectrogram,
  SHHTTPRequest,
  SHDefaults,
  SHHardwareInfo,
  VCVideoConverter,
  SHTokenRequest,
  PPCtl,
  PPVideoDevicePrefCtl,
  PPSensorRegistration,
  PPSensorDiagnostics,
  PPSensorRenamer,
  KVLogComponentCount
};

enum KVLogLevel : int {
  KVLogLevelOff = 0,
  KVLogLevelCritical = 1,
  KVLogLevelError = 2,
  KVLogLevelWarning = 3,
  KVLogLevelInfo = 4,
  KVLogLevelDebug = 5,
  KVLogLevelTrace = 6,
};

struct KVLogComponentEntry {
  KVLogComponent identifier;
  const char* header;  // "td.network.http"
  const char* name;    // "RQ"
};

// What one deliverable logs as: its component table (in index order), the base name of its log
// buffer file, the size at which that file is rotated, and what its client-information record
// names it.
struct KVLogDeliverable {
  std::vector<KVLogComponentEntry> components;
  std::string fileName;  // "tolland" -> tolland.log
  uint64_t rotationThreshold;
  std::string bundleName;
  std::string bundleVersion;
};

const KVLogDeliverable& KVLogDaemonDeliverable();
const KVLogDeliverable& KVLogPaneDeliverable();
const KVLogDeliverable& KVLogInstallerDeliverable();

// Chooses the running deliverable; call once at the start of main, before the first statement.
// Without a call the process logs as the daemon.
void KVLogSelectDeliverable(const KVLogDeliverable& deliverable);
const KVLogDeliverable& KVLogCurrentDeliverable();

// Sets the level of every component whose header matches `pattern` ("td.controller" exactly, or
// a prefix followed by "*"; "*" alone matches all). Levels above 6 are stored as 6. Answers how
// many components were set.
int KVLogSetLevel(std::string_view pattern, int level);
int KVLogLevelOfComponent(KVLogComponent component);

// One statement: holds the process-wide statement lock (waiting at most 100 ms) for its lifetime
// and answers whether the component admits the level. Used by the KVLog macro.
class KVLogStatement {
 public:
  KVLogStatement();
  ~KVLogStatement();
  KVLogStatement(const KVLogStatement&) = delete;
  KVLogStatement& operator=(const KVLogStatement&) = delete;

  static bool admits(KVLogComponent component, int level);

 private:
  bool locked_;
};

// Writes an admitted statement: the record for the buffer file and the system-log line.
void KVLogEmit(KVLogComponent component, int level, const char* path, int line,
               const char* function, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

#define KVLog(component, level, ...)                                                      \
  do {                                                                                    \
    ::KVLogStatement kvlog_statement_;                                                    \
    if (::KVLogStatement::admits((component), (level)))                                   \
      ::KVLogEmit((component), (level), __FILE__, __LINE__, __func__, __VA_ARGS__);       \
  } while (0)

#define KVLogCritical(component, ...) KVLog(component, KVLogLevelCritical, __VA_ARGS__)
#define KVLogError(component, ...) KVLog(component, KVLogLevelError, __VA_ARGS__)
#define KVLogWarning(component, ...) KVLog(component, KVLogLevelWarning, __VA_ARGS__)
#define KVLogInfo(component, ...) KVLog(component, KVLogLevelInfo, __VA_ARGS__)
#define KVLogDebug(component, ...) KVLog(component, KVLogLevelDebug, __VA_ARGS__)
#define KVLogTrace(component, ...) KVLog(component, KVLogLevelTrace, __VA_ARGS__)
