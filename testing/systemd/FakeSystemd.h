// A stand-in for systemd's manager on a private bus (testing/bus/PrivateBus.h): it owns
// "org.freedesktop.systemd1" and offers what the set-up program uses of it, with the unit's
// behaviour given by the test:
//
//   Manager, /org/freedesktop/systemd1:  StartUnit(ss name, mode) -> o job
//                                        RestartUnit(ss name, mode) -> o job
//                                        Subscribe()
//                                        signal JobRemoved(uoss id, job, unit, result)
//
//   FakeSystemd systemd(loop);
//   systemd.setJobHandler([&](const FakeSystemd::Call& call) { daemon.start(); return "done"; });
//   ... run the set-up ...
//   EXPECT_EQ(systemd.calls().at(0).unit, "com.kelvane.tolland.service");
//
// The reply names the job at once; the handler runs afterwards on the loop, as systemd's job
// does, and its answer becomes the JobRemoved result. Every call is recorded with the caller's
// uid and whether it allowed interactive authorization (polkit may then ask for a password).
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/bus/testing/BusService.h"
#include "platform/runloop/RunLoop.h"

namespace tollan {

class FakeSystemd {
 public:
  struct Call {
    std::string method;  // "StartUnit" or "RestartUnit"
    std::string unit;
    std::string mode;
    std::optional<uid_t> senderUid;
    bool interactiveAuthorization = false;
  };
  // Answers the job's result: "done", "failed", ...
  using JobHandler = std::function<std::string(const Call&)>;

  explicit FakeSystemd(RunLoop& loop);
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  bool isRunning() const { return service_.isRunning(); }
  const std::string& error() const { return service_.error(); }

  // Without a handler every job ends "done".
  void setJobHandler(JobHandler handler) { handler_ = std::move(handler); }
  // A non-empty error name answers every later call with that error instead of a job, as
  // systemd does when polkit refuses ("org.freedesktop.DBus.Error.AccessDenied").
  void setRefusal(std::string errorName) { refusal_ = std::move(errorName); }
  const std::vector<Call>& calls() const { return calls_; }
  int subscribeCalls() const { return subscribes_; }

 private:
  static int _unitCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int _subscribe(sd_bus_message* m, void* userdata, sd_bus_error* error);

  RunLoop& loop_;
  BusService service_;
  JobHandler handler_;
  std::string refusal_;
  std::vector<Call> calls_;
  int subscribes_ = 0;
  uint32_t nextJob_ = 1;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tollan
