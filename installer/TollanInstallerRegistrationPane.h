// The "Account Details" page of the set-up program: the user may sign in with the account's
// e-mail address and password; on success the token and address go to the daemon through the
// installer hand-over file, and this computer is registered under the name "Living Room". The
// page can always be left without an account. The section makes it; the host shows its view as a
// wizard page and asks shouldExitPane() before leaving it.
//
// The page signs in only when the user goes forward with both fields filled, and then moves on by
// itself (gotoNextPane) once the registration has ended in any way. Its log lines go to the system
// log and never carry the token or the password.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/account/SNSensorRegistration.h"
#include "foundation/account/SNTokenRequest.h"
#include "installer/TollanInstallerRegistrationSection.h"
#include "installer/host/InstallerPlugin.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tollan {
inline constexpr const char* kInstallerSensorName = "Living Room";
}  // namespace tollan

class TollanInstallerRegistrationPane : public QObject,
                                        public InstallerPane,
                                        public SNTokenRequestDelegate,
                                        public SNSensorRegistrationDelegate {
  Q_OBJECT

 public:
  // initWithSection: the section outlives its pane.
  explicit TollanInstallerRegistrationPane(TollanInstallerRegistrationSection* section);
  ~TollanInstallerRegistrationPane() override;

  std::string title() const override { return "Account Details"; }
  QWidget* contentView() override;
  bool shouldExitPane(InstallerDirection direction) override;
  InstallerHandOver handOver() const override { return handOver_; }

  // SNTokenRequestDelegate
  void tokenRequestDidReceiveToken(SNTokenRequest& request,
                                   const std::string& token,
                                   const std::string& username) override;
  void tokenRequestCouldNotReceiveTokenForUser(const std::string& username, int error) override;
  // SNSensorRegistrationDelegate
  void sensorRegistrationDidComplete(SNSensorRegistration& registration) override;
  void sensorRegistrationNeedsSensorName(SNSensorRegistration& registration) override;
  void sensorRegistrationDidFailWithError(SNSensorRegistration& registration, int error) override;

 public slots:
  void purchase(QObject* sender);

 private:
  // Sheet end handlers, in the user side's one form (prefpane/widgets/AlertReturnCode.h).
  void emptyWarningDidEnd(int returnCode);
  void invalidWarningDidEnd(int returnCode);

  void _buildView();
  void _startSigningIn();
  void _completeSigningIn();
  void _registrationDidFinish();
  void _writeInfoToTemporaryLocation(const nlohmann::json& info);
  void _showEmptyWarning();
  void _showInvalidWarning();
  void _showNoConnectionWarning();
  void _showWarning(const char* message,
                    const char* alternateButton,
                    void (TollanInstallerRegistrationPane::*endHandler)(int));

  TollanInstallerRegistrationSection* section_;
  // Owned until the host puts it into its page.
  QPointer<QWidget> view_;
  QLineEdit* usernameField_ = nullptr;
  QLineEdit* passwordField_ = nullptr;
  QLabel* signingInField_ = nullptr;
  QProgressBar* signingInProgressIndicator_ = nullptr;
  std::shared_ptr<SNTokenRequest> currentRequest_;
  std::shared_ptr<SNSensorRegistration> registration_;
  std::string username_;
  InstallerHandOver handOver_ = InstallerHandOver::kNothing;
};
