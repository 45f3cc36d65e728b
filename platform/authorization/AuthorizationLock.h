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

// How the lock asks polkit; tests hand the lock a fake.
class AuthorizationAuthority {
 public:
  virtual ~AuthorizationAuthority() = default;
  // Blocks while the agent asks the user (when `allowInteraction`).
  virtual AuthorizationStatus check(const std::string& actionId, bool allowInteraction) = 0;
  // Gives back what polkit keeps for this session (auth_admin_keep).
  virtual void revokeKept() = 0;
  // polkit on the system bus.
  static std::shared_ptr<AuthorizationAuthority> polkit();
};

class AuthorizationLock {
 public:
  // The handle starts its tools through `services`, which must outlive the lock.
  explicit AuthorizationLock(
      std::string actionId,
      std::shared_ptr<AuthorizationAuthority> authority = AuthorizationAuthority::polkit(),
      RunLoop& loop = RunLoop::main(),
      AuthorizationServices& services = AuthorizationServices::processDefault().get());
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
  AuthorizationServices& services_;
  AuthorizationLockDelegate* delegate_ = nullptr;
  std::shared_ptr<Authorization> authorization_;
  bool authorized_ = false;
  bool unlocking_ = false;
  // Ended when the lock goes, so that a late answer from polkit's thread is dropped.
  Lifetime lifetime_;
};

}  // namespace tollan
