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

class SNAuthorizationView;

class SNAuthorizationViewDelegate {
 public:
  virtual ~SNAuthorizationViewDelegate() = default;
  virtual void authorizationViewCreatedAuthorization(SNAuthorizationView*) {}
  virtual void authorizationViewDidAuthorize(SNAuthorizationView*) {}
  virtual void authorizationViewDidDeauthorize(SNAuthorizationView*) {}
  virtual void authorizationViewReleasedAuthorization(SNAuthorizationView*) {}
};

class SNAuthorizationView : public QWidget, private tollan::AuthorizationLockDelegate {
  Q_OBJECT

 public:
  SNAuthorizationView(std::shared_ptr<tollan::AuthorizationAuthority> authority,
                      QWidget* parent = nullptr);
  ~SNAuthorizationView() override;

  // The polkit action the lock asks for (the platform's right).
  void setString(const std::string& actionId);
  // Not owned. Setting it creates the authorization.
  void setDelegate(SNAuthorizationViewDelegate* delegate);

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
  SNAuthorizationViewDelegate* delegate_ = nullptr;
  QAbstractButton* button_ = nullptr;
  QLabel* text_ = nullptr;
  QWidget* watchedWindow_ = nullptr;
};
