// The agent's presence on its session bus: it owns the application name
// "com.kelvane.TollanUserAgent", so that a session has one agent only, and offers the desktop's
// standard interface for an application's actions (org.freedesktop.Application at
// /com/kelvane/TollanUserAgent), through which the desktop entry's actions and the session's own
// programs reach the same requests as the status item's menu:
//
//   ActivateAction("start-surveillance" | "stop-surveillance" | "preferences", [], {})
//   Activate({}) and Open([], {}) do nothing but answer.
//
// Only processes on the session's bus, that is the session's user, can call it.
//
//   SessionActions actions(sessionBus, [&](const std::string& action) { ... });
//   if (actions.claim() == SessionActions::Claim::kTaken) return 0;   // another agent runs
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>

#include "platform/bus/BusConnection.h"

namespace tollan::agent {

inline constexpr char kAgentApplicationName[] = "com.kelvane.TollanUserAgent";

class SessionActions {
 public:
  using Handler = std::function<void(const std::string& action)>;
  enum class Claim { kOwned, kTaken, kNoBus };

  SessionActions(BusConnection& session, Handler handler);
  ~SessionActions();
  SessionActions(const SessionActions&) = delete;
  SessionActions& operator=(const SessionActions&) = delete;

  // Exports the interface and takes the name (waits for the bus's answer).
  Claim claim();

 private:
  static int _onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);

  BusConnection& bus_;
  Handler handler_;
  sd_bus_slot* slot_ = nullptr;
};

}  // namespace tollan::agent
