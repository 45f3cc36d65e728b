// A stand-in for systemd-logind on a private bus (testing/bus/PrivateBus.h): it owns
// "org.freedesktop.login1" and offers what the daemon uses of logind, with state a test sets and
// reads directly:
//
//   Manager, /org/freedesktop/login1:  Inhibit(ssss what, who, why, mode) -> h
//                                      GetSessionByPID(u) -> o, GetSession(s) -> o
//                                      signals PrepareForSleep(b), PrepareForShutdown(b)
//   Session, /org/freedesktop/login1/session/<id>:  properties Active (b), Remote (b),
//                                                   Seat (so: id and path, "" and "/" for none),
//                                                   User (uo: uid and user path)
//                                                   method Lock(), counted (lockCalls())
//   Seat, /org/freedesktop/login1/seat/<id>:  property ActiveSession (so, "" and "/" for none),
//                                             announced with PropertiesChanged when it changes
//
// As with logind, a session on a seat is active when it is its seat's active session, and a
// session without a seat (an SSH login) counts as active all the same.
//
//   FakeLogind logind(loop);
//   logind.addSession("c1", agent.pid(), /*active=*/false);          // on seat0
//   logind.addSession("7", other.pid(), true, {.seat = "", .remote = true});  // an SSH login
//   logind.emitPrepareForSleep(true);
//   EXPECT_EQ(logind.heldLocks("sleep", "delay"), 0u);
//
// An inhibitor lock is held as long as some process keeps the descriptor that Inhibit handed
// out, as with logind: the fake keeps the other end of a pipe and looks whether it has been hung
// up. It serves on `loop` through a bus connection of its own.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/bus/testing/BusService.h"
#include "platform/runloop/RunLoop.h"

namespace tollan {

class FakeLogind {
 public:
  explicit FakeLogind(RunLoop& loop);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Serving, with the name owned.
  bool isRunning() const { return service_.isRunning(); }
  const std::string& error() const { return service_.error(); }

  struct SessionPlace {
    std::string seat = "seat0";  // empty: no seat
    bool remote = false;
  };
  // Sessions, and which process belongs to which. A session on a seat that is made active
  // becomes its seat's active session, and the one it replaces there is active no more.
  void addSession(const std::string& id, pid_t process, bool active);
  void addSession(const std::string& id, pid_t process, bool active, const SessionPlace& place);
  void setSessionActive(const std::string& id, bool active);
  // One more process of session `id` (GetSessionByPID answers it).
  void addSessionProcess(const std::string& id, pid_t process) { processes_[process] = id; }
  // How often the session's Lock was called.
  size_t lockCalls(const std::string& id) const {
    auto it = locks_.find(id);
    return it == locks_.end() ? 0 : it->second;
  }
  // A session's user is the owner of the process given to addSession, as when that process
  // logged in, until a test sets another.
  void setSessionUser(const std::string& id, uid_t user) { sessions_[id].user = user; }

  // The next `calls` Inhibit calls are refused as the bus refuses a caller with too many calls
  // pending (org.freedesktop.DBus.Error.LimitsExceeded).
  void refuseInhibit(size_t calls) { refuseInhibit_ = calls; }
  size_t refusedInhibitCalls() const { return refusedInhibit_; }

  void emitPrepareForSleep(bool start);
  void emitPrepareForShutdown(bool start);

  struct Inhibitor {
    std::string what, who, why, mode;
  };
  // The locks taken and still held; "what" may list several, colon-separated, as in logind.
  std::vector<Inhibitor> heldInhibitors() const;
  size_t heldLocks(const std::string& what, const std::string& mode) const;
  // Every Inhibit call so far, held or not.
  size_t inhibitCalls() const { return taken_.size(); }

 private:
  struct Taken {
    Inhibitor inhibitor;
    int fd;  // our end of the pipe
  };
  static int _inhibit(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _sessionByPID(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _session(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _lock(sd_bus_message* m, void* userdata, sd_bus_error* error);
  // The session's properties Active, Remote, Seat and User.
  static int _sessionProperty(sd_bus* bus,
                              const char* path,
                              const char* interface,
                              const char* property,
                              sd_bus_message* reply,
                              void* userdata,
                              sd_bus_error* error);
  static int _seatActiveSession(sd_bus* bus,
                                const char* path,
                                const char* interface,
                                const char* property,
                                sd_bus_message* reply,
                                void* userdata,
                                sd_bus_error* error);
  static int _seatFind(sd_bus* bus,
                       const char* path,
                       const char* interface,
                       void* userdata,
                       void** found,
                       sd_bus_error* error);
  static int _sessionFind(sd_bus* bus,
                          const char* path,
                          const char* interface,
                          void* userdata,
                          void** found,
                          sd_bus_error* error);
  void emitPrepareFor(const char* member, bool start);
  static bool _isHeld(int fd);

  RunLoop& loop_;
  BusService service_;
  struct Session {
    bool active = false;
    SessionPlace place;
    uid_t user = 0;
  };
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> seatActive_;  // seat id -> session id
  size_t refuseInhibit_ = 0;
  size_t refusedInhibit_ = 0;
  std::map<pid_t, std::string> processes_;
  std::map<std::string, size_t> locks_;  // session id -> Lock calls
  std::vector<Taken> taken_;
};

}  // namespace tollan
