/*
 * Keeps the open or closed state of one action's lock and tells a delegate when it changes.
 * unlock() asks on a detached thread and posts the answer back to the run loop, while recheck()
 * and lock() do their work on the calling thread. All three change the state through
 * _setAuthorized(), which stays silent when nothing changed.
 */
#include "platform/authorization/AuthorizationLock.h"

#include <thread>

#include "platform/syslog/SystemLog.h"

namespace tollan {
AuthorizationLock::AuthorizationLock(std::string actionId,
                                     std::shared_ptr<AuthorizationAuthority> authority,
                                     RunLoop& loop)
    : actionId_(std::move(actionId)), authority_(std::move(authority)), loop_(loop) {}

AuthorizationLock::~AuthorizationLock() {
  // Ended first, so that an answer still waiting in the loop finds its watch dead and leaves the
  // members alone.
  lifetime_.end();
  if (authorization_ && delegate_) {
    authorization_.reset();
    delegate_->authorizationLockReleasedAuthorization(this);
  }
}

void AuthorizationLock::setDelegate(AuthorizationLockDelegate* delegate) {
  delegate_ = delegate;
  // The handle is made once; a delegate set while it exists gets no created call.
  if (!delegate_ || authorization_)
    return;
  authorization_ = std::shared_ptr<Authorization>(new Authorization(actionId_, authority_));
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
    // Works on captured copies, as the lock may be destroyed while the dialog is open.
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
  // Asks without a dialog. The lock is open here, so any answer but Authorized closes it.
  _setAuthorized(authority_->check(actionId_, false) == AuthorizationStatusAuthorized);
}

void AuthorizationLock::lock() {
  if (!authorized_)
    return;
  authority_->revokeKept();
  _setAuthorized(false);
}

}  // namespace tollan
