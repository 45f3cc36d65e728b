/*
 * Runs a daemon as a child process for tests and records what it does from outside. Settings are
 * written to two files before the start; start() then connects the child's output to a pipe that a
 * reader thread splits into timed lines. The test's thread searches those lines while it runs its
 * loop, so a mutex guards the list the two threads share. stop() ends the child first and joins
 * the reader after it, because the reader finishes when the pipe closes. Bus notifications are
 * gathered separately by an observer, and processor time and memory are read from /proc.
 */
#include "testing/e2e/TollandHarness.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/plist/Plist.h"

extern char** environ;

namespace tollan::e2e {

bool writeSettings(const nlohmann::json& values, std::string* error) {
  nlohmann::json open = nlohmann::json::object(), secret = nlohmann::json::object();
  // For example {"token": "T", "a": 1} gives {"a": 1} for the open file and {"token": "T"} for the
  // private one.
  for (const auto& [key, value] : values.items())
    (key == "token" ? secret : open)[key] = value;
  unlink(kSettingsPath);
  // Without this, a token from an earlier call would outlive a call that leaves the token out.
  unlink(kPrivateSettingsPath);
  int r = plist::writeAtomically(kSettingsPath, open, {0644, 0, 0});
  // With no token the private file stays absent, and a failed first write skips the second, so r
  // keeps the first error.
  if (r == 0 && !secret.empty())
    r = plist::writeAtomically(kPrivateSettingsPath, secret, {0600, 0, 0});
  if (r != 0 && error)
    *error = std::string("cannot write the settings: ") + strerror(r);
  return r == 0;
}

nlohmann::json readSettings() {
  nlohmann::json values = plist::readDictionary(kSettingsPath);
  nlohmann::json secret = plist::readDictionary(kPrivateSettingsPath);
  // Private values are merged last and win when a key is in both files.
  for (auto it = secret.begin(); it != secret.end(); ++it)
    values[it.key()] = it.value();
  return values;
}

void removeSettings() {
  unlink(kSettingsPath);
  unlink(kPrivateSettingsPath);
  unlink(kHandOverPath);
}

// ---- The daemon -------------------------------------------------------------------------------

DaemonProcess::DaemonProcess(std::string path, std::vector<std::string> arguments)
    : path_(std::move(path)), arguments_(std::move(arguments)) {}

DaemonProcess::~DaemonProcess() {
  stop();
}

bool DaemonProcess::start(std::string* error, bool echo) {
  // A second call while the child is held is a success that starts nothing and keeps the recorded
  // lines.
  if (pid_ > 0)
    return true;
  int out[2];
  // Close-on-exec keeps both pipe ends out of programs started later; the copies that dup2 makes
  // for the child do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (error)
      *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  // argv[0] is the path itself. The pointers refer to path_ and arguments_, which must stay
  // unchanged until the child has been started.
  std::vector<char*> argvList = {path_.data()};
  for (std::string& a : arguments_)
    argvList.push_back(a.data());
  argvList.push_back(nullptr);
  char** argv = argvList.data();
  int r = 0;
  if (!uid_) {
    // posix_spawn returns the error number instead of setting errno, so r goes straight to
    // strerror below.
    r = posix_spawn(&pid_, path_.c_str(), &actions, nullptr, argv, environ);
  } else {
    uid_t uid = *uid_;
    gid_t gid = gid_;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The groups are dropped before the user, since a process that has given up root may no longer
    // change them. A failure in the child, exec included, shows up as exit status 127 and not as
    // an error from start().
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (dup2(devnull, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
          dup2(out[1], STDERR_FILENO) < 0 || setgroups(0, nullptr) != 0 ||
          setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        _exit(127);
      execve(path_.c_str(), argv, environ);
      _exit(127);
    }
    r = pid_ < 0 ? errno : 0;
    if (devnull >= 0)
      close(devnull);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the reader would never see the end of the pipe and
  // stop() would hang in join().
  close(out[1]);
  if (r != 0) {
    close(out[0]);
    pid_ = -1;
    if (error)
      *error = "cannot start " + path_ + ": " + strerror(r);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    started_ = std::chrono::steady_clock::now();
  }
  // The reader takes over the read end and closes it. started_ is set before the thread exists, so
  // the thread can read it without the lock.
  reader_ = std::thread([this, fd = out[0], echo] { _read(fd, echo); });
  return true;
}

void DaemonProcess::_read(int fd, bool echo) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means that the last write end is closed; a real read error ends the thread the same
    // way.
    if (n <= 0)
      break;
    // Lines that arrive in one read share this time.
    SteadyTime now = std::chrono::steady_clock::now();
    partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    // A read can end in the middle of a line: "ab\ncd" yields "ab" and keeps "cd" until its
    // newline comes.
    while ((end = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, end);
      partial.erase(0, end + 1);
      if (echo)
        fprintf(stderr, "%8.3f %s\n", std::chrono::duration<double>(now - started_).count(),
                line.c_str());
      // Locked after the echo, so a slow standard error does not hold up a thread that searches
      // the lines.
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({now, std::move(line)});
    }
  }
  close(fd);
}

// Can be called repeatedly, and also after isRunning() has reaped the child: the signals are then
// skipped and just the reader is joined. After it returns, the list of lines no longer grows.
void DaemonProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool ended = false;
    // 500 polls with 10 ms between them make the 5 s of grace.
    for (int i = 0; i < 500 && !ended; ++i) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_)
        ended = true;
      else
        usleep(10000);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
  }
  // The pipe ends with the daemon (and with any child that inherited it, none by design).
  if (reader_.joinable())
    reader_.join();
}

bool DaemonProcess::isRunning() {
  if (pid_ <= 0)
    return false;
  // This reaps an ended child and keeps its status for waitStatus(). Clearing pid_ stops a later
  // stop() from signalling a number the system may have given to another process.
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::vector<DaemonLine> DaemonProcess::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

size_t DaemonProcess::lineCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

size_t DaemonProcess::count(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const DaemonLine& line : lines_)
    if (line.text.find(text) != std::string::npos)
      ++n;
  return n;
}

std::optional<DaemonLine> DaemonProcess::waitForLine(RunLoop& loop,
                                                     std::string_view text,
                                                     Clock::Duration timeout,
                                                     size_t from,
                                                     size_t* index) {
  std::optional<DaemonLine> found;
  // The lock is held for one scan at a time, so the reader can add lines between scans. Passing
  // lineCount() as `from` skips what is already there. On a timeout `index` is left untouched.
  auto look = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].text.find(text) != std::string::npos) {
        found = lines_[i];
        if (index)
          *index = i;
        return true;
      }
    }
    return false;
  };
  loop.runUntil(look, timeout);
  return found;
}

std::string DaemonProcess::tail(size_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  char time[32];
  // The comparison keeps the unsigned subtraction from wrapping: with n = 60, 100 lines start at
  // index 40 and 10 lines at 0.
  for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) {
    snprintf(time, sizeof time, "%8.3f ",
             std::chrono::duration<double>(lines_[i].time - started_).count());
    out += time + lines_[i].text + "\n";
  }
  return out;
}

// ---- Notifications ----------------------------------------------------------------------------

NotificationLog::NotificationLog(BusConnection& bus) : bus_(bus) {
  observer_ = bus_.addObserver("", [this](const DistributedNotification& n) {
    entries_.push_back({std::chrono::steady_clock::now(), n});
  });
}

NotificationLog::~NotificationLog() {
  // The observer's callback holds this object's address, so it must be gone before entries_ is.
  // The bus has to outlive the log.
  bus_.removeObserver(observer_);
}

std::vector<NotificationLog::Entry> NotificationLog::entries(std::string_view name) const {
  std::vector<Entry> out;
  for (const Entry& e : entries_)
    if (e.notification.name == name)
      out.push_back(e);
  return out;
}

std::vector<int> NotificationLog::daemonStatuses() const {
  std::vector<int> out;
  for (const Entry& e : entries(kDaemonStatusNotification)) {
    const nlohmann::json& status = e.notification.userInfo["SNSensorDaemonStatusKey"];
    // A status that is not a number is kept as -1, so positions still match the broadcasts.
    out.push_back(status.is_number() ? status.get<int>() : -1);
  }
  return out;
}

bool NotificationLog::waitForDaemonStatus(RunLoop& loop,
                                          int status,
                                          Clock::Duration timeout) const {
  return loop.runUntil(
      [&] {
        for (int s : daemonStatuses())
          if (s == status)
            return true;
        return false;
      },
      timeout);
}

bool NotificationLog::waitForCount(RunLoop& loop,
                                   std::string_view name,
                                   size_t count,
                                   Clock::Duration timeout) const {
  // `count` is the total since the last clear(), not the number of new ones: to wait for one more
  // after two, pass 3.
  return loop.runUntil([&] { return entries(name).size() >= count; }, timeout);
}

void NotificationLog::clear() {
  entries_.clear();
}

// ---- /proc ------------------------------------------------------------------------------------

std::optional<ProcessUsage> processUsage(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may itself hold spaces and parentheses, so the search is for the last one. A
  // process that does not exist gives an empty text and ends here.
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  ProcessUsage usage;
  // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
  usage.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // atol skips the blanks after the six-character label and stops before the unit. A figure that
  // is not listed stays 0.
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      usage.residentKB = std::atol(line.c_str() + 6);
    else if (line.rfind("VmHWM:", 0) == 0)
      usage.peakKB = std::atol(line.c_str() + 6);
  }
  return usage;
}

}  // namespace tollan::e2e
