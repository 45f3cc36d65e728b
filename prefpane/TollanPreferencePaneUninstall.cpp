// The pane's uninstall of the whole system: after the user's confirmation and an interactive
// polkit check of the uninstall right, the per-user agents are asked to quit and given a moment,
// then the installed uninstaller runs as root through pkexec, and the user is told the result.
// After a successful uninstall the host program ends.
//
// Everything after the confirmation runs in its end handler on the main thread, which is blocked
// while polkit asks and while the uninstaller runs; only the short waits for the agents let other
// events through.
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>

#include "foundation/system/SNDaemonNotifications.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/ProcessList.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/widgets/SNPreferencesAlert.h"

namespace {

constexpr const char* kUninstallActionId = "com.kelvane.tollan.uninstaller";
constexpr const char* kUserAgentCommand = "TollanUserAgent";
constexpr int kAgentWaitPasses = 10;
constexpr tollan::Clock::Duration kAgentWaitSlice = tollan::seconds(0.1);

// Runs the main loop for a slice of its clock's time, so the window stays responsive while agents
// quit.
void runMainLoopFor(tollan::Clock::Duration slice) {
  QEventLoop loop;
  tollan::Timer end(tollan::RunLoop::main());
  end.start(slice, [&loop] { loop.quit(); });
  loop.exec();
}

}  // namespace

void TollanPreferencePane::_setUninstallRunning(bool running) {
  uninstallRunning_ = running;
  prefsUninstallButton_->setEnabled(!running);
  // The signed-out view's button also waits for a sign-in in progress.
  notSignedInUninstallButton_->setEnabled(!running && !passwordField_->isReadOnly());
}

void TollanPreferencePane::uninstall(QObject*) {
  // One uninstall at a time: the short waits for the agents let clicks through.
  if (uninstallRunning_)
    return;
  _setUninstallRunning(true);
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), "Are you sure you want to uninstall Tollan?", "Uninstall", "Cancel", QString(),
      "This cannot be undone.");
  alert->setObjectName("preUninstallAlert");
  tollan::Lifetime::Watch watch = lifetime_.watch();
  alert->beginSheet([this, watch](int returnCode) {
    if (watch.alive())
      _preUninstallAlertDidEnd(returnCode);
  });
}

void TollanPreferencePane::_preUninstallAlertDidEnd(int returnCode) {
  if (returnCode != SNPreferencesAlert::DefaultReturn) {
    _setUninstallRunning(false);
    return;
  }
  tollan::systemLog("Uninstalling...");
  if (!_performUninstallAuthorizationTest()) {
    _showUninstallSucceeded(false);
    return;
  }

  tollan::Lifetime::Watch watch = lifetime_.watch();
  tollan::BusConnection& bus = bus_ ? *bus_ : tollan::BusConnection::system();
  for (int pass = 0; pass < kAgentWaitPasses; ++pass) {
    bus.postNotification(SNUserAgentUnloadNotification);
    bool agentsFound = tollan::commandsContain(services_.processCommands(), kUserAgentCommand);
    if (agentsFound)
      tollan::systemLogf("Waiting for TollanUserAgent processes to terminate (%i)", pass);
    runMainLoopFor(kAgentWaitSlice);
    // The host may have closed the pane during the slice.
    if (!watch.alive())
      return;
    // Agents that outlast the passes do not hold the uninstall up.
    if (!agentsFound)
      break;
  }

  _showUninstallSucceeded(_performUninstall());
}

bool TollanPreferencePane::_performUninstallAuthorizationTest() {
  // Nothing is changed yet: this only makes sure that the user may uninstall before the agents
  // are asked to quit.
  tollan::AuthorizationStatus status = services_.authority
                                           ? services_.authority->check(kUninstallActionId, true)
                                           : tollan::AuthorizationStatusUnavailable;
  if (status != tollan::AuthorizationStatusAuthorized) {
    tollan::systemLogf("Authorization error during uninstall test: %i", static_cast<int>(status));
    return false;
  }
  return true;
}

bool TollanPreferencePane::_performUninstall() {
  // The tool writes nothing; its run ends when it has done all it could.
  int status = authorization_ ? authorization_->executeWithPrivileges(services_.uninstallerPath, {})
                              : tollan::kAuthorizationStartFailed;
  if (status == 0)
    return true;
  // pkexec's own answers and a start that never happened are the authorization's; anything else
  // is the uninstaller's report that it could not remove everything.
  if (status < 0 || status == 126 || status == 127)
    tollan::systemLogf("Authorization error: %i", status);
  else
    tollan::systemLogf("Uninstaller ended with status %i", status);
  return false;
}

void TollanPreferencePane::_showUninstallSucceeded(bool succeeded) {
  if (succeeded) {
    SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
        _window(), "Tollan has been uninstalled", "Quit", QString(), QString(),
        "To complete the uninstallation, please empty the Trash.\n\nSystem Preferences will now "
        "quit.\nIf you want to install again, run the Tollan installer.");
    alert->setObjectName("postUninstallAlert");
    tollan::Lifetime::Watch watch = lifetime_.watch();
    alert->beginSheet([this, watch](int returnCode) {
      if (watch.alive())
        _postUninstallAlertDidEnd(returnCode);
    });
  } else {
    SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
        _window(), "Tollan could not be uninstalled", "Quit", QString(), QString(),
        "An error occurred while uninstalling.  Please try again.");
    alert->setObjectName("uninstallFailedAlert");
    alert->beginSheet(nullptr);
    // The pane stays usable, and a second try can finish what this one could not.
    _setUninstallRunning(false);
  }
}

void TollanPreferencePane::_postUninstallAlertDidEnd(int) {
  services_.terminate();
}
