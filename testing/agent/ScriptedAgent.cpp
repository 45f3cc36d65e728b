// The scripted agent of tests, built as a program named TollanUserAgent like the installed agent
// (agent/), whose command name the component check looks for. It speaks the agent's side of
// the daemon server's protocol on the system bus, does what it is told on its standard input,
// one command a line, and reports every answer and every question of the daemon on its standard
// output, one line each:
//
//   command            call to the daemon                    reported
//   register           registerClient                         reply registerClient ok
//   unregister         unregisterClient                       reply unregisterClient ok
//   active             clientDidBecomeActive                  reply clientDidBecomeActive ok
//   resign             clientDidResignActive                  (or: reply <call> error <name>)
//   start 0|1          startSurveillanceForClient(withDelay)
//   stop               stopSurveillanceForClient
//   did-start          clientDidExecuteSurveillanceStart      sent
//   clientDidExecuteSurveillanceStart did-stop           clientDidExecuteSurveillanceStop (one-way:
//   no reply) did-cancel         clientDidCancelSurveillanceStart alive              isAlive reply
//   isAlive true in-surveillance    isInSurveillance                       reply isInSurveillance
//   false mute | unmute      stop or go on answering the daemon quit               ends the agent
//   bye
//
// The daemon's calls are reported as "asked <member> [argument]" (username, isAlive,
// startSurveillanceWithDelay 0|1, stopSurveillance, executeScript <path>) and answered at once,
// unless muted. Like a user's agent, it then reports on its own that it has shown a start (at
// once, or after the "surveillanceDelay" setting when asked with the delay) or a stop; the
// command "cancel" during a delayed start reports the start cancelled instead. With
// --manual-reports only the did-* commands send those reports. "settings" reports the settings
// an agent reads ("settings shouldShowOSXLockScreen=1 ..."). Everything it reports also goes to
// its log file, ~/.local/state/tollan/TollanUserAgent.log (HOME first), written by the log
// writer, so the log collection finds it. A script is run as this agent's user, without a shell,
// when its file is a regular file that only its owner (this user or root) can write; with
// --record-scripts it is only reported ("script <path>"). Calls from anyone but the owner of the
// daemon's name are refused. The agent quits ("unloading") on "SNUserAgentUnloadNotification" from
// root or an administrator, and at the end of its input.
//
// Every call to the daemon is asynchronous, so the agent answers the daemon while its own call
// waits. First line of output: "ready <unique bus name>".
//
//   TollanUserAgent [--username NAME] [--record-scripts] [--manual-reports]
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/AgentSupport.h"
#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogWriter.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/system/SNDaemonNotifications.h"
#include "platform/bus/BusCall.h"
#include "platform/bus/BusConnection.h"
#include "platform/bus/BusNative.h"
#include "platform/bus/Credentials.h"
#include "platform/runloop/RunLoop.h"

extern char** environ;

namespace tollan {
namespace {

constexpr char kServerName[] = "com.kelvane.tollan.SNDaemonServer";
constexpr char kServerPath[] = "/com/kelvane/tollan/SNDaemonServer";
constexpr char kServerInterface[] = "com.kelvane.tollan.SNDaemonServer";
constexpr char kClientPath[] = "/com/kelvane/tollan/SNDaemonClient";
constexpr char kClientInterface[] = "com.kelvane.tollan.SNDaemonClient";
// Long enough for a daemon that waits 5 s for another agent before it answers us.
constexpr Clock::Duration kCallTimeout = seconds(30);

void report(const std::string& line) {
  KVLogInfo(TDCtl, "%s", line.c_str());
  // One write per line, so that a reader never sees half of one.
  std::string text = line + "\n";
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
    _exit(1);
}

std::string flag(const char* key, SNSensorDefaults& store) {
  nlohmann::json v = store.valueForKey(key);
  bool on = v.is_boolean() ? v.get<bool>() : v.is_number() && v.get<double>() != 0;
  return std::string(key) + "=" + (on ? "1" : "0");
}

class Agent {
 public:
  Agent(RunLoop& loop,
        BusConnection& bus,
        std::string username,
        bool recordScripts,
        bool reportsItself)
      : loop_(loop),
        bus_(bus),
        username_(std::move(username)),
        recordScripts_(recordScripts),
        reportsItself_(reportsItself),
        armingTimer_(loop) {}
  ~Agent() { sd_bus_slot_unref(objectSlot_); }

  int run() {
    sd_bus* raw = sdBus(bus_);
    if (!raw) {
      report("error no bus");
      return 1;
    }
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("username", "", "s", &Agent::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("isAlive", "", "b", &Agent::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("startSurveillanceWithDelay", "b", "", &Agent::onCall,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("stopSurveillance", "", "", &Agent::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("executeScript", "s", "", &Agent::onCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    int r =
        sd_bus_add_object_vtable(raw, &objectSlot_, kClientPath, kClientInterface, vtable, this);
    if (r < 0) {
      report(std::string("error export ") + strerror(-r));
      return 1;
    }
    bus_.addObserver(SNUserAgentUnloadNotification, [this](const DistributedNotification& n) {
      if (!n.senderUid || !isRootOrAdmin(*n.senderUid)) {
        report("ignored " + std::string(SNUserAgentUnloadNotification));
        return;
      }
      report("unloading");
      loop_.stop();
    });
    input_ = std::make_unique<FdWatch>(loop_, STDIN_FILENO, FdWatch::kRead,
                                       [this](unsigned) { readInput(); });
    bus_.processSoon();
    report("ready " + bus_.uniqueName());
    loop_.run();
    bus_.flush();
    return 0;
  }

 private:
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    static_cast<Agent*>(userdata)->answer(m);
    return 1;
  }

  void answer(sd_bus_message* m) {
    BusMessage call(m);
    std::string member = sd_bus_message_get_member(m);
    std::string argument;
    int flag = 0;
    const char* text = nullptr;
    if (member == "startSurveillanceWithDelay" && sd_bus_message_read(m, "b", &flag) >= 0)
      argument = flag ? " 1" : " 0";
    if (member == "executeScript" && sd_bus_message_read(m, "s", &text) >= 0 && text)
      argument = std::string(" ") + text;
    if (daemon_.empty() || call.sender() != daemon_) {
      report("refused " + member + " from " + call.sender());
      sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Only the daemon may ask");
      bus_.processSoon();
      return;
    }
    report("asked " + member + argument);
    if (muted_)
      return;  // the daemon's call runs into its time limit
    if (member == "username")
      sd_bus_reply_method_return(m, "s", username_.c_str());
    else if (member == "isAlive")
      sd_bus_reply_method_return(m, "b", 1);
    else
      sd_bus_reply_method_return(m, nullptr);
    if (member == "executeScript" && text)
      runScript(text);
    if (reportsItself_ && member == "startSurveillanceWithDelay")
      showStart(flag != 0);
    if (reportsItself_ && member == "stopSurveillance") {
      armingTimer_.invalidate();
      sendReport("clientDidExecuteSurveillanceStop");
    }
    bus_.processSoon();
  }

  // Shows a start: with the delay, the arming countdown, which the user may cancel.
  void showStart(bool delayed) {
    armingTimer_.invalidate();
    double delay = 0;
    if (delayed) {
      nlohmann::json v =
          SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsSurveillanceDelayKey);
      delay = v.is_number() ? v.get<double>() : 0;
    }
    if (delay <= 0) {
      sendReport("clientDidExecuteSurveillanceStart");
      return;
    }
    report("arming " + std::to_string(delay));
    armingTimer_.start(seconds(delay), [this] { sendReport("clientDidExecuteSurveillanceStart"); });
  }

  void sendReport(const std::string& member) {
    withDaemon([this, member] {
      int r = busSendOneWay(bus_, kServerName, kServerPath, kServerInterface, member.c_str());
      report(r == 0 ? "sent " + member : "failed " + member + ": " + strerror(-r));
    });
  }

  void runScript(const std::string& path) {
    if (recordScripts_) {
      report("script " + path);
      return;
    }
    // The installed agent's rule: only a file that no one but its owner, this user or root, can
    // write.
    std::string why;
    int r = agent::runUserScript(path, &why);
    if (r == EACCES)
      report("refused script " + path);
    else
      report(r == 0 ? "ran " + path : "failed script " + path + ": " + why);
  }

  void readInput() {
    char buffer[512];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      return;
    if (n <= 0) {
      input_.reset();
      loop_.stop();
      return;
    }
    pendingInput_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pendingInput_.find('\n')) != std::string::npos) {
      std::string line = pendingInput_.substr(0, end);
      pendingInput_.erase(0, end + 1);
      command(line);
    }
  }

  void command(const std::string& line) {
    static const std::map<std::string, std::string> calls = {
        {"register", "registerClient"},          {"unregister", "unregisterClient"},
        {"active", "clientDidBecomeActive"},     {"resign", "clientDidResignActive"},
        {"stop", "stopSurveillanceForClient"},   {"alive", "isAlive"},
        {"in-surveillance", "isInSurveillance"},
    };
    static const std::map<std::string, std::string> oneWay = {
        {"did-start", "clientDidExecuteSurveillanceStart"},
        {"did-stop", "clientDidExecuteSurveillanceStop"},
        {"did-cancel", "clientDidCancelSurveillanceStart"},
    };
    if (line == "quit") {
      report("bye");
      loop_.stop();
    } else if (line == "cancel") {
      if (!armingTimer_.isValid()) {
        report("nothing to cancel");
        return;
      }
      armingTimer_.invalidate();
      sendReport("clientDidCancelSurveillanceStart");
    } else if (line == "settings") {
      SNSensorDefaults& system = SNSensorDefaults::systemDefaults();
      report("settings " + flag(SNUserDefaultsShouldShowOSXLockScreenKey, system) + " " +
             flag(SNUserDefaultsShouldHideLockScreenKey, system) + " " +
             flag(SNUserDefaultsShouldPlayUISoundsKey, system) + " " +
             flag(SNUserDefaultsShouldShowStatusItemKey, SNSensorDefaults::currentUserDefaults()));
    } else if (line == "mute" || line == "unmute") {
      muted_ = line == "mute";
      report(line + "d");
    } else if (line == "start 0" || line == "start 1") {
      withDaemon(
          [this, line] { callDaemon("startSurveillanceForClient", "b", line == "start 1"); });
    } else if (auto it = calls.find(line); it != calls.end()) {
      std::string member = it->second;
      withDaemon([this, member] { callDaemon(member.c_str(), nullptr); });
    } else if (auto one = oneWay.find(line); one != oneWay.end()) {
      std::string member = one->second;
      withDaemon([this, member] {
        int r = busSendOneWay(bus_, kServerName, kServerPath, kServerInterface, member.c_str());
        report(r == 0 ? "sent " + member : "failed " + member + ": " + strerror(-r));
      });
    } else if (!line.empty()) {
      report("unknown command " + line);
    }
  }

  // The daemon asks us questions before it answers a call of ours, so before each call we learn
  // who owns its name now: only that connection's questions are answered. The bus answers in
  // order, so the calls leave in the order of the commands.
  void withDaemon(std::function<void()> then) {
    callServer("GetNameOwner", [this, then](BusMessage reply) {
      const char* owner = nullptr;
      if (!reply.isError() && sd_bus_message_read(reply.get(), "s", &owner) >= 0 && owner)
        daemon_ = owner;
      then();
    });
  }

  void callServer(const char* member, BusCall::Handler handler) {
    uint64_t id = nextCall_++;
    BusCall& call = calls_[id];
    int r = call.start(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
        kCallTimeout,
        [this, id, handler](BusMessage reply) {
          calls_.erase(id);
          handler(reply);
        },
        "s", kServerName);
    if (r < 0) {
      calls_.erase(id);
      report(std::string("failed ") + member + ": " + strerror(-r));
    }
  }

  void callDaemon(const char* member, const char* types, int flag = 0) {
    uint64_t id = nextCall_++;
    std::string name = member;
    BusCall& call = calls_[id];
    auto handler = [this, id, name](BusMessage reply) {
      calls_.erase(id);
      if (reply.isError()) {
        report("reply " + name + " error " + reply.errorName());
        return;
      }
      if (name == "isAlive" || name == "isInSurveillance") {
        int value = 0;
        sd_bus_message_read(reply.get(), "b", &value);
        report("reply " + name + (value ? " true" : " false"));
      } else {
        report("reply " + name + " ok");
      }
    };
    int r = types ? call.start(bus_, kServerName, kServerPath, kServerInterface, member,
                               kCallTimeout, handler, types, flag)
                  : call.start(bus_, kServerName, kServerPath, kServerInterface, member,
                               kCallTimeout, handler);
    if (r < 0) {
      calls_.erase(id);
      report("failed " + name + ": " + strerror(-r));
    }
  }

  RunLoop& loop_;
  BusConnection& bus_;
  std::string username_;
  bool recordScripts_;
  bool reportsItself_;
  Timer armingTimer_;
  bool muted_ = false;
  std::string daemon_;
  sd_bus_slot* objectSlot_ = nullptr;
  std::unique_ptr<FdWatch> input_;
  std::string pendingInput_;
  std::map<uint64_t, BusCall> calls_;
  uint64_t nextCall_ = 1;
};

}  // namespace
}  // namespace tollan

int main(int argc, char** argv) {
  std::string username = tollan::agent::loginName();
  bool recordScripts = false;
  bool reportsItself = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--record-scripts") {
      recordScripts = true;
    } else if (arg == "--manual-reports") {
      reportsItself = false;
    } else if (arg == "--username" && i + 1 < argc) {
      username = argv[++i];
    } else {
      fprintf(stderr,
              "usage: TollanUserAgent [--username NAME] [--record-scripts] [--manual-reports]\n");
      return 2;
    }
  }
  // Scripts run on their own; nobody waits for them.
  signal(SIGCHLD, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  tollan::agent::setUpAgentLog();
  tollan::RunLoop& loop = tollan::RunLoop::main();
  tollan::BusConnection& bus = tollan::BusConnection::system();
  tollan::Agent agent(loop, bus, username, recordScripts, reportsItself);
  int status = agent.run();
  KVLogWriter::flush();
  return status;
}
