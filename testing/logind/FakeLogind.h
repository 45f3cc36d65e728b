// A stand-in for systemd-logind on a private bus (testing/bus/PrivateBus.h): it owns
// "org.freedesktop.login1" and offers what the daemon uses of logind, with state a test sets and
// reads directly:
//
//   Manager, /org/freedesktop/login1:  Inhibit(ssss what, who, why, mode) -> h
//                                      GetSessionByPID(u) -> o
//                                      signals PrepareForSleep(b), PrepareForShutdown(b)
//   Session, /org/freedesktop/login1/session/<id>:  property Active (b)
//
//   FakeLogind logind(loop);
//   logind.addSession("c1", agent.pid(), /*active=*/false);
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
#include "platform/runloop/RunLoop.h"

namespace tollan {

class FakeLogind {
 public:
  explicit FakeLogind(RunLoop& loop);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Serving, with the name owned.
  bool isRunning() const { return running_; }
  const std::string& error() const { return error_; }

  // Sessions, and which process belongs to which.
  void addSession(const std::string& id, pid_t process, bool active);
  void setSessionActive(const std::string& id, bool active);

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
  static int _sessionActive(sd_bus* bus,
                            const char* path,
                            const char* interface,
                            const char* property,
                            sd_bus_message* reply,
                            void* userdata,
                            sd_bus_error* error);
  static int _sessionFind(sd_bus* bus,
                          const char* path,
                          const char* interface,
                          void* userdata,
                          void** found,
                          sd_bus_error* error);
  static bool _isHeld(int fd);

  RunLoop& loop_;
  std::unique_ptr<BusConnection> bus_;
  sd_bus_slot* managerSlot_ = nullptr;
  sd_bus_slot* sessionSlot_ = nullptr;
  bool running_ = false;
  std::string error_;
  std::map<std::string, bool> sessions_;  // id -> active
  std::map<pid_t, std::string> processes_;
  std::vector<Taken> taken_;
};

}  // namespace tollan
