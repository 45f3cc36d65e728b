// The process's connection to the D-Bus system bus, on which Tollan's processes broadcast
// distributed notifications to each other (and, through the raw connection in BusNative.h, call
// each other's methods). A notification is a signal from object "/com/kelvane/tollan", interface
// "com.kelvane.tollan.Notification", member the notification's name, with one a{sv} argument: the
// user information. Every process posts and receives the same way, and a poster hears its own.
//
//   BusConnection& bus = BusConnection::system();
//   auto id = bus.addObserver("SNSensorDaemonStatusSendRequestNotification",
//                             [this](const DistributedNotification& n) { _sendStatus(); });
//   bus.postNotification("SNSensorDaemonStatusDidChangeNotification",
//                        {{"SNSensorDaemonStatusKey", 3}});
//
// Notifications are delivered on the connection's run loop, in the order they arrived, each with
// the uid the sender connected as, so that a receiver can refuse one that changes a root setting
// or ends a process unless it comes from root or an administrator (Credentials.h).
//
// Threading: everything on the run loop's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runloop/RunLoop.h"
#include "platform/runloop/ScopedObservation.h"

namespace tollan {

inline constexpr char kNotificationObjectPath[] = "/com/kelvane/tollan";
inline constexpr char kNotificationInterface[] = "com.kelvane.tollan.Notification";

struct DistributedNotification {
  std::string name;
  // Always an object; empty when the poster gave no user information. Strings, booleans, 64-bit
  // integers, doubles, byte arrays (json binary) and nested arrays and objects come through as
  // such; other D-Bus integer types become integers.
  nlohmann::json userInfo;
  // The poster's unique bus name (":1.42").
  std::string sender;
  // The effective uid the poster connected with, as the bus daemon reports it; nothing when the
  // bus could not tell, e.g. because the poster left the bus before delivery. Receivers that
  // check the sender must treat nothing as a refusal.
  std::optional<uid_t> senderUid;
};

class BusConnection {
 public:
  using ObserverId = uint64_t;
  using Handler = std::function<void(const DistributedNotification&)>;

  enum class Kind {
    kSystem,   // DBUS_SYSTEM_BUS_ADDRESS, else the standard socket
    kSession,  // the user session's bus: DBUS_SESSION_BUS_ADDRESS, else the user's runtime folder
  };

  // Opens the system bus (or the session bus) and attaches it to `loop`. When the bus cannot be
  // reached the connection stays closed, says so once in the system log, and tries again on the
  // next post or new observer. Distributed notifications travel on the system bus; a session
  // bus connection serves method calls and signals through BusNative.h.
  explicit BusConnection(RunLoop& loop = RunLoop::main(), Kind kind = Kind::kSystem);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // The process's connection, opened on first use on the main loop and kept for the life of the
  // process. Tests install their own on a private bus for a scope with
  // testing/bus/ScopedSystemBus.h, the one caller of setSystem().
  static BusConnection& system();
  static BusConnection* setSystem(BusConnection* connection);

  bool isConnected() const;
  // This connection's unique name on the bus; empty while closed.
  std::string uniqueName() const;
  RunLoop& loop() const;

  // Broadcasts `name` with `userInfo` (an object, or null for none). Answers 0, or a negative
  // errno value: -ENOTCONN without a bus, -EINVAL for a name that is not a D-Bus member name or
  // user information holding null or a non-object.
  int postNotification(const std::string& name, const nlohmann::json& userInfo = nullptr);

  // `name` empty hears every notification. Answers an id for removeObserver(), never 0. Removal
  // is safe at any time, also from inside a delivery; a removed observer is not called again.
  ObserverId addObserver(std::string name, Handler handler);
  void removeObserver(ObserverId id);
  // The same, ended when the answer goes (also after this connection has gone).
  ScopedObservation observe(std::string name, Handler handler);

  // Writes out everything queued, waiting if need be. A short-lived process calls it before it
  // exits, so its last notifications are not lost.
  int flush();

  // Schedules a round of message processing on the loop. Code that uses the raw connection
  // (BusNative.h) calls it after synchronous calls, which can leave received messages queued
  // inside the library without the socket becoming readable again.
  void processSoon();

 private:
  friend struct BusConnectionAccess;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tollan
