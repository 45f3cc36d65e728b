/*
 * Keeps one table of log components per program, the level of each component, and the path of a
 * message to its outputs. One table is current at a time: selecting it fills an index from
 * component identifier to table position and sets every level to 0, so levels have to be set after
 * the selection. If nothing was selected, the first use that needs a table installs the daemon's.
 * `admits` compares a message's level with the stored one, and `KVLogEmit` formats the message and
 * hands it to the log writer and the system log.
 */
#include "foundation/logging/KVLog.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/logging/KVLogWriter.h"
#include "platform/syslog/SystemLog.h"

#ifndef TOLLAN_VERSION
// Used when the build does not define a version; it becomes the last field of each table.
#define TOLLAN_VERSION "0"
#endif

namespace {

constexpr uint64_t kRotationThreshold = 1048577;
constexpr uint64_t kInstallerRotationThreshold = 8193;

// Built on first use and kept until the process exits, so its address can be stored in the state.
// An entry's position matters beyond this file: it is the number given to the log writer.
const KVLogDeliverable& daemonDeliverable() {
  static const KVLogDeliverable d{
      {
          {TDCtl, "td.controller", "DC"},
          {TDPowerMgmt, "td.power", "PM"},
          {TDSurveillanceCtl, "td.surveillance.controller", "SC"},
          {TDSurvUnit, "td.surveillance.unit", "SU"},
          {TDCapturer, "td.video.capturer", "CA"},
          {TDRecorder, "td.video.recorder", "RC"},
          {TDMotionDetector, "td.video.motiondetector", "MD"},
          {TDVideoConversion, "td.video.conversion", "CO"},
          {TDCameraControl, "td.video.camcontrol", "CC"},
          {TDDummyConnections, "td.network.dummyconnections", "DU"},
          {SHSvcReachability, "td.network.reachability", "RE"},
          {SHNotificationSvc, "td.network.notificationservice", "NS"},
          {TDAlertEventSvc, "td.network.alerteventservice", "AS"},
          {TDStatusSvc, "td.network.statusservice", "SS"},
          {TDSensorIDSvc, "td.network.sensoridservice", "IS"},
          {TDAuthSvc, "td.network.authservice", "AS"},
          {TDConnector, "td.network.connector", "NC"},
          {TDDaemonServer, "td.comm.server", "DS"},
          {TDSensorAlertEvent, "td.model.alertevent", "AE"},
          {TDSensorAttachment, "td.model.attachment", "AT"},
          {TDAudioDetector, "td.audio.detector", "DT"},
          {TDAudioAnalyzer, "td.audio.analyzer", "AA"},
          {SHAudioPlayer, "td.audio.player", "AP"},
          {SHAudioRecorder, "td.audio.recorder", "AR"},
          {SHAudioSource, "td.audio.source", "SR"},
          {SHAudioSpectrogram, "td.audio.spectrogram", "SP"},
          {SHHTTPRequest, "td.network.http", "RQ"},
          {SHDefaults, "td.defaults", "SD"},
          {SHHardwareInfo, "td.hardwareinfo", "HI"},
          {VCVideoConverter, "vc.videoconverter", "VC"},
          {SHTokenRequest, "td.network.tokenrequest", "TR"},
      },
      "tolland",
      kRotationThreshold,
      "tolland",
      TOLLAN_VERSION};
  return d;
}

// Shared identifiers such as SHDefaults have other headers here than in the daemon's table, so a
// level pattern like "td.*" matches nothing while this table is current.
const KVLogDeliverable& paneDeliverable() {
  static const KVLogDeliverable d{{
                                      {PPCtl, "pp.controller", "PC"},
                                      {PPVideoDevicePrefCtl, "pp.prefs.video.controller", "VC"},
                                      {PPSensorRegistration, "pp.network.registration", "NR"},
                                      {PPSensorDiagnostics, "pp.diagnostics", "DI"},
                                      {PPSensorRenamer, "pp.renamer", "RE"},
                                      {SHDefaults, "pp.defaults", "SD"},
                                      {SHTokenRequest, "pp.network.tokenrequest", "TR"},
                                      {SHAudioPlayer, "pp.audio.player", "AP"},
                                      {SHAudioRecorder, "pp.audio.recorder", "AR"},
                                      {SHAudioSource, "pp.audio.source", "SR"},
                                      {SHAudioSpectrogram, "pp.audio.spectrogram", "SP"},
                                      {SHHTTPRequest, "pp.network.http", "RQ"},
                                  },
                                  "TollanPreferencePane",
                                  kRotationThreshold,
                                  "TollanPreferencePane",
                                  TOLLAN_VERSION};
  return d;
}

// The registration component keeps its "pp." header here, so "ip.*" does not reach it, while "*"
// does.
const KVLogDeliverable& installerDeliverable() {
  static const KVLogDeliverable d{{
                                      {SHDefaults, "ip.defaults", "SD"},
                                      {SHHardwareInfo, "ip.hardwareinfo", "HI"},
                                      {SHTokenRequest, "ip.network.tokenrequest", "TR"},
                                      {PPSensorRegistration, "pp.network.registration", "NR"},
                                      {SHHTTPRequest, "ip.network.http", "RQ"},
                                  },
                                  "TollanInstallerRegistration",
                                  kInstallerRotationThreshold,
                                  "TollanInstallerRegistration",
                                  TOLLAN_VERSION};
  return d;
}

// The running deliverable, and per identifier: its index in that table (or -1) and its level.
struct State {
  std::atomic<const KVLogDeliverable*> deliverable{nullptr};
  // Plain integers, made visible to other threads by the release store of `deliverable`. They are
  // not guarded against a later change, so a table has to be selected before other threads log.
  std::array<int, KVLogComponentCount> index{};
  std::array<std::atomic<uint8_t>, KVLogComponentCount> level{};
};

State& state() {
  static State s;
  return s;
}

// Keeps only the address of `d`, which must therefore outlive all logging. Identifiers absent from
// the table stay at -1, and levels set earlier are lost.
void install(const KVLogDeliverable& d) {
  State& s = state();
  s.index.fill(-1);
  for (size_t i = 0; i < d.components.size(); ++i)
    s.index[d.components[i].identifier] = static_cast<int>(i);
  for (auto& l : s.level)
    l.store(0, std::memory_order_relaxed);
  // Stored last: a thread that sees the pointer through the acquire load in `current` also sees
  // the filled index.
  s.deliverable.store(&d, std::memory_order_release);
}

const KVLogDeliverable& current() {
  State& s = state();
  const KVLogDeliverable* d = s.deliverable.load(std::memory_order_acquire);
  if (!d) {
    static std::once_flag once;
    std::call_once(once, [] {
      // Looks again inside the once-call, since a table may have been selected after the first
      // load; installing the daemon's would then replace it and clear its levels.
      if (!state().deliverable.load())
        install(daemonDeliverable());
    });
    d = s.deliverable.load(std::memory_order_acquire);
  }
  return *d;
}

// The statement lock. A timed mutex that is released only by a statement that took it, so a
// statement that gave up after 100 ms never adds to the count.
std::timed_mutex& statementLock() {
  static std::timed_mutex m;
  return m;
}

}  // namespace

const KVLogDeliverable& KVLogDaemonDeliverable() {
  return daemonDeliverable();
}
const KVLogDeliverable& KVLogPaneDeliverable() {
  return paneDeliverable();
}
const KVLogDeliverable& KVLogInstallerDeliverable() {
  return installerDeliverable();
}

void KVLogSelectDeliverable(const KVLogDeliverable& deliverable) {
  install(deliverable);
}

const KVLogDeliverable& KVLogCurrentDeliverable() {
  return current();
}

// Returns how many components matched. Only a star at the end is a wildcard: with the daemon's
// table "td.audio.*" sets six components, "td.defaults" sets one, and an empty pattern sets none.
// The level is held within 0 to 6, so 9 is stored as 6 and -3 as 0.
int KVLogSetLevel(std::string_view pattern, int level) {
  const KVLogDeliverable& d = current();
  uint8_t stored = static_cast<uint8_t>(level < 0 ? 0 : (level > 6 ? 6 : level));
  bool prefix = !pattern.empty() && pattern.back() == '*';
  std::string_view stem = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
  int count = 0;
  for (const auto& entry : d.components) {
    std::string_view header(entry.header);
    // A header shorter than the stem is compared whole and so does not match.
    bool match = prefix ? header.substr(0, stem.size()) == stem : header == stem;
    if (match) {
      state().level[entry.identifier].store(stored, std::memory_order_relaxed);
      ++count;
    }
  }
  return count;
}

int KVLogLevelOfComponent(KVLogComponent component) {
  if (component < 0 || component >= KVLogComponentCount)
    return 0;
  // Called for its side effect: the first use installs the daemon's table.
  current();
  return state().level[component].load(std::memory_order_relaxed);
}

// Tries at once, then waits up to 100 ms, so a stuck holder delays the caller for a bounded time.
// `locked_` records whether the lock was obtained.
KVLogStatement::KVLogStatement()
    : locked_(statementLock().try_lock() ||
              statementLock().try_lock_for(std::chrono::milliseconds(100))) {}

// Unlocking a mutex this thread does not hold is undefined behaviour, hence the test.
KVLogStatement::~KVLogStatement() {
  if (locked_)
    statementLock().unlock();
}

// A stored level of 4 admits 1 to 4 and refuses 5. A message level of 0 is refused separately, as
// it would otherwise pass against a stored 0. The unsigned cast turns a negative identifier into a
// large number, so one comparison covers both ends of the range.
bool KVLogStatement::admits(KVLogComponent component, int level) {
  // A component the deliverable does not have keeps level 0 and admits nothing.
  return static_cast<unsigned>(component) < KVLogComponentCount &&
         state().level[component].load(std::memory_order_relaxed) >= level && level > 0;
}

// Does not check the level or the identifier's range; callers need `admits` for both, since the
// identifier indexes an array directly.
void KVLogEmit(KVLogComponent component, int level, const char* path, int line,
               const char* function, const char* format, ...) {
  const KVLogDeliverable& d = current();
  int index = state().index[component];
  if (index < 0)
    return;
  const KVLogComponentEntry& entry = d.components[index];

  // Most of the work is done without a heap buffer when the text fits: up to 511 characters plus
  // the terminating zero. At 512 the second pass below takes over.
  char buffer[512];
  std::string message;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) {
    // Formatting failed, so the bare format string is logged instead of nothing.
    message = format;
  } else if (static_cast<size_t>(n) < sizeof buffer) {
    message.assign(buffer, n);
  } else {
    // Makes room for the terminating zero that vsnprintf writes, which is cut off again
    // afterwards. The arguments need a fresh va_start because the first pass used them up.
    message.resize(n + 1);
    va_start(args, format);
    vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    message.resize(n);
  }

  // Passes the position in the current table, not the identifier.
  KVLogWriter::logWithComponent(index, level, path, line, function, message);

  std::string syslogLine;
  // With a one-digit level the tab, level, brackets and spaces take 6 characters, which leaves 6
  // for the name before the string has to grow.
  syslogLine.reserve(message.size() + 12);
  syslogLine.append("\t").append(std::to_string(level)).append(" [").append(entry.name);
  syslogLine.append("] ").append(message);
  tollan::systemLog(syslogLine);
}
