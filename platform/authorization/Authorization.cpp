#include "platform/authorization/Authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <systemd/sd-bus.h>

#include "platform/authorization/PolkitCheck.h"
#include "platform/process/Process.h"

namespace tollan {
namespace {

AuthorizationStatus checkWithPolkit(const std::string& actionId) {
  return polkitCheckAuthorization(actionId, /*allowInteraction=*/true);
}

// A tool that someone other than root could have changed would run with root's rights.
bool isTrustedTool(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

AuthorizationServices& systemServices() {
  static auto* services = new SystemAuthorizationServices();
  return *services;
}

}  // namespace

ProcessDefault<AuthorizationServices>& AuthorizationServices::processDefault() {
  static ProcessDefault<AuthorizationServices> slot(&systemServices);
  return slot;
}

AuthorizationStatus SystemAuthorizationServices::checkAuthorization(const std::string& actionId) {
  return checkWithPolkit(actionId);
}

std::shared_ptr<Authorization> Authorization::obtain(const std::string& actionId,
                                                     AuthorizationStatus* status,
                                                     AuthorizationServices& services) {
  AuthorizationStatus result = services.checkAuthorization(actionId);
  if (status)
    *status = result;
  if (result != AuthorizationStatusAuthorized)
    return nullptr;
  return std::shared_ptr<Authorization>(new Authorization(actionId, services));
}

int Authorization::executeWithPrivileges(const std::string& toolPath,
                                         const std::vector<std::string>& arguments,
                                         std::string* output) const {
  if (!isTrustedTool(toolPath))
    return kAuthorizationToolRefused;
  // pkexec's own text agent would wait on a terminal that the pane does not have.
  std::vector<std::string> argv = {services_.pkexecPath(), "--disable-internal-agent", toolPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string discarded;
  int status = process::run(argv, {.output = output ? output : &discarded});
  return status == process::kStartFailed ? kAuthorizationStartFailed : status;
}

}  // namespace tollan
