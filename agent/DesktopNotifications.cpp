#include "agent/DesktopNotifications.h"

#include <string.h>
#include <systemd/sd-bus.h>

#include "foundation/logging/KVLog.h"
#include "platform/bus/BusCall.h"
#include "platform/bus/BusNative.h"

namespace tollan::agent {
namespace {

constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kAppName[] = "Tollan";
constexpr Clock::Duration kCallTimeout = seconds(10);

int appendNotify(sd_bus_message* m, const DesktopNotification& n) {
  int r = sd_bus_message_append(m, "susss", kAppName, n.replaces, n.icon.c_str(), n.summary.c_str(),
                                n.body.c_str());
  if (r >= 0)
    r = sd_bus_message_open_container(m, 'a', "s");
  for (const auto& [key, label] : n.actions) {
    if (r >= 0)
      r = sd_bus_message_append(m, "ss", key.c_str(), label.c_str());
  }
  if (r >= 0)
    r = sd_bus_message_close_container(m);
  if (r >= 0)
    r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0)
    r = sd_bus_message_append(m, "{sv}", "urgency", "y", static_cast<uint8_t>(n.critical ? 2 : 1));
  if (r >= 0)
    r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", "com.kelvane.TollanUserAgent");
  if (r >= 0)
    r = sd_bus_message_close_container(m);
  if (r >= 0)
    r = sd_bus_message_append(m, "i", n.timeout);
  return r;
}

}  // namespace

DesktopNotifications::DesktopNotifications(BusConnection& session) : bus_(session) {
  _subscribe();
}

DesktopNotifications::~DesktopNotifications() {
  *alive_ = false;
  calls_.clear();
  sd_bus_slot_unref(actionSlot_);
}

void DesktopNotifications::_subscribe() {
  sd_bus* raw = sdBus(bus_);
  if (!raw || actionSlot_)
    return;
  int r =
      sd_bus_match_signal_async(raw, &actionSlot_, kNotificationsName, kPath, kInterface,
                                "ActionInvoked", &DesktopNotifications::_onAction, nullptr, this);
  if (r < 0)
    KVLogError(TDCtl, "Cannot follow the notifications' actions: %s", strerror(-r));
  bus_.processSoon();
}

int DesktopNotifications::_onAction(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<DesktopNotifications*>(userdata);
  uint32_t id = 0;
  const char* key = nullptr;
  if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key)
    return 0;
  std::string action = key;
  std::weak_ptr<bool> alive = self->alive_;
  self->bus_.loop().post([self, alive, id, action] {
    if (auto a = alive.lock(); a && *a && self->actionHandler_)
      self->actionHandler_(id, action);
  });
  return 0;
}

void DesktopNotifications::notify(const DesktopNotification& notification, ShownHandler shown) {
  _subscribe();
  sd_bus* raw = sdBus(bus_);
  if (!raw) {
    KVLogWarning(TDCtl, "No session bus for the notification \"%s\"", notification.body.c_str());
    return;
  }
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(raw, &m, kNotificationsName, kPath, kInterface, "Notify");
  if (r >= 0)
    r = appendNotify(m, notification);
  uint64_t id = nextCall_++;
  auto call = std::make_unique<BusCall>();
  if (r >= 0) {
    std::string body = notification.body;
    r = call->send(bus_, m, kCallTimeout, [this, id, shown, body](BusMessage reply) {
      auto keep = std::move(calls_[id]);
      calls_.erase(id);
      uint32_t shownId = 0;
      if (reply.isError() || sd_bus_message_read(reply.get(), "u", &shownId) < 0) {
        KVLogWarning(TDCtl, "The notification \"%s\" was not shown: %s", body.c_str(),
                     reply.errorText().c_str());
        return;
      }
      if (shown)
        shown(shownId);
    });
  }
  sd_bus_message_unref(m);
  if (r < 0) {
    KVLogWarning(TDCtl, "Cannot send the notification: %s", strerror(-r));
    return;
  }
  calls_[id] = std::move(call);
}

void DesktopNotifications::close(uint32_t id) {
  if (id == 0)
    return;
  uint64_t callId = nextCall_++;
  auto call = std::make_unique<BusCall>();
  int r = call->start(
      bus_, kNotificationsName, kPath, kInterface, "CloseNotification", kCallTimeout,
      [this, callId](BusMessage) {
        auto keep = std::move(calls_[callId]);
        calls_.erase(callId);
      },
      "u", id);
  if (r >= 0)
    calls_[callId] = std::move(call);
}

}  // namespace tollan::agent
