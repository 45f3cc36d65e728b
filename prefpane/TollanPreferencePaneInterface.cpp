// The pane's interface, built in code: the main view with its two views, the tabs of the
// signed-in view and the sheets. Each control is connected to the action of its name.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "prefpane/TollanPreferencePane.h"
#include "prefpane/widgets/ImageExtensions.h"
#include "prefpane/widgets/SNEtchedCheckboxButtonCell.h"
#include "prefpane/widgets/SNHyperlinkButtonCell.h"
#include "prefpane/widgets/SNPreferencesSubBox.h"
#include "prefpane/widgets/SNRadioButtonCell.h"
#include "prefpane/widgets/SNRecessedButtonCell.h"
#include "prefpane/widgets/SNSoftRoundedButton.h"
#include "prefpane/widgets/VLEtchedText.h"
#include "prefpane/widgets/VLSheetDividerView.h"

namespace {

constexpr int kPaneWidth = 668;
constexpr int kPaneHeight = 560;

QLabel* label(const QString& text, QWidget* parent) {
  auto* l = new VLEtchedText(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QLabel* logo(QWidget* parent, int size) {
  auto* l = new QLabel(parent);
  l->setPixmap(QPixmap::fromImage(bundleImageNamed("tollan_64"))
                   .scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  l->setFixedSize(size, size);
  return l;
}

QFont titleFont(int pixelSize) {
  QFont font;
  font.setPixelSize(pixelSize);
  font.setBold(true);
  return font;
}

QAbstractButton* linkButton(const QString& text, QWidget* parent) {
  return new SNHyperlinkButtonCell(text, parent);
}

QWidget* separator(QWidget* parent) {
  return new VLSheetDividerView(parent);
}

// A titled group of settings: an etched title over a sub-box that holds the group's controls.
SNPreferencesSubBox* subBox(const QString& title, QWidget* parent, QVBoxLayout* column) {
  column->addWidget(label(title, parent));
  auto* box = new SNPreferencesSubBox(parent);
  column->addWidget(box);
  return box;
}

// A script popup changes only by a pick in its open menu: item 0 removes the stored script and
// item 3 opens the chooser, so a stray turn of the wheel or a key on the closed popup must not
// pick either. The keys that would step through the items open the menu instead; typing does
// nothing.
class ScriptPopUp : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void wheelEvent(QWheelEvent* event) override { event->ignore(); }
  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_PageUp:
      case Qt::Key_PageDown:
      case Qt::Key_Home:
      case Qt::Key_End:
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Select:
      case Qt::Key_F4:
        showPopup();
        event->accept();
        return;
      default:
        if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
          event->ignore();
          return;
        }
        QComboBox::keyPressEvent(event);
    }
  }
};

QComboBox* scriptPopUp(QWidget* parent) {
  auto* popup = new ScriptPopUp(parent);
  popup->addItem("No Script");
  popup->insertSeparator(1);
  popup->addItem(QString());
  popup->addItem("Choose Script...");
  popup->setMinimumWidth(260);
  return popup;
}

}  // namespace

void TollanPreferencePane::_buildInterface() {
  auto* mainView = new QWidget;
  mainView->setObjectName("placeholderView");
  mainView->setFixedSize(kPaneWidth, kPaneHeight);
  placeholderView_ = mainView;
  unclaimedMainView_.reset(mainView);
  mainView_ = mainView;
  // The two views take turns in the main view; the sheets belong to it and open on its window.
  views_ = new QStackedWidget(mainView);
  views_->setObjectName("views");
  auto* fill = new QVBoxLayout(mainView);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(views_);
  notSignedInView_ = _buildNotSignedInView();
  preferencesView_ = _buildPreferencesView();
  views_->addWidget(notSignedInView_);
  views_->addWidget(preferencesView_);
  aboutWindow_ = _buildAboutWindow();
  _buildSupportInterface();
  _buildAccountSheets();
}

QWidget* TollanPreferencePane::_buildNotSignedInView() {
  auto* view = new QWidget;
  view->setObjectName("notSignedInView");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(40, 36, 40, 20);
  column->setSpacing(10);

  auto* header = new QHBoxLayout;
  header->addStretch();
  header->addWidget(logo(view, 64));
  auto* titles = new QVBoxLayout;
  QLabel* title = label("Tollan", view);
  title->setFont(titleFont(26));
  titles->addWidget(title);
  titles->addWidget(label("Turn this Mac into a sensor of your alarm system.", view));
  header->addSpacing(12);
  header->addLayout(titles);
  header->addStretch();
  column->addLayout(header);
  column->addSpacing(18);

  SNPreferencesSubBox* box = subBox("Sign in with your Tollan account", view, column);
  auto* form = new QFormLayout(box);
  form->setContentsMargins(24, 18, 24, 16);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(10);
  usernameField_ = new QLineEdit(box);
  usernameField_->setObjectName("usernameField");
  usernameField_->setPlaceholderText("name@example.com");
  passwordField_ = new QLineEdit(box);
  passwordField_->setObjectName("passwordField");
  passwordField_->setEchoMode(QLineEdit::Password);
  form->addRow(label("E-mail address:", box), usernameField_);
  form->addRow(label("Password:", box), passwordField_);
  auto* progressRow = new QHBoxLayout;
  progressRow->setSpacing(8);
  progressIndicator_ = new QProgressBar(box);
  progressIndicator_->setObjectName("progressIndicator");
  progressIndicator_->setRange(0, 0);
  // A slim busy bar beside its text, in place of the spinning wheel.
  progressIndicator_->setFixedSize(64, 12);
  progressIndicator_->setTextVisible(false);
  progressTextField_ = label(QString(), box);
  progressTextField_->setObjectName("progressTextField");
  signInButton_ = new SNSoftRoundedButton("Sign In", box);
  signInButton_->setObjectName("signInButton");
  signInButton_->setDefault(true);
  progressRow->addWidget(progressIndicator_);
  progressRow->addWidget(progressTextField_);
  progressRow->addStretch();
  progressRow->addWidget(signInButton_);
  form->addRow(progressRow);

  auto* offer = new QHBoxLayout;
  offer->addWidget(label("No account yet?", view));
  purchaseButton_ = linkButton("Get Tollan for this Mac", view);
  purchaseButton_->setObjectName("purchaseButton");
  offer->addWidget(purchaseButton_);
  offer->addStretch();
  column->addLayout(offer);
  column->addStretch();
  column->addWidget(separator(view));
  auto* footer = new QHBoxLayout;
  footer->addStretch();
  notSignedInUninstallButton_ = new SNSoftRoundedButton("Uninstall Tollan...", view);
  notSignedInUninstallButton_->setObjectName("notSignedInUninstallButton");
  footer->addWidget(notSignedInUninstallButton_);
  column->addLayout(footer);

  connect(signInButton_, &QPushButton::clicked, this, [this] { signIn(signInButton_); });
  // The form is no dialog, so its default button takes no Return by itself.
  connect(passwordField_, &QLineEdit::returnPressed, this, [this] {
    if (signInButton_->isEnabled() && !passwordField_->isReadOnly())
      signIn(signInButton_);
  });
  connect(purchaseButton_, &QAbstractButton::clicked, this, [this] { purchase(purchaseButton_); });
  connect(notSignedInUninstallButton_, &QPushButton::clicked, this,
          [this] { uninstall(notSignedInUninstallButton_); });
  return view;
}

QWidget* TollanPreferencePane::_buildPreferencesView() {
  auto* view = new QWidget;
  view->setObjectName("preferencesView");
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(16, 12, 16, 14);
  column->setSpacing(0);

  // Header: the logo, the title with the status button centred below it, and the account.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(8, 0, 0, 0);
  header->setSpacing(8);
  auto* logoColumn = new QVBoxLayout;
  logoColumn->setContentsMargins(0, 4, 0, 0);
  logoColumn->addWidget(logo(view, 56));
  logoColumn->addStretch();
  header->addLayout(logoColumn);
  auto* titleColumn = new QVBoxLayout;
  titleColumn->setContentsMargins(0, 2, 0, 0);
  titleColumn->setSpacing(2);
  tollanTitleTextField_ = label("Tollan", view);
  tollanTitleTextField_->setObjectName("tollanTitleTextField");
  tollanTitleTextField_->setFont(titleFont(24));
  tollanTitleTextField_->setAlignment(Qt::AlignCenter);
  tollanTitleTextField_->setFixedSize(150, 32);
  statusButton_ = new SNRecessedButtonCell(view);
  statusButton_->setObjectName("statusButton");
  titleColumn->addWidget(tollanTitleTextField_, 0, Qt::AlignHCenter);
  titleColumn->addWidget(statusButton_, 0, Qt::AlignHCenter);
  titleColumn->addStretch();
  header->addLayout(titleColumn);
  header->addStretch();

  auto* account = new QGridLayout;
  account->setHorizontalSpacing(8);
  account->setVerticalSpacing(6);
  auto* accountCaption = label("Account:", view);
  accountCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  accountField_ = new QLineEdit(view);
  accountField_->setObjectName("accountField");
  accountField_->setReadOnly(true);
  accountField_->setFrame(false);
  accountField_->setStyleSheet("QLineEdit { background: transparent; }");
  accountField_->setFixedWidth(170);
  signOutButton_ = new SNSoftRoundedButton("Sign Out", view);
  signOutButton_->setObjectName("signOutButton");
  signOutButton_->setFixedSize(92, 32);
  auto* nameCaption = label("This Mac:", view);
  nameCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The name and its edit button share a row of their own: the button follows the name
  // (_updateUISensorName), which no layout does.
  auto* nameRow = new QWidget(view);
  nameRow->setFixedSize(262, 22);
  sensorNameField_ = label(QString(), nameRow);
  sensorNameField_->setObjectName("sensorNameField");
  sensorNameField_->setGeometry(4, 0, 236, 22);
  QFont nameFont = sensorNameField_->font();
  nameFont.setBold(true);
  sensorNameField_->setFont(nameFont);
  sensorNameButton_ = new QPushButton(nameRow);
  sensorNameButton_->setObjectName("sensorNameButton");
  sensorNameButton_->setFlat(true);
  sensorNameButton_->setToolTip("Rename this Mac");
  sensorNameButton_->setGeometry(4, 1, 22, 20);
  account->addWidget(accountCaption, 0, 0);
  account->addWidget(accountField_, 0, 1);
  account->addWidget(signOutButton_, 0, 2);
  account->addWidget(nameCaption, 1, 0);
  account->addWidget(nameRow, 1, 1, 1, 2, Qt::AlignLeft);
  account->setColumnMinimumWidth(0, 80);
  auto* accountColumn = new QVBoxLayout;
  accountColumn->addLayout(account);
  accountColumn->addStretch();
  header->addLayout(accountColumn);
  column->addLayout(header);
  column->addSpacing(20);

  tabView_ = new QTabWidget(view);
  tabView_->setObjectName("tabView");
  generalTabContainerView_ = _buildGeneralTab();
  camerasTabContainerView_ = new QWidget;
  camerasTabContainerView_->setObjectName("camerasTabContainerView");
  actionsTabContainerView_ = _buildActionsTab();
  tabView_->addTab(generalTabContainerView_, "General");
  tabView_->addTab(camerasTabContainerView_, "Cameras");
  tabView_->addTab(actionsTabContainerView_, "Actions");
  if (services_.cameraList)
    videoDevicePrefsController_ = services_.cameraList(camerasTabContainerView_);
  column->addWidget(tabView_, 1);
  column->addSpacing(10);

  // Footer: the menu bar switch and the links, a line, then the lock and the uninstall button.
  auto* links = new QHBoxLayout;
  links->setContentsMargins(6, 0, 6, 0);
  links->setSpacing(6);
  showsStatusItemButton_ = new SNEtchedCheckboxButtonCell("Show Tollan in the menu bar", view);
  showsStatusItemButton_->setObjectName("showsStatusItemButton");
  links->addWidget(showsStatusItemButton_);
  links->addStretch();
  contactSupportButton_ = linkButton("Contact Support", view);
  contactSupportButton_->setObjectName("contactSupportButton");
  fetchLogsButton_ = linkButton("Collect Logs", view);
  fetchLogsButton_->setObjectName("fetchLogsButton");
  websiteButton_ = linkButton("Website", view);
  websiteButton_->setObjectName("websiteButton");
  faqButton_ = linkButton("FAQ", view);
  faqButton_->setObjectName("faqButton");
  aboutButton_ = linkButton("About Tollan", view);
  aboutButton_->setObjectName("aboutButton");
  for (QAbstractButton* b :
       {contactSupportButton_, fetchLogsButton_, websiteButton_, faqButton_, aboutButton_})
    links->addWidget(b);
  column->addLayout(links);
  column->addSpacing(9);
  column->addWidget(separator(view));
  column->addSpacing(9);
  auto* lockRow = new QHBoxLayout;
  lockRow->setContentsMargins(2, 0, 6, 0);
  authorizationView_ = new tollan::AuthorizationView(services_.authority, view);
  lockRow->addWidget(authorizationView_);
  lockRow->addStretch();
  prefsUninstallButton_ = new SNSoftRoundedButton("Uninstall Tollan...", view);
  prefsUninstallButton_->setObjectName("prefsUninstallButton");
  lockRow->addWidget(prefsUninstallButton_);
  column->addLayout(lockRow);

  connect(signOutButton_, &QPushButton::clicked, this, [this] { signOut(signOutButton_); });
  connect(sensorNameButton_, &QPushButton::clicked, this,
          [this] { changeSensorName(sensorNameButton_); });
  connect(statusButton_, &QPushButton::clicked, this,
          [this] { showStatusAlertSheet(statusButton_); });
  connect(showsStatusItemButton_, &QCheckBox::clicked, this,
          [this] { changeShowStatusItemValue(showsStatusItemButton_); });
  connect(websiteButton_, &QAbstractButton::clicked, this,
          [this] { visitWebsite(websiteButton_); });
  connect(faqButton_, &QAbstractButton::clicked, this, [this] { visitFAQ(faqButton_); });
  connect(aboutButton_, &QAbstractButton::clicked, this, [this] { showAboutPanel(aboutButton_); });
  connect(prefsUninstallButton_, &QPushButton::clicked, this,
          [this] { uninstall(prefsUninstallButton_); });
  return view;
}

QWidget* TollanPreferencePane::_buildGeneralTab() {
  auto* tab = new QWidget;
  tab->setObjectName("generalTabContainerView");
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(18, 14, 18, 14);
  column->setSpacing(10);

  SNPreferencesSubBox* lockBox = subBox("While surveillance is active", tab, column);
  auto* lockGrid = new QGridLayout(lockBox);
  showsLockScreenCheckBox_ = new SNEtchedCheckboxButtonCell("Show the Tollan lock screen", lockBox);
  showsLockScreenCheckBox_->setObjectName("showsLockScreenCheckBox");
  lockGrid->addWidget(showsLockScreenCheckBox_, 0, 0, 1, 2);
  lockGrid->addWidget(label("Session:", lockBox), 1, 0);
  showsOSXLockScreenPopUpButton_ = new QComboBox(lockBox);
  showsOSXLockScreenPopUpButton_->setObjectName("showsOSXLockScreenPopUpButton");
  showsOSXLockScreenPopUpButton_->addItem("Leave the session unlocked", 0);
  showsOSXLockScreenPopUpButton_->addItem("Lock the session", 1);
  lockGrid->addWidget(showsOSXLockScreenPopUpButton_, 1, 1, Qt::AlignLeft);
  lockGrid->setColumnStretch(1, 1);

  SNPreferencesSubBox* motionBox = subBox("Motion detection", tab, column);
  auto* motionColumn = new QVBoxLayout(motionBox);
  detectFacesOnlyMatrix_ = new QButtonGroup(motionBox);
  detectFacesOnlyMatrix_->setObjectName("detectFacesOnlyMatrix");
  auto* anyMotion = new SNRadioButtonCell("Report any motion", motionBox);
  auto* faces = new SNRadioButtonCell("Report motion only when a face is seen", motionBox);
  detectFacesOnlyMatrix_->addButton(anyMotion, 0);
  detectFacesOnlyMatrix_->addButton(faces, 1);
  motionColumn->addWidget(anyMotion);
  motionColumn->addWidget(faces);

  auto* soundRow = new QHBoxLayout;
  soundRow->addWidget(label("Sound input:", tab));
  audioDevicePopUp_ = new QComboBox(tab);
  audioDevicePopUp_->setObjectName("audioDevicePopUp");
  audioDevicePopUp_->setMinimumWidth(240);
  soundRow->addWidget(audioDevicePopUp_);
  soundRow->addStretch();
  column->addLayout(soundRow);

  playsUISoundsCheckbox_ =
      new SNEtchedCheckboxButtonCell("Play a sound when surveillance starts and stops", tab);
  playsUISoundsCheckbox_->setObjectName("playsUISoundsCheckbox");
  column->addWidget(playsUISoundsCheckbox_);
  column->addStretch();

  connect(showsLockScreenCheckBox_, &QCheckBox::clicked, this,
          [this] { changeHideLockScreenValue(showsLockScreenCheckBox_); });
  connect(showsOSXLockScreenPopUpButton_, &QComboBox::activated, this,
          [this] { changeShowOSXLockScreenValue(showsOSXLockScreenPopUpButton_); });
  connect(detectFacesOnlyMatrix_, &QButtonGroup::idClicked, this,
          [this] { changeDetectFacesOnlyValue(detectFacesOnlyMatrix_); });
  connect(audioDevicePopUp_, &QComboBox::activated, this,
          [this] { changeAudioDevice(audioDevicePopUp_); });
  connect(playsUISoundsCheckbox_, &QCheckBox::clicked, this,
          [this] { changePlayUISoundsValue(playsUISoundsCheckbox_); });
  return tab;
}

QWidget* TollanPreferencePane::_buildActionsTab() {
  auto* tab = new QWidget;
  tab->setObjectName("actionsTabContainerView");
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(18, 14, 18, 14);
  SNPreferencesSubBox* box = subBox("Run a script", tab, column);
  auto* form = new QFormLayout(box);
  form->setContentsMargins(18, 16, 18, 16);
  form->setVerticalSpacing(12);
  activationScriptPathPopUp_ = scriptPopUp(box);
  activationScriptPathPopUp_->setObjectName("activationScriptPathPopUp");
  deactivationScriptPathPopUp_ = scriptPopUp(box);
  deactivationScriptPathPopUp_->setObjectName("deactivationScriptPathPopUp");
  motionScriptPathPopUp_ = scriptPopUp(box);
  motionScriptPathPopUp_->setObjectName("motionScriptPathPopUp");
  form->addRow(label("When surveillance starts:", box), activationScriptPathPopUp_);
  form->addRow(label("When surveillance stops:", box), deactivationScriptPathPopUp_);
  form->addRow(label("When motion is detected:", box), motionScriptPathPopUp_);
  column->addStretch();
  for (QComboBox* popup :
       {activationScriptPathPopUp_, deactivationScriptPathPopUp_, motionScriptPathPopUp_})
    connect(popup, &QComboBox::activated, this, [this, popup] { changeScript(popup); });
  return tab;
}

QDialog* TollanPreferencePane::_buildAboutWindow() {
  auto* sheet = new QDialog(placeholderView_);
  sheet->setObjectName("aboutWindow");
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setWindowTitle("About Tollan");
  auto* outer = new QVBoxLayout(sheet);
  outer->setContentsMargins(0, 24, 0, 0);
  outer->setSpacing(0);
  auto* column = new QVBoxLayout;
  column->setContentsMargins(36, 0, 36, 18);
  column->setSpacing(8);
  column->addWidget(logo(sheet, 64), 0, Qt::AlignHCenter);
  QLabel* name = label("Tollan", sheet);
  name->setFont(titleFont(20));
  column->addWidget(name, 0, Qt::AlignHCenter);
  versionField_ = label(QString(), sheet);
  versionField_->setObjectName("versionField");
  column->addWidget(versionField_, 0, Qt::AlignHCenter);
  column->addWidget(label("Your Mac, a sensor of your alarm system.", sheet), 0, Qt::AlignHCenter);
  outer->addLayout(column);
  // The sheet's buttons sit on its footer bar.
  auto* footer = new VLSheetFooterView(sheet);
  auto* buttons = new QHBoxLayout(footer);
  buttons->setContentsMargins(18, 6, 14, 6);
  buttons->addStretch();
  auto* close = new SNSoftRoundedButton("OK", footer);
  close->setObjectName("closeAboutButton");
  close->setDefault(true);
  buttons->addWidget(close);
  outer->addWidget(footer);
  connect(close, &QPushButton::clicked, this, [this, close] { closeAboutPanel(close); });
  return sheet;
}
