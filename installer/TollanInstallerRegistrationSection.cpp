/*
 * Decides whether the account page is shown, builds it, and launches the user's agent at the end.
 * The environment is completed once, in the constructor, so the other methods dereference its
 * optionals without checking. shouldLoad() must run before loadRefusal(), which only reports the
 * result that call stored.
 */
#include "installer/TollanInstallerRegistrationSection.h"

#include <QProcess>
#include <QString>

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/system/SNSensorDiagnostics.h"
#include "installer/TollanInstallerRegistrationPane.h"
#include "platform/bus/Credentials.h"
#include "platform/syslog/SystemLog.h"

TollanInstallerRegistrationEnvironment TollanInstallerRegistrationEnvironment::withDefaults(
    TollanInstallerRegistrationEnvironment environment) {
  // Tests for an unset optional, not for zero: a given uid of 0 (root) is kept, as is an empty
  // path.
  if (!environment.user)
    environment.user = getuid();
  if (!environment.handOverPath)
    environment.handOverPath = SNInstallerHandOverPath;
  if (!environment.urlOpener)
    environment.urlOpener = "/usr/bin/xdg-open";
  if (!environment.userAgentPath)
    environment.userAgentPath = tollan::kUserAgentPath;
  return environment;
}

TollanInstallerRegistrationSection::TollanInstallerRegistrationSection(
    TollanInstallerRegistrationEnvironment environment)
    : environment_(TollanInstallerRegistrationEnvironment::withDefaults(std::move(environment))) {}

bool TollanInstallerRegistrationSection::shouldLoad() {
  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  refused_ = !tollan::isRootOrAdmin(*environment_.user);
  if (refused_)
    return false;
  // A stored account also gives false here, but with refused_ false, so loadRefusal() stays empty
  // and the host goes on without the page.
  return !SNSensorDefaults::systemDefaults().isAccountStored();
}

std::string TollanInstallerRegistrationSection::loadRefusal() const {
  if (!refused_)
    return {};
  return std::string(
             "Only an administrator can set up the Tollan account.  Please run the set-up "
             "as root or as a member of the group \"") +
         tollan::adminGroupName() + "\".";
}

std::unique_ptr<InstallerPane> TollanInstallerRegistrationSection::createPane() {
  // The pane gets a plain pointer to this section, so the section must outlive it.
  return std::make_unique<TollanInstallerRegistrationPane>(this);
}

InstallerAgentStart TollanInstallerRegistrationSection::startSessionAgent() {
  if (*environment_.user == 0)
    return InstallerAgentStart::kAtNextLogin;
  if (SNSensorDiagnostics::sharedDiagnostics().isUserAgentRunning(*environment_.user))
    return InstallerAgentStart::kRunning;
  // By path with an empty argument vector, never through a shell; detached, so that it outlives
  // the set-up.
  qint64 pid = 0;
  // Success means only that the process was launched; an agent that exits straight afterwards
  // still counts as kStarted.
  if (!QProcess::startDetached(QString::fromStdString(*environment_.userAgentPath), {}, {}, &pid)) {
    tollan::systemLog("Could not start " + *environment_.userAgentPath);
    return InstallerAgentStart::kFailed;
  }
  tollan::systemLogf("Started the Tollan agent for this session (%lld)",
                     static_cast<long long>(pid));
  return InstallerAgentStart::kStarted;
}
