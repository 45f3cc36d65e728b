#include "platform/authorization/Authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "platform/authorization/PolkitCheck.h"
#include "platform/process/Process.h"
#include "platform/syslog/SystemLog.h"

namespace tollan {
namespace {

class PolkitAuthority : public AuthorizationAuthority {
 public:
  explicit PolkitAuthority(std::string pkexecPath) : pkexecPath_(std::move(pkexecPath)) {}

  AuthorizationStatus check(const std::string& actionId, bool allowInteraction) override {
    return polkitCheckAuthorization(actionId, allowInteraction);
  }

  void revokeKept() override {
    char* session = nullptr;
    if (sd_pid_get_session(0, &session) < 0 || !session) {
      // Outside a login session polkit keeps nothing for us to give back.
      return;
    }
    sd_bus* bus = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
      r = sd_bus_call_method(
          bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
          "org.freedesktop.PolicyKit1.Authority", "RevokeTemporaryAuthorizations", &error, nullptr,
          "(sa{sv})", "unix-session", 1, "session-id", "s", session);
    if (r < 0)
      systemLogf("Could not give back the kept authorization: %s",
                 error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    std::free(session);
  }

  std::string pkexecPath() const override { return pkexecPath_; }

 private:
  std::string pkexecPath_;
};

// A tool that someone other than root could have changed would run with root's rights.
bool isTrustedTool(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::shared_ptr<AuthorizationAuthority> AuthorizationAuthority::polkit(std::string pkexecPath) {
  return std::make_shared<PolkitAuthority>(std::move(pkexecPath));
}

std::shared_ptr<Authorization> Authorization::obtain(
    const std::string& actionId,
    AuthorizationStatus* status,
    std::shared_ptr<AuthorizationAuthority> authority) {
  AuthorizationStatus result = authority->check(actionId, /*allowInteraction=*/true);
  if (status)
    *status = result;
  if (result != AuthorizationStatusAuthorized)
    return nullptr;
  return std::shared_ptr<Authorization>(new Authorization(actionId, std::move(authority)));
}

int Authorization::executeWithPrivileges(const std::string& toolPath,
                                         const std::vector<std::string>& arguments,
                                         std::string* output) const {
  if (!isTrustedTool(toolPath))
    return kAuthorizationToolRefused;
  // pkexec's own text agent would wait on a terminal that the pane does not have.
  std::vector<std::string> argv = {authority_->pkexecPath(), "--disable-internal-agent", toolPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string discarded;
  int status = process::run(argv, {.output = output ? output : &discarded});
  return status == process::kStartFailed ? kAuthorizationStartFailed : status;
}

}  // namespace tollan
