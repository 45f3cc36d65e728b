// TollanUserAgent: the per-user agent, one in each graphical session (started by the session's
// XDG autostart). It has no options and no main window; see UserAgent.h and AgentPresenter.h.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>

#include "agent/AgentPresenter.h"
#include "agent/AgentSupport.h"
#include "agent/DesktopNotifications.h"
#include "agent/SessionActions.h"
#include "agent/UserAgent.h"
#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogWriter.h"
#include "platform/bus/BusConnection.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"

namespace {

int gQuitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  char c = 1;
  (void)!write(gQuitPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("TollanUserAgent");
  QApplication::setQuitOnLastWindowClosed(false);
  tollan::RunLoop& loop = tollan::installQtMainLoop();
  signal(SIGPIPE, SIG_IGN);
  // Scripts run on their own; nobody waits for them.
  signal(SIGCHLD, SIG_IGN);
  tollan::agent::setUpAgentLog();

  // SIGTERM and SIGINT end the agent through its loop, so that its windows go first.
  std::unique_ptr<tollan::FdWatch> quitWatch;
  if (pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    quitWatch = std::make_unique<tollan::FdWatch>(loop, gQuitPipe[0], tollan::FdWatch::kRead,
                                                  [](unsigned) { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  tollan::BusConnection& system = tollan::BusConnection::system();
  tollan::BusConnection session(loop, tollan::BusConnection::Kind::kSession);
  tollan::agent::AgentPresenter* shown = nullptr;
  tollan::agent::SessionActions actions(session, [&shown](const std::string& action) {
    if (!shown)
      return;
    if (action == "start-surveillance")
      shown->startSurveillance();
    else if (action == "stop-surveillance")
      shown->stopSurveillance();
    else if (action == "preferences")
      shown->openPreferences();
  });
  // One agent a session: a second one (a new login's autostart beside the one set-up started)
  // leaves at once.
  if (actions.claim() == tollan::agent::SessionActions::Claim::kTaken) {
    KVLogInfo(TDCtl, "Another agent runs in this session");
    KVLogWriter::flush();
    return 0;
  }
  tollan::agent::DesktopNotifications notifications(session);
  tollan::agent::UserAgent agent(loop, system, tollan::agent::loginName());
  int status = 0;
  {
    tollan::agent::AgentPresenter presenter(agent, &notifications);
    shown = &presenter;
    agent.setView(&presenter);
    std::string error;
    if (agent.start(&error)) {
      status = application.exec();
    } else {
      KVLogCritical(TDCtl, "Cannot start: %s", error.c_str());
      status = 1;
    }
    agent.setView(nullptr);
    shown = nullptr;
  }
  KVLogInfo(TDCtl, "Agent ended");
  system.flush();
  KVLogWriter::flush();
  return status;
}
