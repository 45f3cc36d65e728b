// The per-user agent's link to the daemon and to its login session, without any user interface:
//
// - On the system bus it exports the client object "/com/kelvane/tollan/SNDaemonClient" and
//   answers the daemon's calls (username, isAlive, startSurveillanceWithDelay, stopSurveillance,
//   executeScript), only those of the connection that owns the daemon's name.
// - It registers with the daemon as soon as the daemon's name has an owner, at start and again
//   each time the name comes back; when it goes, surveillance is no longer shown.
// - It finds its logind session (XDG_SESSION_ID, else the session of its own process) and that
//   session's seat, and follows the seat's ActiveSession through PropertiesChanged: when its
//   session becomes or stops being the seat's active one, it tells the daemon
//   (clientDidBecomeActive, clientDidResignActive). A session at no seat is never reported.
// - It quits on "SNUserAgentUnloadNotification" from root or an administrator.
//
// What the user sees is the view's business (UserAgentView); the user's own requests come back
// through requestStart(), requestStop() and cancelArming().
//
//   UserAgent agent(RunLoop::main(), BusConnection::system(), loginName());
//   agent.setView(&presenter);
//   if (!agent.start(&error)) ...
//
// Threading: the loop of the bus connection only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "foundation/system/SNDaemonNotifications.h"
#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"

namespace tollan {
class BusCall;
}

namespace tollan::agent {

inline constexpr char kDaemonServerName[] = "com.kelvane.tollan.SNDaemonServer";

class UserAgentView {
 public:
  virtual ~UserAgentView() = default;
  // A start with the arming delay: the countdown of `seconds` begins. It ends in
  // userAgentDidStartSurveillance(), or in userAgentDidStopSurveillance() when cancelled.
  virtual void userAgentWillStartSurveillance(double /*seconds*/) {}
  virtual void userAgentDidStartSurveillance() {}
  // Surveillance (or its countdown) is over: stopped by the daemon, cancelled, or the daemon
  // left the bus.
  virtual void userAgentDidStopSurveillance() {}
  // Whether the daemon is on the bus changed.
  virtual void userAgentDaemonDidChange(bool /*present*/) {}
  // The unload notification came from root or an administrator.
  virtual void userAgentShouldQuit() {}
};

class UserAgent {
 public:
  enum class State { kIdle, kArming, kWatching };

  UserAgent(RunLoop& loop, BusConnection& system, std::string username);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  void setView(UserAgentView* view) { view_ = view; }

  // Exports the client object and starts following the daemon's name, the session and the
  // unload notification. False, with the reason, when there is no system bus.
  bool start(std::string* error = nullptr);

  State state() const { return state_; }
  bool hasDaemon() const { return !daemon_.empty(); }
  bool isRegistered() const { return registered_; }
  // Whether the session is its seat's active session; nothing while unknown (no logind, no seat).
  std::optional<bool> isSessionActive() const { return sessionActive_; }
  const std::string& sessionPath() const { return sessionPath_; }

  // The user's requests to the daemon.
  void requestStart(bool delayed);
  void requestStop();
  // Ends a countdown and tells the daemon that the start is cancelled.
  void cancelArming();
  // Locks the session through logind, so that the desktop's own lock screen guards it.
  void lockSession();

 private:
  static int _onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _onSeatChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void _answer(sd_bus_message* m);
  void _daemonOwnerIs(const std::string& owner);
  void _register();
  void _showStart(bool delayed);
  void _showStop();
  void _didArm();
  void _reportOneWay(const char* member);
  void _reportSessionActivity();
  void _findSession();
  void _readSeat();
  void _readActiveSession();
  void _setSessionActive(bool active);
  template <class Handler, class... Args>
  void _call(const char* destination,
             const char* path,
             const char* interface,
             const char* member,
             Handler handler,
             const char* types = nullptr,
             Args... args);
  void _callDaemon(const char* member, int flag = -1);

  RunLoop& loop_;
  BusConnection& bus_;
  std::string username_;
  UserAgentView* view_ = nullptr;
  State state_ = State::kIdle;
  Timer armingTimer_;
  std::string daemon_;  // the unique name that owns the daemon's name; empty while none
  bool registered_ = false;
  std::string sessionPath_;
  std::string seatPath_;
  std::optional<bool> sessionActive_;
  std::optional<bool> reportedActive_;
  sd_bus_slot* objectSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  sd_bus_slot* seatSlot_ = nullptr;
  BusConnection::ObserverId unloadObserver_ = 0;
  std::map<uint64_t, std::unique_ptr<BusCall>> calls_;
  uint64_t nextCall_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tollan::agent
