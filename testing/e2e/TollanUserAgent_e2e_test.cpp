// The installed per-user agent, unchanged, as a user's session runs it: the real `tolland` in the
// sandbox against the fake service, the agent as an ordinary user under the offscreen platform
// with a private session bus, a fake logind on the sandbox's system bus that puts the agent's
// session on seat0, and a fake notification service that records what the agent shows. What
// the test sees is what other processes see: the daemon's and the agent's log lines, the
// notifications, logind's Lock calls, the script's output and the settings pane's status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "platform/bus/BusCall.h"
#include "platform/bus/BusConnection.h"
#include "platform/power/testing/FakeLogind.h"
#include "platform/runloop/RunLoop.h"
#include "testing/bus/PrivateBus.h"
#include "testing/e2e/TollandFixture.h"
#include "testing/e2e/TollandHarness.h"
#include "testing/fake_service/FakeService.h"
#include "testing/notifications/FakeNotifications.h"

namespace tollan::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using fake::FakeAccount;

constexpr char kSession[] = "c7";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TollanUserAgentEndToEndTest : public TollandFixture {
 protected:
  void SetUp() override {
    TollandFixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    const passwd* pw = getpwnam("tuser");
    if (!pw)
      pw = getpwnam("nobody");
    ASSERT_TRUE(pw);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    username = pw->pw_name;

    // The user's home, where the agent keeps its log and the user keeps a script.
    std::string pattern = "/var/tmp/tollan-agent-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern.data()));
    home = pattern;
    ASSERT_EQ(chown(home.c_str(), uid, gid), 0);
    script = home + "/on-activation";
    std::ofstream(script) << "#!/bin/sh\nid -u > \"$HOME/script-ran-as\"\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(chown(script.c_str(), uid, gid), 0);

    PrivateBus::Options sessionOptions;
    sessionOptions.sessionBus = true;
    sessionBus_ = std::make_unique<PrivateBus>(sessionOptions);
    ASSERT_TRUE(sessionBus_->isRunning()) << sessionBus_->error();
    notifications = std::make_unique<FakeNotifications>(loop);
    ASSERT_TRUE(notifications->isRunning()) << notifications->error();
    session = std::make_unique<BusConnection>(loop, BusConnection::Kind::kSession);
    logind = std::make_unique<FakeLogind>(loop);
    ASSERT_TRUE(logind->isRunning()) << logind->error();
    // Someone else's session is the seat's active one when the agent starts.
    logind->addSession("c1", 1, true);
    logind->addSession(kSession, -1, false);
  }

  void TearDown() override {
    if (!sandbox::isInside())
      return;
    if (HasFailure()) {
      std::cerr << "---- the agent's last lines\n" << agent.tail(80);
      std::cerr << "---- the daemon's last lines\n" << daemon.tail(80);
    }
    agent.stop();
    daemon.stop();
    for (const char* name : {"HOME", "XDG_SESSION_ID", "QT_QPA_PLATFORM"})
      unsetenv(name);
    logind.reset();
    session.reset();
    notifications.reset();
    sessionBus_.reset();
    if (!home.empty())
      std::filesystem::remove_all(home);
    TollandFixture::TearDown();
  }

  // The agent as the session's autostart starts it: the user's environment, no arguments.
  void startAgent() {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_SESSION_ID", kSession, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    agent.runAs(uid, gid);
    logind->setSessionUser(kSession, uid);
    std::string error;
    ASSERT_TRUE(agent.start(&error, std::getenv("TOLLAN_E2E_ECHO") != nullptr)) << error;
    logind->addSessionProcess(kSession, agent.pid());
  }

  // The alarm system switched on the service; with `tell`, the daemon hears of it at once.
  void setAlarm(bool on, bool tell = true) {
    TollandFixture::setAlarm(on);
    if (tell) {
      ASSERT_TRUE(push->send(R"({"action":"update"})"));
    }
  }

  bool agentSays(const std::string& text, size_t* next = nullptr, Clock::Duration timeout = 15s) {
    return says(agent, text, next, timeout);
  }

  // A desktop entry action of the agent, as the desktop would start it.
  bool activateAction(const std::string& action) {
    sd_bus* raw = sdBus(*session);
    if (!raw)
      return false;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(raw, &m, "com.kelvane.TollanUserAgent",
                                           "/com/kelvane/TollanUserAgent",
                                           "org.freedesktop.Application", "ActivateAction");
    if (r >= 0)
      r = sd_bus_message_append(m, "s", action.c_str());
    if (r >= 0)
      r = sd_bus_message_append(m, "av", 0);
    if (r >= 0)
      r = sd_bus_message_append(m, "a{sv}", 0);
    std::optional<bool> ok;
    BusCall call;
    if (r >= 0)
      r = call.send(*session, m, 10s, [&](BusMessage reply) { ok = !reply.isError(); });
    sd_bus_message_unref(m);
    return r >= 0 && loop.runUntil([&] { return ok.has_value(); }, 10s) && *ok;
  }

  // The agent's unique name on the system bus, from its first line.
  std::string agentUniqueName() {
    auto line = agent.waitForLine(loop, " started as ", 10s);
    return line ? line->text.substr(line->text.rfind(' ') + 1) : "";
  }

  const FakeNotifications::Shown* waitForNotification(const std::string& summary) {
    loop.runUntil([&] { return notifications->find(summary) != nullptr; }, 15s);
    return notifications->find(summary);
  }

  std::unique_ptr<FakeNotifications> notifications;
  std::unique_ptr<BusConnection> session;
  std::unique_ptr<FakeLogind> logind;
  DaemonProcess agent{TOLLAN_USER_AGENT_PATH};
  uid_t uid = 0;
  gid_t gid = 0;
  std::string username;
  std::string home;
  std::string script;

 private:
  std::unique_ptr<PrivateBus> sessionBus_;
};

TEST_F(TollanUserAgentEndToEndTest, ShowsSurveillanceInItsSessionAndLeavesNothingBehind) {
  ASSERT_TRUE(writeSettings({{"token", kToken},
                             {"username", kEmail},
                             {"serverSensorID", kSensorID},
                             {"serverAlarmSystemID", kAlarmSystemID},
                             {"surveillanceDelay", 30.0},
                             {"shouldShowOSXLockScreen", true},
                             {"activationScriptPath", script}}));
  startDaemon();
  ASSERT_TRUE(waitForLogins(1)) << daemon.tail();
  startAgent();
  size_t d = 0, a = 0;

  // It registers at once; its session is not the seat's active one, so it resigns, and becomes
  // active when logind makes its session the seat's active one.
  ASSERT_TRUE(daemonSays("(" + username + ") assumed active", &d)) << daemon.tail();
  ASSERT_TRUE(agentSays("The session is not active", &a));
  ASSERT_TRUE(daemonSays("Client (" + username + ") resigned active", &d));
  logind->setSessionActive(kSession, true);
  ASSERT_TRUE(agentSays("The session is active", &a));
  ASSERT_TRUE(daemonSays("Client (" + username + ") became active", &d)) << daemon.tail();

  // With the running agent the settings pane of its user shows "Connected", from the real
  // process list.
  {
    std::string picture = home + "/pane-connected.png";
    DaemonProcess pane(TOLLAN_PANE_SHOTS_PATH, {"--live", picture});
    pane.runAs(uid, gid);
    std::string error;
    ASSERT_TRUE(pane.start(&error)) << error;
    ASSERT_TRUE(loop.runUntil([&] { return !pane.isRunning(); }, 40s));
    EXPECT_TRUE(WIFEXITED(pane.waitStatus()) && WEXITSTATUS(pane.waitStatus()) == 0) << pane.tail();
    if (const char* out = std::getenv("TOLLAN_AGENT_PICTURES")) {
      std::filesystem::create_directories(out);
      std::filesystem::copy_file(picture, std::string(out) + "/pane-connected-with-agent.png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // The user starts surveillance with the arming delay (the status item's "Start Surveillance",
  // or the desktop entry's action): a countdown with "Cancel"; cancelling it reaches the daemon.
  ASSERT_TRUE(activateAction("start-surveillance"));
  ASSERT_TRUE(daemonSays("wants surveillance start (with delay)", &d)) << daemon.tail();
  const FakeNotifications::Shown* countdown = waitForNotification("Surveillance starts in");
  ASSERT_TRUE(countdown) << agent.tail();
  EXPECT_EQ(countdown->summary, "Surveillance starts in 30 seconds");
  ASSERT_EQ(countdown->actions.size(), 1u);
  EXPECT_EQ(countdown->actions[0].first, "cancel");
  EXPECT_EQ(countdown->actions[0].second, "Cancel");
  notifications->invokeAction(countdown->id, "cancel");
  ASSERT_TRUE(daemonSays("did cancel surveillance start", &d)) << daemon.tail();
  EXPECT_TRUE(waitForNotification("Surveillance start cancelled"));
  // The daemon disarms the alarm system on the service after a cancelled start; the test arms it
  // only once that has happened.
  ASSERT_TRUE(loop.runUntil(
      [&] { return !service->requests("POST", "alarm_systems/4/disarm").empty(); }, 15s))
      << daemon.tail();

  // Armed from the service, without delay: the lock screen, logind's lock of the session, the
  // notification, and the activation script run as the user.
  setAlarm(true);
  ASSERT_TRUE(daemonSays("Starting surveillance...", &d)) << daemon.tail();
  ASSERT_TRUE(agentSays("Lock screen shown on 1 screen(s)", &a)) << agent.tail();
  EXPECT_TRUE(loop.runUntil([&] { return logind->lockCalls(kSession) == 1; }, 10s));
  EXPECT_EQ(logind->lockCalls("c1"), 0u);
  EXPECT_TRUE(waitForNotification("Surveillance started"));
  std::string ranAs = home + "/script-ran-as";
  EXPECT_TRUE(loop.runUntil([&] { return !readFile(ranAs).empty(); }, 10s)) << agent.tail();
  EXPECT_EQ(readFile(ranAs), std::to_string(uid) + "\n");

  // Disarmed: the lock screen goes.
  setAlarm(false);
  ASSERT_TRUE(daemonSays("Stopping surveillance...", &d)) << daemon.tail();
  ASSERT_TRUE(agentSays("Lock screen hidden", &a)) << agent.tail();
  EXPECT_TRUE(waitForNotification("Surveillance stopped"));

  // Armed again, and the daemon's name leaves the bus with the daemon (killed, so that it says
  // nothing first): the lock screen goes all the same.
  setAlarm(true);
  ASSERT_TRUE(agentSays("Lock screen shown", &a)) << agent.tail();
  ::kill(daemon.pid(), SIGKILL);
  daemon.stop();
  ASSERT_TRUE(agentSays("The daemon left the bus", &a));
  ASSERT_TRUE(agentSays("Lock screen hidden", &a)) << agent.tail();

  // The daemon comes back: the agent registers again.
  setAlarm(false, /*tell=*/false);
  startDaemon();
  ASSERT_TRUE(agentSays("Registered with the daemon", &a)) << agent.tail();
  ASSERT_TRUE(daemonSays("Adding client")) << daemon.tail();

  // The unload notification from root ends the agent.
  ASSERT_EQ(bus->postNotification("SNUserAgentUnloadNotification"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return !agent.isRunning(); }, 10s)) << agent.tail();
  EXPECT_TRUE(WIFEXITED(agent.waitStatus()) && WEXITSTATUS(agent.waitStatus()) == 0);
  // Its log, where the log collection reads it, in a folder of the user's alone.
  EXPECT_GT(std::filesystem::file_size(home + "/.local/state/tollan/TollanUserAgent.log"), 0u);
  struct stat folder;
  ASSERT_EQ(stat((home + "/.local/state/tollan").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, uid);
}

// Another user may not end the agent, and only the owner of the daemon's name may call it.
TEST_F(TollanUserAgentEndToEndTest, IgnoresAnUnloadFromAnOrdinaryUserAndCallsFromOthers) {
  ASSERT_TRUE(writeSettings(json::object()));
  startDaemon();
  startAgent();
  ASSERT_TRUE(agentSays("Registered with the daemon")) << agent.tail();
  // Posted by a process that becomes "nobody" before it connects.
  DaemonProcess poster(TOLLAN_NOTIFICATION_POSTER_PATH,
                       {"65534", "SNUserAgentUnloadNotification", "{}"});
  std::string error;
  ASSERT_TRUE(poster.start(&error)) << error;
  ASSERT_TRUE(loop.runUntil([&] { return !poster.isRunning(); }, 10s));
  EXPECT_TRUE(agentSays("Ignored SNUserAgentUnloadNotification"))
      << poster.tail() << " status " << poster.waitStatus();

  BusCall call;
  std::optional<std::string> answer;
  ASSERT_EQ(call.start(
                *bus, agentUniqueName().c_str(), "/com/kelvane/tollan/SNDaemonClient",
                "com.kelvane.tollan.SNDaemonClient", "executeScript", 5s,
                [&](BusMessage reply) { answer = reply.errorName(); }, "s", script.c_str()),
            0);
  ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 10s));
  EXPECT_EQ(*answer, "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_TRUE(agent.isRunning());
  EXPECT_FALSE(std::filesystem::exists(home + "/script-ran-as"));
}

}  // namespace
}  // namespace tollan::e2e
