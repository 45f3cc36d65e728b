#include "agent/UserAgent.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "agent/AgentSupport.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/bus/BusCall.h"
#include "platform/bus/BusNative.h"
#include "platform/bus/Credentials.h"

namespace tollan::agent {
namespace {

constexpr char kServerPath[] = "/com/kelvane/tollan/SNDaemonServer";
constexpr char kServerInterface[] = "com.kelvane.tollan.SNDaemonServer";
constexpr char kClientPath[] = "/com/kelvane/tollan/SNDaemonClient";
constexpr char kClientInterface[] = "com.kelvane.tollan.SNDaemonClient";
constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kLogindSession[] = "org.freedesktop.login1.Session";
constexpr char kLogindSeat[] = "org.freedesktop.login1.Seat";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// Long enough for a daemon that waits 5 s for another agent before it answers us.
constexpr Clock::Duration kCallTimeout = seconds(30);

// An (so) reference's object path, "" for logind's "/" (none).
std::string readReference(sd_bus_message* reply) {
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_enter_container(reply, 'v', "(so)") < 0 ||
      sd_bus_message_read(reply, "(so)", &id, &path) < 0 || !path)
    return "";
  return strcmp(path, "/") == 0 ? "" : path;
}

}  // namespace

UserAgent::UserAgent(RunLoop& loop, BusConnection& system, std::string username)
    : loop_(loop), bus_(system), username_(std::move(username)), armingTimer_(loop) {}

UserAgent::~UserAgent() {
  *alive_ = false;
  calls_.clear();
  if (unloadObserver_)
    bus_.removeObserver(unloadObserver_);
  sd_bus_slot_unref(seatSlot_);
  sd_bus_slot_unref(ownerSlot_);
  sd_bus_slot_unref(objectSlot_);
}

bool UserAgent::start(std::string* error) {
  sd_bus* raw = sdBus(bus_);
  if (!raw) {
    if (error)
      *error = "no system bus";
    return false;
  }
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("username", "", "s", &UserAgent::_onCall, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("isAlive", "", "b", &UserAgent::_onCall, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("startSurveillanceWithDelay", "b", "", &UserAgent::_onCall,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("stopSurveillance", "", "", &UserAgent::_onCall, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("executeScript", "s", "", &UserAgent::_onCall, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  int r = sd_bus_add_object_vtable(raw, &objectSlot_, kClientPath, kClientInterface, vtable, this);
  if (r >= 0) {
    std::string match = std::string(
                            "type='signal',sender='org.freedesktop.DBus',"
                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                        kDaemonServerName + "'";
    r = sd_bus_add_match_async(raw, &ownerSlot_, match.c_str(), &UserAgent::_onNameOwnerChanged,
                               nullptr, this);
  }
  if (r < 0) {
    if (error)
      *error = std::string("cannot serve the client object: ") + strerror(-r);
    return false;
  }
  unloadObserver_ =
      bus_.addObserver(SNUserAgentUnloadNotification, [this](const DistributedNotification& n) {
        if (!n.senderUid || !isRootOrAdmin(*n.senderUid)) {
          KVLogWarning(TDCtl, "Ignored %s from %s", SNUserAgentUnloadNotification,
                       n.sender.c_str());
          return;
        }
        KVLogInfo(TDCtl, "Unloading");
        if (view_)
          view_->userAgentShouldQuit();
      });
  // The match is on the bus before this question, so no change of owner falls between them.
  _call(
      kBusName, kBusPath, kBusName, "GetNameOwner",
      [this](BusMessage reply) {
        const char* owner = nullptr;
        if (!reply.isError() && sd_bus_message_read(reply.get(), "s", &owner) >= 0 && owner)
          _daemonOwnerIs(owner);
        else
          KVLogInfo(TDCtl, "The daemon is not on the bus yet");
      },
      "s", kDaemonServerName);
  _findSession();
  KVLogInfo(TDCtl, "Agent of %s started as %s", username_.c_str(), bus_.uniqueName().c_str());
  return true;
}

// ---- The daemon's calls ----------------------------------------------------------------------

int UserAgent::_onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<UserAgent*>(userdata)->_answer(m);
  return 1;
}

void UserAgent::_answer(sd_bus_message* m) {
  BusMessage call(m);
  std::string member = sd_bus_message_get_member(m);
  if (daemon_.empty() || call.sender() != daemon_) {
    KVLogWarning(TDCtl, "Refused %s from %s", member.c_str(), call.sender().c_str());
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Only the daemon may ask");
    bus_.processSoon();
    return;
  }
  int flag = 0;
  const char* text = nullptr;
  if (member == "startSurveillanceWithDelay")
    sd_bus_message_read(m, "b", &flag);
  if (member == "executeScript")
    sd_bus_message_read(m, "s", &text);
  if (member == "username")
    sd_bus_reply_method_return(m, "s", username_.c_str());
  else if (member == "isAlive")
    sd_bus_reply_method_return(m, "b", 1);
  else
    sd_bus_reply_method_return(m, nullptr);
  bus_.processSoon();
  if (member == "startSurveillanceWithDelay") {
    KVLogInfo(TDCtl, "Daemon asks to show a surveillance start%s", flag ? " (with delay)" : "");
    _showStart(flag != 0);
  } else if (member == "stopSurveillance") {
    KVLogInfo(TDCtl, "Daemon asks to show a surveillance stop");
    _showStop();
  } else if (member == "executeScript") {
    std::string path = text ? text : "";
    std::string why;
    if (runUserScript(path, &why) == 0)
      KVLogInfo(TDCtl, "Ran script %s", path.c_str());
    else
      KVLogError(TDCtl, "Did not run script %s: %s", path.c_str(), why.c_str());
  }
}

void UserAgent::_showStart(bool delayed) {
  double delay = 0;
  if (delayed && state_ != State::kWatching) {
    nlohmann::json v =
        SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsSurveillanceDelayKey);
    delay = v.is_number() ? v.get<double>() : 0;
  }
  armingTimer_.invalidate();
  if (delay <= 0) {
    _didArm();
    return;
  }
  state_ = State::kArming;
  KVLogInfo(TDCtl, "Surveillance starts in %g s", delay);
  armingTimer_.start(seconds(delay), [this] { _didArm(); });
  if (view_)
    view_->userAgentWillStartSurveillance(delay);
}

void UserAgent::_didArm() {
  state_ = State::kWatching;
  _reportOneWay("clientDidExecuteSurveillanceStart");
  if (view_)
    view_->userAgentDidStartSurveillance();
}

void UserAgent::_showStop() {
  armingTimer_.invalidate();
  state_ = State::kIdle;
  _reportOneWay("clientDidExecuteSurveillanceStop");
  if (view_)
    view_->userAgentDidStopSurveillance();
}

void UserAgent::cancelArming() {
  if (state_ != State::kArming)
    return;
  armingTimer_.invalidate();
  state_ = State::kIdle;
  KVLogInfo(TDCtl, "Surveillance start cancelled by the user");
  _reportOneWay("clientDidCancelSurveillanceStart");
  if (view_)
    view_->userAgentDidStopSurveillance();
}

void UserAgent::requestStart(bool delayed) {
  KVLogInfo(TDCtl, "User asks for surveillance start%s", delayed ? " (with delay)" : "");
  _callDaemon("startSurveillanceForClient", delayed ? 1 : 0);
}

void UserAgent::requestStop() {
  KVLogInfo(TDCtl, "User asks for surveillance stop");
  _callDaemon("stopSurveillanceForClient");
}

void UserAgent::_reportOneWay(const char* member) {
  if (daemon_.empty())
    return;
  int r = busSendOneWay(bus_, kDaemonServerName, kServerPath, kServerInterface, member);
  if (r < 0)
    KVLogError(TDCtl, "Could not send %s: %s", member, strerror(-r));
  bus_.processSoon();
}

// ---- The daemon's name -----------------------------------------------------------------------

int UserAgent::_onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<UserAgent*>(userdata);
  const char *name = nullptr, *from = nullptr, *to = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &from, &to) < 0 || !to)
    return 0;
  std::string owner = to;
  std::weak_ptr<bool> alive = self->alive_;
  // Handled outside the library's message processing.
  self->loop_.post([self, alive, owner] {
    if (auto a = alive.lock(); a && *a)
      self->_daemonOwnerIs(owner);
  });
  return 0;
}

void UserAgent::_daemonOwnerIs(const std::string& owner) {
  if (owner == daemon_)
    return;
  if (!daemon_.empty()) {
    KVLogInfo(TDCtl, "The daemon left the bus");
    daemon_.clear();
    registered_ = false;
    reportedActive_.reset();
    armingTimer_.invalidate();
    bool wasShowing = state_ != State::kIdle;
    state_ = State::kIdle;
    if (view_ && wasShowing)
      view_->userAgentDidStopSurveillance();
    if (view_)
      view_->userAgentDaemonDidChange(false);
  }
  if (owner.empty())
    return;
  daemon_ = owner;
  KVLogInfo(TDCtl, "The daemon is on the bus as %s", owner.c_str());
  if (view_)
    view_->userAgentDaemonDidChange(true);
  _register();
}

void UserAgent::_register() {
  std::string daemon = daemon_;
  _call(kDaemonServerName, kServerPath, kServerInterface, "registerClient",
        [this, daemon](BusMessage reply) {
          if (daemon != daemon_)
            return;  // a daemon that has gone meanwhile
          if (reply.isError()) {
            KVLogError(TDCtl, "Registration failed: %s", reply.errorText().c_str());
            return;
          }
          KVLogInfo(TDCtl, "Registered with the daemon");
          registered_ = true;
          _reportSessionActivity();
        });
}

void UserAgent::_callDaemon(const char* member, int flag) {
  if (daemon_.empty()) {
    KVLogWarning(TDCtl, "No daemon on the bus for %s", member);
    return;
  }
  std::string name = member;
  auto handler = [name](BusMessage reply) {
    if (reply.isError())
      KVLogError(TDCtl, "%s failed: %s", name.c_str(), reply.errorText().c_str());
  };
  if (flag < 0)
    _call(kDaemonServerName, kServerPath, kServerInterface, member, handler);
  else
    _call(kDaemonServerName, kServerPath, kServerInterface, member, handler, "b", flag);
}

template <class Handler, class... Args>
void UserAgent::_call(const char* destination,
                      const char* path,
                      const char* interface,
                      const char* member,
                      Handler handler,
                      const char* types,
                      Args... args) {
  uint64_t id = nextCall_++;
  auto call = std::make_unique<BusCall>();
  auto done = [this, id, handler](BusMessage reply) {
    // The call object goes once its handler has run.
    auto keep = std::move(calls_[id]);
    calls_.erase(id);
    handler(reply);
  };
  int r =
      call->start(bus_, destination, path, interface, member, kCallTimeout, done, types, args...);
  if (r < 0) {
    KVLogError(TDCtl, "Could not call %s: %s", member, strerror(-r));
    return;
  }
  calls_[id] = std::move(call);
}

// ---- The session -----------------------------------------------------------------------------

void UserAgent::_findSession() {
  auto found = [this](BusMessage reply) {
    const char* path = nullptr;
    if (reply.isError() || sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) {
      KVLogWarning(TDCtl, "No login session known: %s", reply.errorText().c_str());
      return;
    }
    sessionPath_ = path;
    KVLogInfo(TDCtl, "Login session %s", path);
    _readSeat();
  };
  const char* id = getenv("XDG_SESSION_ID");
  if (id && *id)
    _call(kLogindName, kLogindPath, kLogindManager, "GetSession", found, "s", id);
  else
    _call(kLogindName, kLogindPath, kLogindManager, "GetSessionByPID", found, "u",
          static_cast<uint32_t>(getpid()));
}

void UserAgent::_readSeat() {
  _call(
      kLogindName, sessionPath_.c_str(), kProperties, "Get",
      [this](BusMessage reply) {
        std::string seat = reply.isError() ? "" : readReference(reply.get());
        if (seat.empty()) {
          KVLogInfo(TDCtl, "The session sits at no seat; it is not reported active");
          return;
        }
        seatPath_ = seat;
        sd_bus* raw = sdBus(bus_);
        if (!raw)
          return;
        std::string match = "type='signal',sender='" + std::string(kLogindName) + "',path='" +
                            seatPath_ + "',interface='" + kProperties +
                            "',member='PropertiesChanged',arg0='" + kLogindSeat + "'";
        int r = sd_bus_add_match_async(raw, &seatSlot_, match.c_str(), &UserAgent::_onSeatChanged,
                                       nullptr, this);
        if (r < 0)
          KVLogError(TDCtl, "Cannot follow the seat %s: %s", seatPath_.c_str(), strerror(-r));
        bus_.processSoon();
        _readActiveSession();
      },
      "ss", kLogindSession, "Seat");
}

int UserAgent::_onSeatChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  auto* self = static_cast<UserAgent*>(userdata);
  std::weak_ptr<bool> alive = self->alive_;
  self->loop_.post([self, alive] {
    if (auto a = alive.lock(); a && *a)
      self->_readActiveSession();
  });
  return 0;
}

void UserAgent::_readActiveSession() {
  _call(
      kLogindName, seatPath_.c_str(), kProperties, "Get",
      [this](BusMessage reply) {
        if (reply.isError()) {
          KVLogWarning(TDCtl, "Cannot read the seat's active session: %s",
                       reply.errorText().c_str());
          return;
        }
        _setSessionActive(readReference(reply.get()) == sessionPath_);
      },
      "ss", kLogindSeat, "ActiveSession");
}

void UserAgent::_setSessionActive(bool active) {
  if (sessionActive_ != active)
    KVLogInfo(TDCtl, "The session is %s", active ? "active" : "not active");
  sessionActive_ = active;
  _reportSessionActivity();
}

void UserAgent::_reportSessionActivity() {
  if (!registered_ || !sessionActive_ || reportedActive_ == sessionActive_)
    return;
  reportedActive_ = sessionActive_;
  const char* member = *sessionActive_ ? "clientDidBecomeActive" : "clientDidResignActive";
  _call(kDaemonServerName, kServerPath, kServerInterface, member, [member](BusMessage reply) {
    if (reply.isError())
      KVLogError(TDCtl, "%s failed: %s", member, reply.errorText().c_str());
  });
}

void UserAgent::lockSession() {
  if (sessionPath_.empty()) {
    KVLogWarning(TDCtl, "No login session to lock");
    return;
  }
  KVLogInfo(TDCtl, "Locking the session");
  _call(kLogindName, sessionPath_.c_str(), kLogindSession, "Lock", [](BusMessage reply) {
    if (reply.isError())
      KVLogError(TDCtl, "The session did not lock: %s", reply.errorText().c_str());
  });
}

}  // namespace tollan::agent
