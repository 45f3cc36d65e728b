// The set-up program's account section: it decides whether the "Account Details" page appears
// (only while no account token is stored, and only for a user whose hand-over file the daemon
// will take) and makes that page; at the end it starts the user's agent for the session.
// tollan-setup gets it from the plug-in's factory.
//
//   TollanInstallerRegistrationSection section;
//   if (section.shouldLoad()) pane = section.createPane();
//   else if (!section.loadRefusal().empty()) tell(section.loadRefusal());
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/settings/SNInstallerHandOver.h"
#include "installer/host/InstallerPlugin.h"

// The per-user agent; XDG autostart starts it in every graphical session.
namespace tollan {
inline constexpr const char* kUserAgentPath = "/usr/local/tollan/TollanUserAgent";
}  // namespace tollan

// What the section and its pane take from the machine. The plug-in leaves every member unset;
// tests give another user, another hand-over path or a stub opener. An unset member is made the
// process's own by withDefaults(), as the pane's services are completed
// (TollanPreferencePaneServices::withDefaults).
struct TollanInstallerRegistrationEnvironment {
  // The user the set-up runs for: getuid().
  std::optional<uid_t> user;
  // SNInstallerHandOverPath.
  std::optional<std::string> handOverPath;
  // Opens the web store's page; started detached with the URL as its one argument:
  // /usr/bin/xdg-open.
  std::optional<std::string> urlOpener;
  // The agent that the set-up starts for the session it runs in; started detached, without
  // arguments, with the set-up's own environment (the session's): tollan::kUserAgentPath.
  std::optional<std::string> userAgentPath;

  static TollanInstallerRegistrationEnvironment withDefaults(
      TollanInstallerRegistrationEnvironment environment);
};

class TollanInstallerRegistrationSection : public InstallerSection {
 public:
  explicit TollanInstallerRegistrationSection(
      TollanInstallerRegistrationEnvironment environment = {});

  // Points the request layer at the service, then answers YES only when the system store holds
  // no account and the user is root or an administrator: the daemon deletes a hand-over file of
  // anybody else unread, so their sign-in would look successful and be lost. An account counts
  // as stored also where only its "username" can be read: an administrator whose session has
  // not yet joined the admin group cannot read the token file, and must not be offered a page
  // that replaces the account.
  bool shouldLoad() override;
  std::string loadRefusal() const override;
  std::unique_ptr<InstallerPane> createPane() override;
  // As the session's own user: starts the agent unless one of this user's runs. As root: starts
  // none (root has no session of its own to serve).
  InstallerAgentStart startSessionAgent() override;

  // Every member set.
  const TollanInstallerRegistrationEnvironment& environment() const { return environment_; }

 private:
  TollanInstallerRegistrationEnvironment environment_;
  bool refused_ = false;
};
