/*
 * Runs a dbus-daemon as a child process with a configuration written for it, and can point an
 * environment variable at its address. start() makes a temporary folder, writes the configuration
 * there, forks the daemon and waits for it to print its address on a pipe; a step that fails sets
 * error_ and returns. Only a complete address makes pid_ positive, so isRunning() implies that
 * address_ is filled in. stop() undoes whatever part was reached, which is why it also serves as
 * the cleanup of a failed start.
 */
#include "testing/bus/PrivateBus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace tollan {
namespace {

constexpr int kStartTimeoutMs = 10000;

// An empty PATH entry stands for the current folder: "/usr/bin::/bin" tries /usr/bin, then ".",
// then /bin. The answer is empty when no entry has an executable of that name.
std::string findProgram(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Meant for text between tags: quotes are left alone, so the result does not suit an attribute
// value. "a&b" becomes "a&amp;b".
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the first occurrence only. False means the placeholder is absent and the text
// unchanged, which start() uses to recognise an unusable template.
bool replaceOnce(std::string* text, const std::string& placeholder, const std::string& value) {
  size_t at = text->find(placeholder);
  if (at == std::string::npos)
    return false;
  text->replace(at, placeholder.size(), value);
  return true;
}

void removeTree(const std::string& folder) {
  for (const char* name : {"bus.conf", "daemon.err", "system_bus_socket"})
    unlink((folder + "/" + name).c_str());
  rmdir(folder.c_str());
}

}  // namespace

PrivateBus::PrivateBus() : PrivateBus(Options()) {}

PrivateBus::PrivateBus(const Options& options) {
  start(options);
}

PrivateBus::~PrivateBus() {
  stop();
}

void PrivateBus::start(const Options& options) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tollan-bus-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place. folder_ is set only after it succeeds,
  // so stop() never tries to remove a folder that was not made.
  if (!mkdtemp(pattern.data())) {
    error_ = std::string("cannot make a temporary folder: ") + strerror(errno);
    return;
  }
  folder_ = pattern;
  // Tests connect as other users too (a child that dropped root), so the socket's folder must
  // be searchable by all; the daemon's policy decides the rest.
  chmod(folder_.c_str(), 0755);
  std::string socketPath =
      options.socketPath.empty() ? folder_ + "/system_bus_socket" : options.socketPath;
  std::string config = folder_ + "/bus.conf";
  std::string errors = folder_ + "/daemon.err";
  {
    std::string text;
    if (options.systemPolicies.empty()) {
      text =
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n"
          "  <type>system</type>\n"
          "  <listen>unix:path=" +
          xmlEscaped(socketPath) +
          "</listen>\n"
          "  <auth>EXTERNAL</auth>\n"
          "  <policy context=\"default\">\n"
          "    <allow user=\"*\"/>\n"
          "    <allow own=\"*\"/>\n"
          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow receive_sender=\"*\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n"
          "  </policy>\n"
          "</busconfig>\n";
    } else {
      text = readWhole(TOLLAN_DEBIAN_BUS_TEMPLATE);
      std::string includes;
      for (const auto& policy : options.systemPolicies)
        includes += "<include>" + xmlEscaped(policy) + "</include>";
      // A template that cannot be opened arrives here as empty text and fails on the first
      // placeholder.
      if (!replaceOnce(&text, "@TOLLAN_BUS_LISTEN@", "unix:path=" + xmlEscaped(socketPath)) ||
          !replaceOnce(&text, "@TOLLAN_BUS_INCLUDES@", includes)) {
        error_ = std::string("not a bus configuration template: ") + TOLLAN_DEBIAN_BUS_TEMPLATE;
        return;
      }
    }
    std::string serviceDirs;
    for (const auto& dir : options.serviceDirs)
      serviceDirs += "  <servicedir>" + xmlEscaped(dir) + "</servicedir>\n";
    if (!serviceDirs.empty() && !replaceOnce(&text, "</busconfig>", serviceDirs + "</busconfig>")) {
      error_ = "no end of the bus configuration";
      return;
    }
    std::ofstream out(config);
    out << text;
    if (!out) {
      error_ = "cannot write " + config;
      return;
    }
  }
  std::string program = findProgram("dbus-daemon");
  if (program.empty()) {
    error_ = "dbus-daemon is not installed";
    return;
  }
  if (!options.socketPath.empty()) {
    unlink(socketPath.c_str());  // a socket left by an earlier run would make the bind fail
    // Set only now, so a start that failed earlier does not make stop() delete a socket at that
    // path.
    ownSocketPath_ = socketPath;
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls are allowed in a process that may have threads.
  std::string configArg = "--config-file=" + config;
  // The pointers borrow from program and configArg, which must outlive the fork. --nofork keeps
  // the daemon under the pid that fork returns, so stop() can signal and reap it; 3 is the
  // descriptor the pipe is copied to below.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>(configArg.c_str()),
                             const_cast<char*>("--nofork"),
                             const_cast<char*>("--nopidfile"),
                             const_cast<char*>("--nosyslog"),
                             const_cast<char*>("--print-address=3"),
                             nullptr};
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent)
      _exit(1);
    // The daemon runs as root in CI, where raising its descriptor limit is refused with a line
    // on stderr; that and any real failure go to a file that error() reports.
    int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0)
      dup2(err, 2);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    dup2(pipeFds[1], 3);  // dup2 clears close-on-exec on the copy
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // With the parent's copy closed, a daemon that exits early shows up as end of file at once
  // instead of after the full timeout.
  close(pipeFds[1]);

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The deadline covers all reads together: after 3000 ms, 7000 remain. A negative value must
    // not reach poll, which would wait without limit.
    if (left <= 0)
      break;
    pollfd p{pipeFds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    char buf[256];
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos)
      break;
  }
  close(pipeFds[0]);
  size_t newline = line.find('\n');
  if (newline == std::string::npos || newline == 0) {
    // Ending and reaping the child first ensures its error file is final when it is read below.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error_ = "dbus-daemon did not start: " + readWhole(errors);
    return;
  }
  pid_ = pid;
  address_ = line.substr(0, newline);

  if (options.exportAddress) {
    addressVariable_ = options.sessionBus ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS";
    const char* kAddressVariable = addressVariable_.c_str();
    const char* previous = getenv(kAddressVariable);
    hadPreviousAddress_ = previous != nullptr;
    // Copied before setenv, which may invalidate the pointer. hadPreviousAddress_ tells a variable
    // that was unset from one set to an empty string.
    previousAddress_ = previous ? previous : "";
    setenv(kAddressVariable, address_.c_str(), 1);
    exported_ = true;
  }
}

void PrivateBus::stop() {
  // Each step clears the state it acted on, so a second call, such as the destructor's, finds
  // nothing to do.
  if (exported_) {
    const char* kAddressVariable = addressVariable_.c_str();
    if (hadPreviousAddress_)
      setenv(kAddressVariable, previousAddress_.c_str(), 1);
    else
      unsetenv(kAddressVariable);
    exported_ = false;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!ownSocketPath_.empty()) {
    unlink(ownSocketPath_.c_str());
    ownSocketPath_.clear();
  }
  if (!folder_.empty()) {
    removeTree(folder_);
    folder_.clear();
  }
}

}  // namespace tollan
