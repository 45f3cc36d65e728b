// The pane's lock control: a padlock button with a line of text, in place of the platform's
// authorization view. It drives an AuthorizationLock and tells its delegate, the pane, when the
// lock's authorization is created, authorized, deauthorized and released. While the lock is
// open it checks again, without asking the user, each time its window becomes active, so an
// authorization that polkit no longer keeps closes the lock; an idle pane sets no timer.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <memory>
#include <string>

#include "platform/authorization/AuthorizationLock.h"

namespace tollan {

class AuthorizationView;

class AuthorizationViewDelegate {
 public:
  virtual ~AuthorizationViewDelegate() = default;
  virtual void authorizationViewCreatedAuthorization(AuthorizationView*) {}
  virtual void authorizationViewDidAuthorize(AuthorizationView*) {}
  virtual void authorizationViewDidDeauthorize(AuthorizationView*) {}
  virtual void authorizationViewReleasedAuthorization(AuthorizationView*) {}
};

class AuthorizationView : public QWidget, private tollan::AuthorizationLockDelegate {
  Q_OBJECT

 public:
  AuthorizationView(std::shared_ptr<tollan::AuthorizationAuthority> authority,
                    QWidget* parent = nullptr);
  ~AuthorizationView() override;

  // The polkit action the lock asks for (the platform's right).
  void setString(const std::string& actionId);
  // Not owned. Setting it creates the authorization.
  void setDelegate(AuthorizationViewDelegate* delegate);

  // The lock's handle, or null before it is created and after its release.
  const tollan::Authorization* authorization() const;
  bool isAuthorized() const;
  tollan::AuthorizationLock* lock() const { return lock_.get(); }

  QAbstractButton* lockButton() const { return button_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private slots:
  void _toggle();

 private:
  void authorizationLockCreatedAuthorization(tollan::AuthorizationLock*) override;
  void authorizationLockDidAuthorize(tollan::AuthorizationLock*) override;
  void authorizationLockDidDeauthorize(tollan::AuthorizationLock*) override;
  void authorizationLockReleasedAuthorization(tollan::AuthorizationLock*) override;
  void _updateLook();

  std::shared_ptr<tollan::AuthorizationAuthority> authority_;
  std::unique_ptr<tollan::AuthorizationLock> lock_;
  AuthorizationViewDelegate* delegate_ = nullptr;
  QAbstractButton* button_ = nullptr;
  QLabel* text_ = nullptr;
  QWidget* watchedWindow_ = nullptr;
};

}  // namespace tollan
