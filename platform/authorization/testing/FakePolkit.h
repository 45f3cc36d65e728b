// A stand-in for polkit's authority on a private system bus (testing/bus/PrivateBus.h): it owns
// "org.freedesktop.PolicyKit1", answers CheckAuthorization as a test tells it to, and records
// each check it was asked. Calls are served on a thread of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace tollan {

class FakePolkit {
 public:
  struct Check {
    std::string subjectKind;
    uint32_t pid = 0;
    uint64_t startTime = 0;
    int32_t uid = -1;
    std::string actionId;
    uint32_t flags = 0;
  };

  // Needs DBUS_SYSTEM_BUS_ADDRESS to point at a private bus.
  FakePolkit();
  ~FakePolkit();
  FakePolkit(const FakePolkit&) = delete;
  FakePolkit& operator=(const FakePolkit&) = delete;

  bool isRunning() const { return bus_ != nullptr; }
  void answer(bool authorized, bool dismissed = false);
  std::vector<Check> checks() const;

 private:
  static int checkAuthorization(sd_bus_message* call, void* self, sd_bus_error* error);
  void serve();

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  bool authorized_ = true;
  bool dismissed_ = false;
  std::vector<Check> checks_;
};

}  // namespace tollan
