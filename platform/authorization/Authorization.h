// Administrator rights for the pane: an Authorization is what the pane's lock holds once the
// user has unlocked it, and what the privileged settings writer and the uninstall flow need to
// start the root tools. It is obtained from polkit for one of the project's actions (kept for a
// few minutes, as auth_admin_keep says); that action implies the tools' own actions, so that
// starting a tool through pkexec does not ask the user again.
//
//   AuthorizationStatus status;
//   std::shared_ptr<Authorization> rights =
//       Authorization::obtain(actionId, &status);   // may ask the user
//   if (rights)
//     int exit = rights->executeWithPrivileges("/usr/local/tollan/TollanUninstaller", {});
//
// Both operations block the calling thread: obtain() while polkit's agent asks the user,
// executeWithPrivileges() until the tool has ended.
//
// polkit and pkexec are reached through an AuthorizationAuthority, polkit's own unless a caller
// hands in another; tests use the fakes of platform/authorization/testing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tollan {

enum AuthorizationStatus : int {
  AuthorizationStatusAuthorized = 0,
  AuthorizationStatusDenied = 1,       // polkit refused, or no agent could ask the user
  AuthorizationStatusDismissed = 2,    // the user cancelled the dialog
  AuthorizationStatusUnavailable = 3,  // no system bus or no polkit on it
};

// Answers of executeWithPrivileges() besides the tool's own exit status (0-255). pkexec itself
// ends with 126 when the user dismissed its dialog and 127 when it refused.
inline constexpr int kAuthorizationStartFailed = -1;  // pkexec could not be started
inline constexpr int kAuthorizationToolRefused =
    -2;  // not a root-owned tool that only root can change

// polkit and pkexec as this folder reaches them; the lock, the pane and the authorizations
// they hand out take one, and tests hand in FakeAuthority (platform/authorization/testing).
class AuthorizationAuthority {
 public:
  virtual ~AuthorizationAuthority() = default;
  // Asks polkit whether this process may take `actionId`; with `allowInteraction` the session's
  // authentication agent may ask the user, and the call blocks meanwhile.
  virtual AuthorizationStatus check(const std::string& actionId, bool allowInteraction) = 0;
  // Gives back what polkit keeps for this session (auth_admin_keep).
  virtual void revokeKept() = 0;
  // The pkexec program that starts a root tool once polkit has granted the action.
  virtual std::string pkexecPath() const = 0;

  // polkit's authority on the system bus (whichever bus DBUS_SYSTEM_BUS_ADDRESS names), and
  // pkexec at `pkexecPath`.
  static std::shared_ptr<AuthorizationAuthority> polkit(std::string pkexecPath = "/usr/bin/pkexec");
};

class Authorization {
 public:
  // Asks polkit whether this process may take `actionId`, letting the session's authentication
  // agent ask the user. Answers the authorization, or null with `*status` saying why. The
  // authorization starts its tools through the pkexec of `authority`.
  static std::shared_ptr<Authorization> obtain(
      const std::string& actionId,
      AuthorizationStatus* status = nullptr,
      std::shared_ptr<AuthorizationAuthority> authority = AuthorizationAuthority::polkit());

  const std::string& actionId() const { return actionId_; }

  // Starts the root tool at `toolPath` through pkexec with `arguments` (an argument vector, no
  // shell, a clean environment) and waits until it ends. The tool must be an absolute path to a
  // regular file owned by root and writable by nobody else, otherwise nothing is started. What
  // the tool writes to its standard output goes to `output` when given. Answers the tool's exit
  // status, pkexec's 126 or 127, or one of the negative codes above.
  int executeWithPrivileges(const std::string& toolPath,
                            const std::vector<std::string>& arguments,
                            std::string* output = nullptr) const;

 private:
  // The lock makes its handle before anything is authorized.
  friend class AuthorizationLock;
  Authorization(std::string actionId, std::shared_ptr<AuthorizationAuthority> authority)
      : actionId_(std::move(actionId)), authority_(std::move(authority)) {}

  std::string actionId_;
  std::shared_ptr<AuthorizationAuthority> authority_;
};

}  // namespace tollan
