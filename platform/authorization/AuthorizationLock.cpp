#include "platform/authorization/AuthorizationLock.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "platform/authorization/PolkitCheck.h"
#include "platform/syslog/SystemLog.h"

namespace tollan {
namespace {

class PolkitAuthority : public AuthorizationAuthority {
 public:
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
};

}  // namespace

std::shared_ptr<AuthorizationAuthority> AuthorizationAuthority::polkit() {
  return std::make_shared<PolkitAuthority>();
}

AuthorizationLock::AuthorizationLock(std::string actionId,
                                     std::shared_ptr<AuthorizationAuthority> authority,
                                     RunLoop& loop,
                                     AuthorizationServices& services)
    : actionId_(std::move(actionId)),
      authority_(std::move(authority)),
      loop_(loop),
      services_(services) {}

AuthorizationLock::~AuthorizationLock() {
  lifetime_.end();
  if (authorization_ && delegate_) {
    authorization_.reset();
    delegate_->authorizationLockReleasedAuthorization(this);
  }
}

void AuthorizationLock::setDelegate(AuthorizationLockDelegate* delegate) {
  delegate_ = delegate;
  if (!delegate_ || authorization_)
    return;
  authorization_ = std::shared_ptr<Authorization>(new Authorization(actionId_, services_));
  delegate_->authorizationLockCreatedAuthorization(this);
}

void AuthorizationLock::_setAuthorized(bool authorized) {
  if (authorized == authorized_)
    return;
  authorized_ = authorized;
  if (!delegate_)
    return;
  if (authorized)
    delegate_->authorizationLockDidAuthorize(this);
  else
    delegate_->authorizationLockDidDeauthorize(this);
}

void AuthorizationLock::unlock() {
  if (authorized_ || unlocking_)
    return;
  unlocking_ = true;
  // The agent's dialog may stay open for minutes; the main thread goes on meanwhile.
  std::thread([authority = authority_, actionId = actionId_, watch = lifetime_.watch(),
               &loop = loop_, this] {
    AuthorizationStatus status = authority->check(actionId, true);
    loop.post([watch, status, this] {
      if (!watch.alive())
        return;
      unlocking_ = false;
      if (status != AuthorizationStatusAuthorized && status != AuthorizationStatusDismissed)
        systemLogf("The administrator lock stays closed (%d)", static_cast<int>(status));
      _setAuthorized(status == AuthorizationStatusAuthorized);
    });
  }).detach();
}

void AuthorizationLock::recheck() {
  if (unlocking_ || !authorized_)
    return;
  _setAuthorized(authority_->check(actionId_, false) == AuthorizationStatusAuthorized);
}

void AuthorizationLock::lock() {
  if (!authorized_)
    return;
  authority_->revokeKept();
  _setAuthorized(false);
}

}  // namespace tollan
