/*
 * Answers the desktop notification calls on the session bus and keeps what came in for a test to
 * read. The constructor registers one object whose calls arrive at static handlers, and sd-bus
 * passes the instance as userdata. Notify and CloseNotification append to the records, while
 * invokeAction sends signals the other way.
 */
#include "testing/notifications/FakeNotifications.h"

namespace tollan {
namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";

}  // namespace

FakeNotifications::FakeNotifications(RunLoop& loop)
    : service_(loop, BusConnection::Kind::kSession) {
  // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotifications::_notify,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("CloseNotification", "u", "", &FakeNotifications::_close,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetCapabilities", "", "as", &FakeNotifications::_capabilities,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("GetServerInformation", "", "ssss", &FakeNotifications::_information,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END,
  };
  service_.serve(kName, [&](sd_bus* raw) {
    return sd_bus_add_object_vtable(raw, service_.slot(), kPath, kInterface, vtable, this);
  });
}

// The pointer goes into shown_, so a later Notify can invalidate it.
const FakeNotifications::Shown* FakeNotifications::find(const std::string& text) const {
  for (const Shown& s : shown_)
    if (s.summary.find(text) != std::string::npos)
      return &s;
  return nullptr;
}

// Neither the id nor the key is looked up in shown_, and closed_ stays as it is. Without a
// connection nothing is sent.
void FakeNotifications::invokeAction(uint32_t id, const std::string& key) {
  if (sd_bus* raw = service_.raw()) {
    sd_bus_emit_signal(raw, kPath, kInterface, "ActionInvoked", "us", id, key.c_str());
    sd_bus_emit_signal(raw, kPath, kInterface, "NotificationClosed", "uu", id, 2u);
    service_.bus().processSoon();
  }
}

int FakeNotifications::_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeNotifications*>(userdata);
  Shown s;
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  int r = sd_bus_message_read(m, "susss", &app, &s.replaces, &icon, &summary, &body);
  if (r < 0)
    return r;
  s.appName = app;
  s.icon = icon;
  s.summary = summary;
  s.body = body;
  r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0)
    return r;
  // Actions come as a flat list: "cancel", "Cancel", "open", "Open" gives two pairs. A read
  // returns 0 at the end of the array, which ends the loop without an error.
  for (;;) {
    const char *key = nullptr, *label = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r <= 0)
      break;
    r = sd_bus_message_read(m, "s", &label);
    if (r <= 0)
      break;
    s.actions.emplace_back(key, label);
  }
  if (r < 0)
    return r;
  sd_bus_message_exit_container(m);
  r = sd_bus_message_skip(m, "a{sv}");
  if (r >= 0)
    r = sd_bus_message_read(m, "i", &s.timeout);
  if (r < 0)
    return r;
  const char* sender = sd_bus_message_get_sender(m);
  s.sender = sender ? sender : "";
  // A replacement is answered with the id it names and uses up no new one: after ids 1 and 2,
  // replacing 1 gives 1 again and the next new one gets 3. It is still appended, so shown_ can
  // hold one id twice.
  s.id = s.replaces ? s.replaces : self->nextId_++;
  self->shown_.push_back(s);
  r = sd_bus_reply_method_return(m, "u", s.id);
  self->service_.bus().processSoon();
  return r;
}

int FakeNotifications::_close(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeNotifications*>(userdata);
  uint32_t id = 0;
  int r = sd_bus_message_read(m, "u", &id);
  if (r < 0)
    return r;
  self->closed_.push_back(id);
  // The signal goes out before the reply; reason 3 means closed by a CloseNotification call.
  if (sd_bus* raw = self->service_.raw())
    sd_bus_emit_signal(raw, kPath, kInterface, "NotificationClosed", "uu", id, 3u);
  r = sd_bus_reply_method_return(m, nullptr);
  self->service_.bus().processSoon();
  return r;
}

int FakeNotifications::_capabilities(sd_bus_message* m, void*, sd_bus_error*) {
  const char* caps[] = {"actions", "body", nullptr};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0)
    r = sd_bus_message_append_strv(reply, const_cast<char**>(caps));
  // With a null bus, sd-bus sends on the connection the message belongs to.
  if (r >= 0)
    r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int FakeNotifications::_information(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "fake-notifications", "tollan", "1", "1.2");
}

}  // namespace tollan
