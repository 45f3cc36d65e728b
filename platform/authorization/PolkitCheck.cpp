#include "platform/authorization/PolkitCheck.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <systemd/sd-bus.h>

namespace tollan {
namespace {

constexpr uint32_t kAllowUserInteraction = 1;
// Long enough for a user to type a password; polkit's agent has its own limits.
constexpr uint64_t kInteractiveTimeout = 10ull * 60 * 1000 * 1000;
constexpr uint64_t kQuietTimeout = 5ull * 1000 * 1000;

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

}  // namespace

AuthorizationStatus polkitCheckAuthorization(const std::string& actionId, bool allowInteraction) {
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
  // This process as the subject, as pkexec names its caller, so that what polkit keeps for
  // us also covers the tools that pkexec starts.
  if (r >= 0)
    r = sd_bus_message_append(call, "(sa{sv})", "unix-process", 3, "pid", "u",
                              static_cast<uint32_t>(::getpid()), "start-time", "t",
                              processStartTime(), "uid", "i", static_cast<int32_t>(::getuid()));
  if (r >= 0)
    r = sd_bus_message_append(call, "sa{ss}us", actionId.c_str(), 0,
                              allowInteraction ? kAllowUserInteraction : 0u, "");
  if (r >= 0)
    r = sd_bus_call(bus, call, allowInteraction ? kInteractiveTimeout : kQuietTimeout, &error,
                    &reply);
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

}  // namespace tollan
