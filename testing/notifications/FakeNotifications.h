// A stand-in for the desktop's notification service on a private session bus
// (testing/bus/PrivateBus.h with sessionBus): it owns "org.freedesktop.Notifications", records
// every notification it is sent and every close, and lets a test pick an action as a user would.
//
//   PrivateBus session({.sessionBus = true});
//   FakeNotifications notifications(loop);
//   ... loop.runUntil([&] { return !notifications.shown().empty(); }, 10s);
//   notifications.invokeAction(notifications.shown().back().id, "cancel");
//
//   org.freedesktop.Notifications at /org/freedesktop/Notifications:
//     Notify(susssasa{sv}i) -> u, CloseNotification(u), GetCapabilities() -> as,
//     GetServerInformation() -> ssss; signals ActionInvoked(us), NotificationClosed(uu)
//
// It serves on `loop` through a session bus connection of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/bus/testing/BusService.h"
#include "platform/runloop/RunLoop.h"

namespace tollan {

class FakeNotifications {
 public:
  struct Shown {
    uint32_t id = 0;  // the id answered (the replaced one's when it replaced one)
    std::string appName;
    uint32_t replaces = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::pair<std::string, std::string>> actions;  // key, label
    int32_t timeout = -1;
    std::string sender;
  };

  explicit FakeNotifications(RunLoop& loop);
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool isRunning() const { return service_.isRunning(); }
  const std::string& error() const { return service_.error(); }

  // Every Notify call so far, in order.
  const std::vector<Shown>& shown() const { return shown_; }
  // The ids closed through CloseNotification, in order.
  const std::vector<uint32_t>& closed() const { return closed_; }
  // The first notification whose summary contains `text`, or null.
  const Shown* find(const std::string& text) const;

  // The user picks the action `key` of notification `id`: ActionInvoked, then the notification
  // is closed (NotificationClosed with reason 2, dismissed).
  void invokeAction(uint32_t id, const std::string& key);

 private:
  static int _notify(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _close(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _capabilities(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _information(sd_bus_message* m, void* userdata, sd_bus_error* error);

  BusService service_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
  uint32_t nextId_ = 1;
};

}  // namespace tollan
