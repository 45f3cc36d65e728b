#include "platform/authorization/Authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <systemd/sd-bus.h>

#include "platform/process/Process.h"

namespace tollan {
namespace {

constexpr uint32_t kAllowUserInteraction = 1;
// Long enough for a user to type a password; polkit's agent has its own limits.
constexpr uint64_t kCheckTimeoutMicroseconds = 10ull * 60 * 1000 * 1000;

// The process's start time in clock ticks (field 22 of /proc/self/stat), which polkit pairs
// with the pid so that a reused pid is not taken for this process.
uint64_t processStartTime() {
  std::ifstream in("/proc/self/stat");
  std::stringstream text;
  text << in.rdbuf();
  std::string stat = text.str();
  size_t end = stat.rfind(')');
  if (end == std::string::npos)
    return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  // Fields from the third (state) onwards; the start time is the 22nd.
  for (int index = 3; index <= 22 && (fields >> field); ++index) {
    if (index == 22)
      return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

AuthorizationStatus checkWithPolkit(const std::string& actionId) {
  sd_bus* bus = nullptr;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  AuthorizationStatus status = AuthorizationStatusUnavailable;

  int r = sd_bus_open_system(&bus);
  if (r >= 0)
    r = sd_bus_message_new_method_call(
        bus, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
        "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
  // The subject is this process, as pkexec names its caller, so that a kept authorization of
  // ours also covers the tools that pkexec starts for us.
  if (r >= 0)
    r = sd_bus_message_open_container(call, 'r', "sa{sv}");
  if (r >= 0)
    r = sd_bus_message_append(call, "s", "unix-process");
  if (r >= 0)
    r = sd_bus_message_open_container(call, 'a', "{sv}");
  if (r >= 0)
    r = sd_bus_message_append(call, "{sv}", "pid", "u", static_cast<uint32_t>(::getpid()));
  if (r >= 0)
    r = sd_bus_message_append(call, "{sv}", "start-time", "t", processStartTime());
  if (r >= 0)
    r = sd_bus_message_append(call, "{sv}", "uid", "i", static_cast<int32_t>(::getuid()));
  if (r >= 0)
    r = sd_bus_message_close_container(call);
  if (r >= 0)
    r = sd_bus_message_close_container(call);
  if (r >= 0)
    r = sd_bus_message_append(call, "sa{ss}us", actionId.c_str(), 0, kAllowUserInteraction, "");
  if (r >= 0)
    r = sd_bus_call(bus, call, kCheckTimeoutMicroseconds, &error, &reply);

  int authorized = 0, challenge = 0;
  bool dismissed = false;
  if (r >= 0)
    r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
  if (r >= 0)
    r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
  if (r >= 0)
    r = sd_bus_message_enter_container(reply, 'a', "{ss}");
  while (r > 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    r = sd_bus_message_read(reply, "{ss}", &key, &value);
    if (r > 0 && std::strcmp(key, "polkit.dismissed") == 0 && value[0] != '\0')
      dismissed = true;
  }
  if (r >= 0) {
    if (authorized)
      status = AuthorizationStatusAuthorized;
    else
      status = dismissed ? AuthorizationStatusDismissed : AuthorizationStatusDenied;
  }

  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return status;
}

// A tool that someone other than root could have changed would run with root's rights.
bool isTrustedTool(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

AuthorizationServices& systemServices() {
  static auto* services = new SystemAuthorizationServices();
  return *services;
}

}  // namespace

ProcessDefault<AuthorizationServices>& AuthorizationServices::processDefault() {
  static ProcessDefault<AuthorizationServices> slot(&systemServices);
  return slot;
}

AuthorizationStatus SystemAuthorizationServices::checkAuthorization(const std::string& actionId) {
  return checkWithPolkit(actionId);
}

std::shared_ptr<Authorization> Authorization::obtain(const std::string& actionId,
                                                     AuthorizationStatus* status,
                                                     AuthorizationServices& services) {
  AuthorizationStatus result = services.checkAuthorization(actionId);
  if (status)
    *status = result;
  if (result != AuthorizationStatusAuthorized)
    return nullptr;
  return std::shared_ptr<Authorization>(new Authorization(actionId, services));
}

int Authorization::executeWithPrivileges(const std::string& toolPath,
                                         const std::vector<std::string>& arguments,
                                         std::string* output) const {
  if (!isTrustedTool(toolPath))
    return kAuthorizationToolRefused;
  // pkexec's own text agent would wait on a terminal that the pane does not have.
  std::vector<std::string> argv = {services_.pkexecPath(), "--disable-internal-agent", toolPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string discarded;
  int status = process::run(argv, {.output = output ? output : &discarded});
  return status == process::kStartFailed ? kAuthorizationStartFailed : status;
}

}  // namespace tollan
