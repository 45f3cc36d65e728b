/*
 * Plays systemd's manager on a bus: a unit call is recorded, then either refused or answered with
 * a job path, and a task posted to the loop later emits JobRemoved with the result. The loop must
 * therefore keep running after the reply for the signal to come. The static callbacks reach the
 * object through the userdata pointer registered with the vtable.
 */
#include "testing/systemd/FakeSystemd.h"

namespace tollan {
namespace {

constexpr char kName[] = "org.freedesktop.systemd1";
constexpr char kPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";

}  // namespace

FakeSystemd::FakeSystemd(RunLoop& loop) : loop_(loop), service_(loop) {
  // Static because sd-bus keeps using the table after registration instead of copying it.
  static const sd_bus_vtable manager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("StartUnit", "ss", "o", &FakeSystemd::_unitCall, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RestartUnit", "ss", "o", &FakeSystemd::_unitCall, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Subscribe", "", "", &FakeSystemd::_subscribe, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
      SD_BUS_VTABLE_END,
  };
  service_.serve(kName, [&](sd_bus* raw) {
    return sd_bus_add_object_vtable(raw, service_.slot(), kPath, kManager, manager, this);
  });
}

int FakeSystemd::_subscribe(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<FakeSystemd*>(userdata)->subscribes_++;
  return sd_bus_reply_method_return(m, "");
}

int FakeSystemd::_unitCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<FakeSystemd*>(userdata);
  const char *unit = nullptr, *mode = nullptr;
  int r = sd_bus_message_read(m, "ss", &unit, &mode);
  if (r < 0)
    return r;
  // The strings are copied because unit and mode point into the message.
  Call call;
  call.method = sd_bus_message_get_member(m);
  call.unit = unit;
  call.mode = mode;
  call.interactiveAuthorization = sd_bus_message_get_allow_interactive_authorization(m) > 0;
  // When the credentials can't be had, senderUid stays empty rather than reading as root's 0; the
  // unref accepts null.
  sd_bus_creds* creds = nullptr;
  uid_t uid = 0;
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) >= 0 &&
      sd_bus_creds_get_euid(creds, &uid) >= 0)
    call.senderUid = uid;
  sd_bus_creds_unref(creds);
  self->calls_.push_back(call);
  // Checked after recording, so refused calls show in calls() too, but they use up no job number.
  // The negative return makes sd-bus send the error as the reply.
  if (!self->refusal_.empty())
    return sd_bus_error_set(error, self->refusal_.c_str(), "Refused by the test");

  // The first job is number 1, with the path "/org/freedesktop/systemd1/job/1".
  uint32_t id = self->nextJob_++;
  std::string job = std::string(kPath) + "/job/" + std::to_string(id);
  r = sd_bus_reply_method_return(m, "o", job.c_str());
  if (r < 0)
    return r;
  // The job runs after the reply, as systemd's own do.
  self->loop_.post([self, alive = std::weak_ptr<int>(self->alive_), call, id, job] {
    // The task can outlive the object; alive_ dies with it, so self is not touched then.
    if (!alive.lock())
      return;
    // Looked up when the job runs, so a handler set after the call still decides its result.
    std::string result = self->handler_ ? self->handler_(call) : "done";
    if (sd_bus* raw = self->service_.raw()) {
      sd_bus_emit_signal(raw, kPath, kManager, "JobRemoved", "uoss", id, job.c_str(),
                         call.unit.c_str(), result.c_str());
      self->service_.bus().processSoon();
    }
  });
  return 1;
}

}  // namespace tollan
