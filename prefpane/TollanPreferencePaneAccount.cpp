// The pane's account flows: signing in (token, then registration, with the choose-name sheet when
// the service has no name for this computer), the one write of the stored account, signing out
// and renaming this computer. The requests report on the main thread; every failure becomes one
// of the fixed alert texts below.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/settings/SNSensorDefaults.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/widgets/SNPreferencesAlert.h"

using json = nlohmann::json;

namespace {

constexpr int32_t kDaemonStatusConnecting = 1;
// The rename sheet's cancel button sends the same action as Continue and is told apart by this.
constexpr int kCancelTag = 1;

SNSensorDefaults& systemStore() {
  return SNSensorDefaults::systemDefaults();
}

// A sheet whose Escape key and close box do what the sheet's own cancel action does, or nothing
// when it has none. The sheet belongs to the main view, which may outlive the pane: the action
// runs only while `context` is there.
class AccountSheet : public QDialog {
 public:
  AccountSheet(QWidget* parent, QObject* context, std::function<void()> cancel)
      : QDialog(parent), context_(context), cancel_(std::move(cancel)) {
    setWindowModality(Qt::WindowModal);
  }
  void reject() override {
    if (context_ && cancel_)
      cancel_();
  }

 private:
  QPointer<QObject> context_;
  std::function<void()> cancel_;
};

void startSpinner(QProgressBar* spinner) {
  spinner->setRange(0, 0);
}

void stopSpinner(QProgressBar* spinner) {
  spinner->setRange(0, 1);
  spinner->reset();
}

QProgressBar* spinner(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setTextVisible(false);
  bar->setFixedWidth(80);
  bar->setRange(0, 1);
  return bar;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// Both name sheets have one form: a bold title, a description, the name field, and below them a
// hidden progress line with the sheet's buttons at its right end. Each widget's object name is
// the sheet's prefix and its role.
struct NameSheet {
  QDialog* sheet;
  QString prefix;
  QLineEdit* field;
  QProgressBar* progressIndicator;
  QLabel* progressField;
  QHBoxLayout* buttons;

  QPushButton* addButton(const QString& title, const QString& role) const {
    auto* button = new QPushButton(title, sheet);
    button->setObjectName(prefix + role);
    buttons->addWidget(button);
    return button;
  }
};

NameSheet buildNameSheet(QDialog* sheet,
                         const QString& prefix,
                         const QString& windowTitle,
                         const QString& title,
                         const QString& description,
                         const QString& progressText) {
  sheet->setObjectName(prefix + "Window");
  sheet->setWindowTitle(windowTitle);
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(10);
  QLabel* titleLabel = wrappedLabel(title, sheet);
  QFont bold = titleLabel->font();
  bold.setBold(true);
  titleLabel->setFont(bold);
  column->addWidget(titleLabel);
  column->addWidget(wrappedLabel(description, sheet));
  NameSheet parts{sheet,
                  prefix,
                  new QLineEdit(sheet),
                  spinner(sheet),
                  wrappedLabel(progressText, sheet),
                  new QHBoxLayout};
  parts.field->setObjectName(prefix + "Field");
  parts.field->setMinimumWidth(320);
  column->addWidget(parts.field);
  parts.progressIndicator->setObjectName(prefix + "ProgressIndicator");
  parts.progressField->setObjectName(prefix + "ProgressField");
  parts.buttons->addWidget(parts.progressIndicator);
  parts.buttons->addWidget(parts.progressField);
  parts.buttons->addStretch();
  column->addLayout(parts.buttons);
  parts.progressIndicator->hide();
  parts.progressField->hide();
  return parts;
}

// A sheet belongs to the main view and opens, window-modal, on the window that shows it.
void beginSheet(QDialog* sheet) {
  sheet->open();
}

void endSheet(QDialog* sheet) {
  if (sheet->isVisible())
    sheet->done(0);
  sheet->hide();
}

QString storeRefusedText() {
  return "Tollan could not store your account information.  Please restart System Preferences "
         "and try again.\n\nIf the issue persists, contact " +
         TollanPreferencePane::supportAddress() + ".";
}

QString tokenFailureText(int error) {
  switch (error) {
    case SNTokenRequestErrorCommunication:
      return "Tollan could not communicate with the server.  Please make sure that your internet "
             "connection is available.";
    case SNTokenRequestErrorUnknownAccount:
      return "Your e-mail address or password are unknown.  Please verify that you have entered "
             "the correct account information.";
    default:
      return "Tollan encountered an unknown error.";
  }
}

QString registrationFailureText(int error) {
  switch (error) {
    case SNSensorRegistrationErrorRequestFailed:
      return "Tollan could not reach the server.  Please make sure that your internet connection "
             "is available.";
    case SNSensorRegistrationErrorInvalidResponse:
      return "Tollan could not communicate with the server.  Please try again later or contact " +
             TollanPreferencePane::supportAddress() + ".";
    case SNSensorRegistrationErrorSensorInOtherAccount:
      return "This Mac has already been added to another account.  Before signing in, please "
             "remove it from the previous account at " +
             TollanPreferencePane::webSiteAddress() + ".";
    case SNSensorRegistrationErrorNoSingleAlarmSystem:
      return "There is no alarm system in your Tollan account.  Please add one before signing in.";
    default:
      return "Tollan encountered an unknown error.";
  }
}

QString renameFailureText(int error) {
  switch (error) {
    case SNSensorRenamerErrorRequestFailed:
      return "The server could not be contacted.  Are you sure your Internet connection is "
             "available?";
    case SNSensorRenamerErrorInvalidSensorID:
    case SNSensorRenamerErrorInvalidResponse:
      return "The server returned an unexpected response.  Please contact " +
             TollanPreferencePane::supportAddress() + ".";
    default:
      return "An unknown error occurred.";
  }
}

}  // namespace

QString TollanPreferencePane::supportAddress() {
  return TOLLAN_SUPPORT_ADDRESS;
}

QString TollanPreferencePane::webSiteAddress() {
  return TOLLAN_WEBSITE_ADDRESS;
}

// --- The two sheets ---

void TollanPreferencePane::_buildAccountSheets() {
  chooseSensorNameWindow_ = new AccountSheet(placeholderView_, this, nullptr);
  NameSheet choose = buildNameSheet(
      chooseSensorNameWindow_, "chooseSensorName", "Name This Mac", "Choose a name for this Mac",
      "Your account does not know this Mac yet.  The name tells it apart from your other "
      "sensors, for example \"Office\".",
      "Adding this Mac...");
  chooseSensorNameField_ = choose.field;
  chooseSensorNameProgressIndicator_ = choose.progressIndicator;
  chooseSensorNameProgressField_ = choose.progressField;
  chooseSensorNameContinueButton_ = choose.addButton("Continue", "ContinueButton");
  chooseSensorNameContinueButton_->setDefault(true);
  connect(chooseSensorNameContinueButton_, &QPushButton::clicked, this,
          [this] { chooseSensorNameContinue(chooseSensorNameContinueButton_); });
  connect(chooseSensorNameWindow_, &QDialog::finished, this,
          [this](int result) { _sensorNameSheetDidEnd(result); });

  changeSensorNameWindow_ = new AccountSheet(
      placeholderView_, this, [this] { changeSensorNameContinue(changeSensorNameCancelButton_); });
  NameSheet change = buildNameSheet(
      changeSensorNameWindow_, "changeSensorName", "Rename This Mac",
      "Change the location of this Mac",
      "Enter the new name under which this Mac appears in your account.", "Renaming...");
  changeSensorNameField_ = change.field;
  changeSensorNameProgressIndicator_ = change.progressIndicator;
  changeSensorNameProgressField_ = change.progressField;
  changeSensorNameCancelButton_ = change.addButton("Cancel", "CancelButton");
  changeSensorNameCancelButton_->setProperty("tag", kCancelTag);
  changeSensorNameContinueButton_ = change.addButton("Rename", "ContinueButton");
  changeSensorNameContinueButton_->setDefault(true);
  for (QPushButton* button : {changeSensorNameCancelButton_, changeSensorNameContinueButton_})
    connect(button, &QPushButton::clicked, this,
            [this, button] { changeSensorNameContinue(button); });
}

void TollanPreferencePane::_endAccountFlows() {
  // The requests outlive the pane while they run; they must not report to it.
  if (signIn_.tokenRequest)
    signIn_.tokenRequest->setDelegate(nullptr);
  if (signIn_.sensorRegistration)
    signIn_.sensorRegistration->setDelegate(nullptr);
  if (auto renamer = renamer_.lock())
    renamer->setDelegate(nullptr);
}

// --- Signing in ---

void TollanPreferencePane::_setUIIsSigningIn(bool flag) {
  progressIndicator_->setVisible(flag);
  progressTextField_->setVisible(flag);
  if (flag) {
    startSpinner(progressIndicator_);
    progressTextField_->setText("Signing in...");
  } else {
    stopSpinner(progressIndicator_);
  }
  usernameField_->setReadOnly(flag);
  passwordField_->setReadOnly(flag);
  signInButton_->setEnabled(!flag);
  purchaseButton_->setEnabled(!flag);
  notSignedInUninstallButton_->setEnabled(!flag && !uninstallRunning_);
}

void TollanPreferencePane::_signInDidEnd() {
  _setUIIsSigningIn(false);
  // Whatever the outcome, the password is not left ready for the next click on Sign In.
  passwordField_->clear();
}

void TollanPreferencePane::signIn(QObject*) {
  _setUIIsSigningIn(true);
  _signInWithUsername(usernameField_->text(), passwordField_->text());
}

void TollanPreferencePane::_signInWithUsername(const QString& username, const QString& password) {
  signIn_.username = username;
  if (signIn_.tokenRequest)
    signIn_.tokenRequest->setDelegate(nullptr);
  signIn_.tokenRequest = SNTokenRequest::create();
  signIn_.tokenRequest->setDelegate(this);
  signIn_.tokenRequest->requestTokenWithUsername(username.toStdString(), password.toStdString());
}

void TollanPreferencePane::tokenRequestDidReceiveToken(SNTokenRequest&,
                                                       const std::string& token,
                                                       const std::string&) {
  signIn_.token = QString::fromStdString(token);
  if (signIn_.sensorRegistration)
    signIn_.sensorRegistration->setDelegate(nullptr);
  signIn_.sensorRegistration = SNSensorRegistration::create();
  signIn_.sensorRegistration->setDelegate(this);
  signIn_.sensorRegistration->registerSensorWithToken(token);
}

void TollanPreferencePane::tokenRequestCouldNotReceiveTokenForUser(const std::string&, int error) {
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), "Could not sign in", "OK", {}, {}, tokenFailureText(error));
  alert->beginSheet([this, watch = lifetime_.watch()](int returnCode) {
    if (watch.alive())
      signInFailAlertDidEnd(returnCode);
  });
  _signInDidEnd();
}

void TollanPreferencePane::sensorRegistrationDidFailWithError(SNSensorRegistration&, int error) {
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), "Could not sign in", "OK", {}, {}, registrationFailureText(error));
  alert->beginSheet([this, watch = lifetime_.watch()](int returnCode) {
    if (watch.alive())
      signInFailAlertDidEnd(returnCode);
  });
  _signInDidEnd();
}

void TollanPreferencePane::signInFailAlertDidEnd(int) {
  _releaseSignIn();
}

void TollanPreferencePane::_releaseSignIn() {
  if (signIn_.tokenRequest)
    signIn_.tokenRequest->setDelegate(nullptr);
  if (signIn_.sensorRegistration)
    signIn_.sensorRegistration->setDelegate(nullptr);
  signIn_ = {};
}

void TollanPreferencePane::sensorRegistrationNeedsSensorName(SNSensorRegistration&) {
  chooseSensorNameContinueButton_->setEnabled(true);
  chooseSensorNameProgressField_->hide();
  chooseSensorNameProgressIndicator_->hide();
  chooseSensorNameField_->setReadOnly(false);
  beginSheet(chooseSensorNameWindow_);
  chooseSensorNameField_->setFocus();
}

void TollanPreferencePane::_sensorNameSheetDidEnd(int) {
  endSheet(chooseSensorNameWindow_);
}

void TollanPreferencePane::chooseSensorNameContinue(QObject*) {
  QString name = chooseSensorNameField_->text();
  if (name.isEmpty()) {
    QApplication::beep();
    return;
  }
  endSheet(chooseSensorNameWindow_);
  chooseSensorNameContinueButton_->setEnabled(false);
  chooseSensorNameProgressField_->show();
  chooseSensorNameProgressIndicator_->show();
  startSpinner(chooseSensorNameProgressIndicator_);
  chooseSensorNameField_->setReadOnly(true);
  if (!signIn_.sensorRegistration)
    return;
  signIn_.sensorRegistration->setSensorName(name.toStdString());
  signIn_.sensorRegistration->setDelegate(this);
  signIn_.sensorRegistration->registerSensorWithToken(signIn_.token.toStdString());
}

void TollanPreferencePane::sensorRegistrationDidComplete(SNSensorRegistration& registration) {
  if (chooseSensorNameWindow_->isVisible())
    endSheet(chooseSensorNameWindow_);

  // The whole account in one write, so that no reader ever sees half of it; the password is
  // never stored.
  SNSensorDefaults& store = systemStore();
  bool stored = store.setValuesForKeys({
      {SNUserDefaultsUsernameKey, signIn_.username.toStdString()},
      {SNUserDefaultsTokenKey, signIn_.token.toStdString()},
      // A record without a name leaves none stored.
      {SNUserDefaultsSensorNameKey,
       registration.sensorName().empty() ? json() : json(registration.sensorName())},
      {SNUserDefaultsServerSensorIDKey, registration.sensorID()},
  });
  if (!stored) {
    SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
        _window(), "Could not store account information", "OK", {}, {}, storeRefusedText());
    alert->beginSheet(nullptr);
    _signInDidEnd();
    // Nothing of this sign-in is of use any more, and its token request still holds the
    // password.
    _releaseSignIn();
    return;
  }

  _loadCurrentDefaultsIntoUI();
  _setSensorSystemStatus({services_.componentsStatus(), kDaemonStatusConnecting});
  if (store.isAccountStored())
    _changeMainViewTo(preferencesView_);
  _signInDidEnd();
  _releaseSignIn();
}

// --- Signing out ---

void TollanPreferencePane::signOut(QObject*) {
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), "Are you sure you want to sign out?", "Sign Out", "Cancel", {},
      "You won't be able to activate this Mac until you sign in again.");
  alert->beginSheet([this, watch = lifetime_.watch()](int returnCode) {
    if (watch.alive())
      _signOutAlertDidEnd(returnCode);
  });
}

void TollanPreferencePane::_signOutAlertDidEnd(int returnCode) {
  if (returnCode != SNPreferencesAlert::DefaultReturn)
    return;
  SNSensorDefaults& store = systemStore();
  json username = store.valueForKey(SNUserDefaultsUsernameKey);
  usernameField_->setText(username.is_string() ? QString::fromStdString(username.get<std::string>())
                                               : QString());
  passwordField_->clear();
  bool written = store.setValuesForKeys({{SNUserDefaultsUsernameKey, nullptr},
                                         {SNUserDefaultsTokenKey, nullptr},
                                         {SNUserDefaultsServerSensorIDKey, nullptr}});
  if (!written) {
    // The account is still stored: the reload that follows brings the store back to it, so the
    // pane stays signed in and says why.
    _changeMainViewTo(preferencesView_);
    SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
        _window(), "Could not store account information", "OK", {}, {}, storeRefusedText());
    alert->beginSheet(nullptr);
    return;
  }
  _loadCurrentDefaultsIntoUI();
  _changeMainViewTo(notSignedInView_);
}

// --- Renaming ---

void TollanPreferencePane::changeSensorName(QObject*) {
  beginSheet(changeSensorNameWindow_);
  changeSensorNameField_->setFocus();
}

void TollanPreferencePane::changeSensorNameContinue(QObject* sender) {
  if (sender && sender->property("tag").toInt() == kCancelTag) {
    endSheet(changeSensorNameWindow_);
    return;
  }
  QString name = changeSensorNameField_->text();
  if (name.isEmpty()) {
    QApplication::beep();
    return;
  }
  // The sheet is put into its busy state before the rename starts: a rename that fails at once
  // (no sensor ID) reports before it returns, and its report must find the busy state to undo.
  changeSensorNameField_->setReadOnly(true);
  changeSensorNameCancelButton_->setEnabled(false);
  changeSensorNameContinueButton_->setEnabled(false);
  changeSensorNameProgressField_->show();
  changeSensorNameProgressIndicator_->show();
  startSpinner(changeSensorNameProgressIndicator_);

  SNSensorDefaults& store = systemStore();
  json sensorID = store.valueForKey(SNUserDefaultsServerSensorIDKey);
  json token = store.valueForKey(SNUserDefaultsTokenKey);
  std::shared_ptr<SNSensorRenamer> renamer = SNSensorRenamer::create();
  renamer_ = renamer;
  renamer->renameSensor(sensorID.is_number() ? sensorID.get<int>() : -1, name.toStdString(),
                        token.is_string() ? token.get<std::string>() : std::string(), this);
}

void TollanPreferencePane::sensorRenamerDidRenameSensor(SNSensorRenamer&, const std::string& name) {
  renamer_.reset();
  bool stored = systemStore().setValue(name, SNUserDefaultsSensorNameKey);
  changeSensorNameField_->setReadOnly(false);
  changeSensorNameCancelButton_->setEnabled(true);
  changeSensorNameContinueButton_->setEnabled(true);
  changeSensorNameProgressField_->hide();
  changeSensorNameProgressIndicator_->hide();
  stopSpinner(changeSensorNameProgressIndicator_);
  endSheet(changeSensorNameWindow_);
  if (!stored) {
    // The reload that follows the refused write shows the stored name again.
    SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
        _window(), "Could not store account information", "OK", {}, {}, storeRefusedText());
    alert->beginSheet(nullptr);
  }
}

void TollanPreferencePane::sensorRenamerDidFailToRenameSensorWithError(SNSensorRenamer&,
                                                                       int error) {
  renamer_.reset();
  changeSensorNameField_->setReadOnly(false);
  changeSensorNameCancelButton_->setEnabled(true);
  changeSensorNameContinueButton_->setEnabled(true);
  changeSensorNameProgressField_->hide();
  changeSensorNameProgressIndicator_->hide();
  stopSpinner(changeSensorNameProgressIndicator_);
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), "Could not change the location of this Mac", "OK", {}, {},
      renameFailureText(error));
  alert->runModal();
}
