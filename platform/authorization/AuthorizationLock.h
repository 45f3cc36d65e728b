// The pane's administrator lock: the handle behind the lock control. It makes an authorization
// for the administer action at once, before anything is authorized, so that the settings store
// can hold it from the start; unlocking asks polkit with user interaction on a thread of its
// own; re-checking asks without interaction (a kept authorization that has expired locks it
// again); locking gives the kept authorization back to polkit.
//
//   AuthorizationLock lock(actionId);
//   lock.setDelegate(pane);   // reports the created authorization at once
//   lock.unlock();            // later: authorizationLockDidAuthorize(), on the main loop
//
// Reports reach the delegate on the lock's run loop, never on polkit's thread. Destroying the
// lock reports the release; an unlock still in flight then reports nothing.
#pragma once

#include <memory>
#include <string>

#include "platform/authorization/Authorization.h"
#include "platform/runloop/RunLoop.h"
#include "platform/thread/Lifetime.h"

namespace tollan {

class AuthorizationLock;

class AuthorizationLockDelegate {
 public:
  virtual ~AuthorizationLockDelegate() = default;
  virtual void authorizationLockCreatedAuthorization(AuthorizationLock*) {}
  virtual void authorizationLockDidAuthorize(AuthorizationLock*) {}
  virtual void authorizationLockDidDeauthorize(AuthorizationLock*) {}
  virtual void authorizationLockReleasedAuthorization(AuthorizationLock*) {}
};

class AuthorizationLock {
 public:
  // The lock asks `authority`, and its handle starts the tools through the same one.
  explicit AuthorizationLock(
      std::string actionId,
      std::shared_ptr<AuthorizationAuthority> authority = AuthorizationAuthority::polkit(),
      RunLoop& loop = RunLoop::main());
  ~AuthorizationLock();
  AuthorizationLock(const AuthorizationLock&) = delete;
  AuthorizationLock& operator=(const AuthorizationLock&) = delete;

  // Not owned. Setting the first delegate creates the authorization and reports it.
  void setDelegate(AuthorizationLockDelegate* delegate);

  // The handle the store and the uninstall start the root tools with; null once released.
  const Authorization* authorization() const { return authorization_.get(); }
  bool isAuthorized() const { return authorized_; }
  bool isUnlocking() const { return unlocking_; }

  void unlock();
  void recheck();
  void lock();

 private:
  struct Pending;
  void _setAuthorized(bool authorized);

  std::string actionId_;
  std::shared_ptr<AuthorizationAuthority> authority_;
  RunLoop& loop_;
  AuthorizationLockDelegate* delegate_ = nullptr;
  std::shared_ptr<Authorization> authorization_;
  bool authorized_ = false;
  bool unlocking_ = false;
  // Ended when the lock goes, so that a late answer from polkit's thread is dropped.
  Lifetime lifetime_;
};

}  // namespace tollan
