#include "agent/SessionActions.h"

#include <errno.h>
#include <string.h>

#include "foundation/logging/KVLog.h"
#include "platform/bus/BusNative.h"

namespace tollan::agent {
namespace {

constexpr char kPath[] = "/com/kelvane/TollanUserAgent";
constexpr char kInterface[] = "org.freedesktop.Application";

bool knownAction(const std::string& action) {
  return action == "start-surveillance" || action == "stop-surveillance" || action == "preferences";
}

}  // namespace

SessionActions::SessionActions(BusConnection& session, Handler handler)
    : bus_(session), handler_(std::move(handler)) {}

SessionActions::~SessionActions() {
  sd_bus_slot_unref(slot_);
}

SessionActions::Claim SessionActions::claim() {
  sd_bus* raw = sdBus(bus_);
  if (!raw)
    return Claim::kNoBus;
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Activate", "a{sv}", "", &SessionActions::_onCall, 0),
      SD_BUS_METHOD("Open", "asa{sv}", "", &SessionActions::_onCall, 0),
      SD_BUS_METHOD("ActivateAction", "sava{sv}", "", &SessionActions::_onCall, 0),
      SD_BUS_VTABLE_END,
  };
  int r = sd_bus_add_object_vtable(raw, &slot_, kPath, kInterface, vtable, this);
  if (r >= 0)
    r = sd_bus_request_name(raw, kAgentApplicationName, 0);
  bus_.processSoon();
  if (r == -EEXIST)
    return Claim::kTaken;
  if (r < 0) {
    KVLogWarning(TDCtl, "Cannot own %s on the session bus: %s", kAgentApplicationName,
                 strerror(-r));
    return Claim::kNoBus;
  }
  return Claim::kOwned;
}

int SessionActions::_onCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<SessionActions*>(userdata);
  std::string member = sd_bus_message_get_member(m);
  std::string action;
  if (member == "ActivateAction") {
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "s", &name);
    if (r < 0)
      return r;
    action = name;
    if (!knownAction(action))
      return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "No action %s", name);
  }
  int r = sd_bus_reply_method_return(m, nullptr);
  self->bus_.processSoon();
  if (!action.empty()) {
    KVLogInfo(TDCtl, "Session action %s", action.c_str());
    Handler handler = self->handler_;
    self->bus_.loop().post([handler, action] {
      if (handler)
        handler(action);
    });
  }
  return r;
}

}  // namespace tollan::agent
