// What the end-to-end tests and the benchmark need to run the real, unchanged `tolland` inside
// the sandbox (testing/sandbox/run-in-sandbox) and watch it from outside, as the other processes
// of a machine would: its settings files, its log lines on the standard error stream, and the
// notifications it broadcasts on the system bus.
//
//   writeSettings({{"token", "T0K"}, {"videoDevices", ...}});
//   NotificationLog notifications(bus);
//   DaemonProcess daemon(TOLLAN_DAEMON_PATH);
//   ASSERT_TRUE(daemon.start(&error)) << error;
//   EXPECT_TRUE(notifications.waitForDaemonStatus(loop, 2, seconds(20)));
//   EXPECT_TRUE(daemon.waitForLine(loop, "Starting surveillance...", seconds(10)));
//
// Every wait runs the caller's loop, so the bus, an agent and timers go on meanwhile. The daemon
// is ended by its process id, never by name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"

namespace tollan::e2e {

inline constexpr char kSettingsPath[] = "/usr/local/tollan/com.kelvane.tollan.plist";
inline constexpr char kPrivateSettingsPath[] = "/usr/local/tollan/com.kelvane.tollan.private.plist";
inline constexpr char kHandOverPath[] = "/var/tmp/com.kelvane.tollan.pkg.tmpinfo";
inline constexpr char kDaemonStatusNotification[] = "SNSensorDaemonStatusDidChangeNotification";
inline constexpr char kResendNotification[] = "SNSensorDaemonStatusSendRequestNotification";
inline constexpr int kNoServerStatus = -2147483648;

using SteadyTime = std::chrono::steady_clock::time_point;

// Replaces the daemon's settings files as the settings store writes them: "token" alone in the
// private file (0600, root), every other value in the world-readable one. Values that are left
// out take their defaults. False with a reason.
bool writeSettings(const nlohmann::json& values, std::string* error = nullptr);
// Both files merged, as the daemon sees them now.
nlohmann::json readSettings();
// Removes both files and the hand-over file.
void removeSettings();

// A line of the daemon's standard error (its system log) and when it was read.
struct DaemonLine {
  SteadyTime time;
  std::string text;
};

class DaemonProcess {
 public:
  explicit DaemonProcess(std::string path, std::vector<std::string> arguments = {});
  // Stops the daemon if it still runs.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts the program with its arguments and the caller's environment; its standard output and
  // error are read on a thread of their own, line by line. With `echo`, each line is copied to
  // this process's standard error as it comes, after its time since the start.
  bool start(std::string* error = nullptr, bool echo = false);
  // Before start(): run the program as this user and group instead (needs root). Also used for
  // other programs than the daemon, e.g. a user's agent.
  void runAs(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
  }
  // SIGTERM, then SIGKILL when it has not ended after 5 s; waits for it.
  void stop();
  bool isRunning();
  pid_t pid() const { return pid_; }
  // How the program ended, as waitpid() tells it; meaningful once isRunning() is false.
  int waitStatus() const { return status_; }

  std::vector<DaemonLine> lines() const;
  size_t lineCount() const;
  size_t count(std::string_view text) const;
  // The first line from index `from` on that contains `text`, running `loop` while it waits;
  // `index` receives its index.
  std::optional<DaemonLine> waitForLine(RunLoop& loop,
                                        std::string_view text,
                                        Clock::Duration timeout,
                                        size_t from = 0,
                                        size_t* index = nullptr);
  // The last lines, each after its time in seconds since the start, for a failure message.
  std::string tail(size_t n = 60) const;

 private:
  void _read(int fd, bool echo);

  std::string path_;
  std::vector<std::string> arguments_;
  std::optional<uid_t> uid_;
  gid_t gid_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<DaemonLine> lines_;
  SteadyTime started_;
};

// Every distributed notification on the bus, from the moment it is made.
class NotificationLog {
 public:
  struct Entry {
    SteadyTime time;
    DistributedNotification notification;
  };

  explicit NotificationLog(BusConnection& bus);
  ~NotificationLog();
  NotificationLog(const NotificationLog&) = delete;
  NotificationLog& operator=(const NotificationLog&) = delete;

  std::vector<Entry> entries(std::string_view name) const;
  // The "SNSensorDaemonStatusKey" of each daemon-status broadcast so far, in order.
  std::vector<int> daemonStatuses() const;
  // Runs `loop` until a daemon-status broadcast with `status` has come since the last clear().
  bool waitForDaemonStatus(RunLoop& loop, int status, Clock::Duration timeout) const;
  bool waitForCount(RunLoop& loop,
                    std::string_view name,
                    size_t count,
                    Clock::Duration timeout) const;
  void clear();

 private:
  BusConnection& bus_;
  BusConnection::ObserverId observer_ = 0;
  std::vector<Entry> entries_;
};

// /proc figures of a process: processor time used so far (user and system) and memory.
struct ProcessUsage {
  double cpuSeconds = 0;
  long residentKB = 0;  // VmRSS
  long peakKB = 0;      // VmHWM
};
std::optional<ProcessUsage> processUsage(pid_t pid);

}  // namespace tollan::e2e
