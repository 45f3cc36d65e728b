#include "installer/TollanDaemonServiceStart.h"

#include <chrono>
#include <cstring>

#include "platform/bus/BusNative.h"
#include "platform/syslog/SystemLog.h"

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// Long enough for an administrator to answer polkit's password dialog.
constexpr auto kCallTimeout = std::chrono::seconds(120);
constexpr auto kJobTimeout = std::chrono::seconds(150);

bool meansNoServiceManager(const std::string& error) {
  return error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

TollanDaemonServiceStart::TollanDaemonServiceStart(tollan::BusConnection& bus, Done done)
    : bus_(bus), done_(std::move(done)), timeout_(bus.loop()) {
  sd_bus* raw = tollan::sdBus(bus_);
  if (!raw) {
    // Without a system bus there is no systemd to ask either.
    _finishSoon({InstallerServiceResult::kNoServiceManager, {}});
    return;
  }
  // The match comes first, so the job's end cannot slip past between the reply and the match.
  // Without it the job's end would never be heard, so a failure ends the start at once.
  int r = sd_bus_match_signal(raw, &jobRemovedSlot_, kSystemd, kSystemdPath, kManager, "JobRemoved",
                              &TollanDaemonServiceStart::_jobRemoved, this);
  if (r < 0) {
    jobRemovedSlot_ = nullptr;
    _finishSoon({InstallerServiceResult::kFailed,
                 std::string("cannot watch systemd's jobs: ") + std::strerror(-r)});
    return;
  }
  // Neither call may start systemd through bus activation: where systemd is installed but is not
  // the service manager (a container, a chroot), Debian's activation file for its name only
  // fails, and the bus would answer with a failed spawn instead of "nobody owns the name".
  // systemd sends its job signals only while some client has subscribed.
  sd_bus_message* subscribe = nullptr;
  r = sd_bus_message_new_method_call(raw, &subscribe, kSystemd, kSystemdPath, kManager,
                                     "Subscribe");
  if (r >= 0)
    r = sd_bus_message_set_auto_start(subscribe, 0);
  if (r >= 0)
    subscribe_.send(bus_, subscribe, kCallTimeout, [](tollan::BusMessage) {});
  sd_bus_message_unref(subscribe);

  sd_bus_message* call = nullptr;
  r = sd_bus_message_new_method_call(raw, &call, kSystemd, kSystemdPath, kManager, "RestartUnit");
  if (r >= 0)
    r = sd_bus_message_append(call, "ss", tollan::kDaemonServiceUnitName, "replace");
  if (r >= 0)
    r = sd_bus_message_set_auto_start(call, 0);
  if (r >= 0)
    r = sd_bus_message_set_allow_interactive_authorization(call, 1);
  if (r >= 0)
    r = restart_.send(bus_, call, kCallTimeout,
                      [this](tollan::BusMessage reply) { _restartDidReply(reply); });
  sd_bus_message_unref(call);
  if (r < 0) {
    _finishSoon(
        {InstallerServiceResult::kFailed, std::string("the call failed: ") + std::strerror(-r)});
    return;
  }
  timeout_.start(kJobTimeout, [this] {
    _finish({InstallerServiceResult::kFailed, "systemd did not finish the start in time"});
  });
}

TollanDaemonServiceStart::~TollanDaemonServiceStart() {
  finished_ = true;
  jobRemovedSlot_ = sd_bus_slot_unref(jobRemovedSlot_);
}

// The report comes from the loop, never from inside the constructor.
void TollanDaemonServiceStart::_finishSoon(InstallerServiceResult result) {
  bus_.loop().post([this, watch = lifetime_.watch(), result = std::move(result)] {
    if (watch.alive())
      _finish(result);
  });
}

void TollanDaemonServiceStart::_restartDidReply(const tollan::BusMessage& reply) {
  if (reply.isError()) {
    std::string name = reply.errorName();
    if (meansNoServiceManager(name))
      _finish({InstallerServiceResult::kNoServiceManager, {}});
    else
      _finish({InstallerServiceResult::kFailed, reply.errorText()});
    return;
  }
  const char* job = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &job) < 0 || !job) {
    _finish({InstallerServiceResult::kFailed, "systemd's answer named no job"});
    return;
  }
  job_ = job;
  for (const auto& [path, result] : earlyRemovals_) {
    if (path == job_) {
      _finish(result == "done" ? InstallerServiceResult{InstallerServiceResult::kStarted, {}}
                               : InstallerServiceResult{InstallerServiceResult::kFailed,
                                                        "the start ended with \"" + result + "\""});
      return;
    }
  }
  earlyRemovals_.clear();
}

int TollanDaemonServiceStart::_jobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<TollanDaemonServiceStart*>(userdata);
  uint32_t id = 0;
  const char *job = nullptr, *unit = nullptr, *result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0 || !job || !result)
    return 0;
  std::string path = job, outcome = result;
  // Handled in a task of its own, outside the library's message processing.
  self->bus_.loop().post([self, watch = self->lifetime_.watch(), path, outcome] {
    if (!watch.alive())
      return;
    if (self->job_.empty()) {
      self->earlyRemovals_.emplace_back(path, outcome);
      return;
    }
    if (path != self->job_)
      return;
    if (outcome == "done")
      self->_finish({InstallerServiceResult::kStarted, {}});
    else
      self->_finish({InstallerServiceResult::kFailed, "the start ended with \"" + outcome + "\""});
  });
  return 0;
}

void TollanDaemonServiceStart::_finish(InstallerServiceResult result) {
  if (finished_)
    return;
  finished_ = true;
  timeout_.invalidate();
  restart_.cancel();
  jobRemovedSlot_ = sd_bus_slot_unref(jobRemovedSlot_);
  switch (result.kind) {
    case InstallerServiceResult::kStarted:
      tollan::systemLog("Started the Tollan daemon's service");
      break;
    case InstallerServiceResult::kNoServiceManager:
      tollan::systemLog("systemd is not on the system bus; the daemon was not started");
      break;
    case InstallerServiceResult::kFailed:
      tollan::systemLog("Could not start the Tollan daemon's service: " + result.detail);
      break;
  }
  Done done = std::move(done_);
  if (done)
    done(result);
}
