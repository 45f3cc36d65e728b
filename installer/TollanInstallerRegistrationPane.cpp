/*
 * Builds the sign-in form and carries a sign-in through a chain of callbacks. Going forward starts
 * a token request; its token is written to the hand-over file and then starts the sensor
 * registration, and the end of that registration moves the host on. The fields and the host's
 * buttons are off for as long as the chain runs, and _completeSigningIn turns them on again and
 * lets go of both requests. A failed token request or an empty field leads to a window-modal
 * warning, whose end handler either moves on without an account or keeps the user on the page.
 */
#include "installer/TollanInstallerRegistrationPane.h"
#include "prefpane/widgets/AlertReturnCode.h"

#include <QFontMetrics>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <cstring>

#include "foundation/settings/SNSensorDefaults.h"
#include "platform/plist/Plist.h"
#include "platform/syslog/SystemLog.h"

namespace {

// Shared by the three warnings, because each of them offers Continue as the way on without an
// account.
constexpr const char* kWarningInformativeText =
    "Do you want to continue the installation?\nYou can enter your account details in the Tollan "
    "preference pane after the installation completes.";

// The dictionary as a log line may show it: the token's value is never written out.
std::string describeWithoutToken(nlohmann::json info) {
  // `info` is a copy, so the masking leaves the caller's dictionary as it was. Without the
  // contains() check the assignment would add a token entry to a dictionary that has none, and the
  // log line would suggest there had been one.
  if (info.is_object() && info.contains(SNUserDefaultsTokenKey))
    info[SNUserDefaultsTokenKey] = "<not shown>";
  return info.dump();
}

}  // namespace

TollanInstallerRegistrationPane::TollanInstallerRegistrationPane(
    TollanInstallerRegistrationSection* section)
    : section_(section) {
  _buildView();
}

TollanInstallerRegistrationPane::~TollanInstallerRegistrationPane() {
  // Requests outlive their owner while they run; they must not call into a pane that is gone.
  if (currentRequest_)
    currentRequest_->setDelegate(nullptr);
  if (registration_)
    registration_->setDelegate(nullptr);
  // Once the view sits in the host's window, that window may delete it first; the QPointer is then
  // null and the delete does nothing. A view that is still there takes itself out of its parent as
  // it goes.
  delete view_.data();
}

QWidget* TollanInstallerRegistrationPane::contentView() {
  return view_;
}

// Runs once, from the constructor. The layouts make `view` the parent of the widgets, so the raw
// field pointers are good for as long as view_ is.
void TollanInstallerRegistrationPane::_buildView() {
  auto* view = new QWidget;
  view->setObjectName("TollanInstallerRegistrationView");
  auto* layout = new QVBoxLayout(view);

  auto* intro = new QLabel(
      "Enter the e-mail address and password of your Tollan account to activate this computer.  "
      "You can also sign in later in the Tollan preferences.");
  intro->setWordWrap(true);
  layout->addWidget(intro);
  // The description stands apart from the form.
  layout->addSpacing(intro->fontMetrics().height());

  auto* form = new QFormLayout;
  usernameField_ = new QLineEdit;
  usernameField_->setObjectName("usernameField");
  passwordField_ = new QLineEdit;
  passwordField_->setObjectName("passwordField");
  passwordField_->setEchoMode(QLineEdit::Password);
  form->addRow("E-mail address:", usernameField_);
  form->addRow("Password:", passwordField_);
  layout->addLayout(form);

  auto* progress = new QHBoxLayout;
  signingInProgressIndicator_ = new QProgressBar;
  signingInProgressIndicator_->setObjectName("signingInProgressIndicator");
  signingInProgressIndicator_->setTextVisible(false);
  signingInProgressIndicator_->setMaximumWidth(120);
  // A range of 0 to 1 is a bar at rest. _startSigningIn sets 0 to 0, which Qt draws as a busy bar
  // without an end.
  signingInProgressIndicator_->setRange(0, 1);
  signingInProgressIndicator_->hide();
  signingInField_ = new QLabel("Signing in...");
  signingInField_->setObjectName("signingInField");
  signingInField_->hide();
  progress->addWidget(signingInProgressIndicator_);
  progress->addWidget(signingInField_);
  progress->addStretch();
  layout->addLayout(progress);

  layout->addStretch();
  auto* purchaseRow = new QHBoxLayout;
  purchaseRow->addWidget(new QLabel("No account yet?"));
  auto* purchaseButton = new QPushButton("Purchase Tollan...");
  purchaseButton->setObjectName("purchaseButton");
  // Enter belongs to the host's Next, also while this button has the focus (signing in disables
  // the fields, and the focus moves on to it).
  purchaseButton->setAutoDefault(false);
  // Room for the title with a margin on either side, whatever the style's own padding.
  QFontMetrics metrics = purchaseButton->fontMetrics();
  // Two average characters on either side: a title 120 pixels wide with an average character of 7
  // gives 120 + 4 * 7 = 148.
  purchaseButton->setMinimumWidth(metrics.horizontalAdvance(purchaseButton->text()) +
                                  4 * metrics.averageCharWidth());
  connect(purchaseButton, &QPushButton::clicked, this,
          [this, purchaseButton] { purchase(purchaseButton); });
  purchaseRow->addWidget(purchaseButton);
  purchaseRow->addStretch();
  layout->addLayout(purchaseRow);

  view_ = view;
  setInitialKeyView(usernameField_);
}

// Going forward is answered with false in both branches, so the page is left later through
// gotoNextPane or not at all. Going back is allowed at once, whatever the fields hold.
bool TollanInstallerRegistrationPane::shouldExitPane(InstallerDirection direction) {
  if (direction != InstallerDirectionForward)
    return true;
  // The texts are tested as typed, without trimming: a single space counts as filled and is sent
  // to the service.
  if (!usernameField_->text().isEmpty() && !passwordField_->text().isEmpty())
    _startSigningIn();
  else
    _showEmptyWarning();
  // The pane moves on by itself (gotoNextPane) once it is done.
  return false;
}

void TollanInstallerRegistrationPane::purchase(QObject*) {
  // The address is an argument of its own, with no shell in between. The opener runs detached, so
  // the set-up does not wait for it.
  QProcess::startDetached(QString::fromStdString(*section_->environment().urlOpener),
                          {QStringLiteral(TOLLAN_STORE_URL)});
}

void TollanInstallerRegistrationPane::_startSigningIn() {
  // Kept for the hand-over file: the answer comes later, and tokenRequestDidReceiveToken stores
  // this address and not the one it is passed.
  username_ = usernameField_->text().toStdString();
  usernameField_->setEnabled(false);
  passwordField_->setEnabled(false);
  setNextEnabled(false);
  setPreviousEnabled(false);
  signingInField_->show();
  signingInProgressIndicator_->setRange(0, 0);
  signingInProgressIndicator_->show();
  // An earlier request may still be running. Without its delegate it can no longer answer into the
  // new sign-in.
  if (currentRequest_)
    currentRequest_->setDelegate(nullptr);
  currentRequest_ = SNTokenRequest::create();
  currentRequest_->setDelegate(this);
  currentRequest_->requestTokenWithUsername(username_, passwordField_->text().toStdString());
}

// The file is written before the registration starts, because the end of the registration leaves
// the page. A failed write does not stop the registration.
void TollanInstallerRegistrationPane::tokenRequestDidReceiveToken(SNTokenRequest&,
                                                                  const std::string& token,
                                                                  const std::string&) {
  tollan::systemLog("Received the account token; handing it over to the daemon");
  _writeInfoToTemporaryLocation(
      {{SNUserDefaultsTokenKey, token}, {SNUserDefaultsUsernameKey, username_}});
  if (!registration_)
    registration_ = SNSensorRegistration::create();
  registration_->setDelegate(this);
  registration_->setSensorName(tollan::kInstallerSensorName);
  registration_->registerSensorWithToken(token);
}

// Lays `info` over the stored settings. With {sensorName: "Den"} stored, the file gets sensorName,
// token and username; a username stored earlier gives way to the new one.
void TollanInstallerRegistrationPane::_writeInfoToTemporaryLocation(const nlohmann::json& info) {
  nlohmann::json values = SNSensorDefaults::systemDefaults().allValues();
  // Assigning by key into an array or a plain value would throw, so anything but an object is
  // replaced by an empty one.
  if (!values.is_object())
    values = nlohmann::json::object();
  for (const auto& [key, value] : info.items())
    values[key] = value;
  // The values hold the token, hence a mode that lets the owner alone read and write.
  int err = tollan::plist::writeAtomically(*section_->environment().handOverPath, values,
                                           {.mode = 0600, .owner = {}, .group = {}});
  // The flow goes on either way; the host tells the user whether the account went over.
  handOver_ = err == 0 ? InstallerHandOver::kWritten : InstallerHandOver::kFailed;
  if (err != 0)
    tollan::systemLog("Failed to write prefs (" + describeWithoutToken(values) +
                      "): " + std::strerror(err));
}

void TollanInstallerRegistrationPane::tokenRequestCouldNotReceiveTokenForUser(const std::string&,
                                                                              int error) {
  // Comes before the warning, so that the fields are enabled again when Try Again wants to focus
  // the password. It also drops the pane's hold on the request, so nothing after it may use the
  // request.
  _completeSigningIn();
  tollan::systemLogf("Error signing in: %i", error);
  // Any other error code ends in the "could not contact the server" text, also when the server did
  // answer, as with a 503.
  if (error == SNTokenRequestErrorUnknownAccount)
    _showInvalidWarning();
  else
    _showNoConnectionWarning();
}

// The outcome is neither stored nor shown: the daemon finds this computer's sensor by itself.
void TollanInstallerRegistrationPane::sensorRegistrationDidComplete(SNSensorRegistration&) {
  _registrationDidFinish();
}

void TollanInstallerRegistrationPane::sensorRegistrationNeedsSensorName(SNSensorRegistration&) {
  _registrationDidFinish();
}

void TollanInstallerRegistrationPane::sensorRegistrationDidFailWithError(SNSensorRegistration&,
                                                                         int) {
  _registrationDidFinish();
}

void TollanInstallerRegistrationPane::_registrationDidFinish() {
  // The host is asked to move on while its buttons are still off; the sandbox test pins this order
  // of calls.
  gotoNextPane();
  _completeSigningIn();
}

// Serves both endings. After a failed token request registration_ is still null, hence the checks.
// The delegates are cleared before the reset because a running request can outlive the pane's
// pointer to it. The texts in the fields stay.
void TollanInstallerRegistrationPane::_completeSigningIn() {
  if (registration_)
    registration_->setDelegate(nullptr);
  registration_.reset();
  if (currentRequest_)
    currentRequest_->setDelegate(nullptr);
  currentRequest_.reset();
  usernameField_->setEnabled(true);
  passwordField_->setEnabled(true);
  setNextEnabled(true);
  setPreviousEnabled(true);
  signingInField_->hide();
  signingInProgressIndicator_->setRange(0, 1);
  signingInProgressIndicator_->hide();
}

void TollanInstallerRegistrationPane::_showEmptyWarning() {
  _showWarning("You haven't entered your account details", "Cancel",
               &TollanInstallerRegistrationPane::emptyWarningDidEnd);
}

void TollanInstallerRegistrationPane::_showInvalidWarning() {
  _showWarning("Your email or password are incorrect", "Try Again",
               &TollanInstallerRegistrationPane::invalidWarningDidEnd);
}

void TollanInstallerRegistrationPane::_showNoConnectionWarning() {
  _showWarning("Tollan could not contact the server", "Try Again",
               &TollanInstallerRegistrationPane::invalidWarningDidEnd);
}

void TollanInstallerRegistrationPane::_showWarning(
    const char* message,
    const char* alternateButton,
    void (TollanInstallerRegistrationPane::*endHandler)(int)) {
  // The first field's window is the one the page is shown in, so the box becomes a sheet on it.
  // Without a key view the box has no parent.
  QWidget* key = initialKeyView();
  auto* alert = new QMessageBox(key ? key->window() : nullptr);
  alert->setObjectName("TollanInstallerRegistrationWarning");
  // The box deletes itself after closing, so its pointer must not be kept beyond the finished
  // handler.
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setIcon(QMessageBox::Warning);
  alert->setText(message);
  alert->setInformativeText(kWarningInformativeText);
  QPushButton* defaultButton = alert->addButton("Continue", QMessageBox::AcceptRole);
  QPushButton* alternate = alert->addButton(alternateButton, QMessageBox::RejectRole);
  // The third button has an empty title: a button without title, not no button.
  QPushButton* other = alert->addButton(QString(), QMessageBox::ActionRole);
  alert->setDefaultButton(defaultButton);
  // Escape counts as the alternate button and so keeps the user on the page.
  alert->setEscapeButton(alternate);
  alert->setWindowModality(Qt::WindowModal);
  // For custom buttons the number that finished() carries is opaque, so the clicked button is
  // looked up instead. With the pane as context, the handler is not called once the pane is gone.
  connect(alert, &QMessageBox::finished, this, [this, alert, defaultButton, other, endHandler] {
    (this->*endHandler)(tollan::alertReturnCode(alert->clickedButton(), defaultButton, other));
  });
  alert->open();
}

// No sign-in had started, so staying needs nothing undone.
void TollanInstallerRegistrationPane::emptyWarningDidEnd(int returnCode) {
  if (returnCode == tollan::kAlertDefaultReturn)
    gotoNextPane();
}

void TollanInstallerRegistrationPane::invalidWarningDidEnd(int returnCode) {
  if (returnCode == tollan::kAlertDefaultReturn) {
    gotoNextPane();
    return;
  }
  // Another go: the fields were disabled while signing in, so the focus had left them for the
  // next control that could take it; the password is what the user types again.
  passwordField_->setFocus(Qt::OtherFocusReason);
  // With the old password selected, the first key typed replaces it.
  passwordField_->selectAll();
}
