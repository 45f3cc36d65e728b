// The desktop's notifications (org.freedesktop.Notifications on the session bus): shows and
// replaces notifications, closes them, and hands the actions the user picks to a handler.
//
//   DesktopNotifications notifications(sessionBus);
//   notifications.setActionHandler([](uint32_t id, const std::string& key) { ... });
//   notifications.notify({.summary = "Tollan", .body = "...", .actions = {{"cancel", "Cancel"}}},
//                        [](uint32_t id) { ... });
//
// Without a notification service nothing is shown and the failure is logged once per call.
// Threading: the loop of the bus connection only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-bus.h>

#include "platform/bus/BusConnection.h"

namespace tollan {
class BusCall;
}

namespace tollan::agent {

inline constexpr char kNotificationsName[] = "org.freedesktop.Notifications";

struct DesktopNotification {
  std::string summary;
  std::string body;
  // Action keys and their labels, in order.
  std::vector<std::pair<std::string, std::string>> actions;
  // The id of a notification that this one replaces; 0 for a new one.
  uint32_t replaces = 0;
  // Milliseconds on screen; -1 leaves it to the desktop, 0 keeps it until closed.
  int32_t timeout = -1;
  std::string icon = "security-high";
  bool critical = false;
};

class DesktopNotifications {
 public:
  using ActionHandler = std::function<void(uint32_t id, const std::string& action)>;
  using ShownHandler = std::function<void(uint32_t id)>;

  explicit DesktopNotifications(BusConnection& session);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  void setActionHandler(ActionHandler handler) { actionHandler_ = std::move(handler); }
  // `shown` gets the notification's id (not called when the service refused it).
  void notify(const DesktopNotification& notification, ShownHandler shown = {});
  void close(uint32_t id);

 private:
  static int _onAction(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void _subscribe();

  BusConnection& bus_;
  ActionHandler actionHandler_;
  sd_bus_slot* actionSlot_ = nullptr;
  std::map<uint64_t, std::unique_ptr<BusCall>> calls_;
  uint64_t nextCall_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tollan::agent
