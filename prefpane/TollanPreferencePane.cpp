#include "prefpane/TollanPreferencePane.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTabWidget>

#include <thread>

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogFetcher.h"
#include "foundation/logging/KVLogWriter.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/ProcessList.h"
#include "prefpane/cameras/CamerasTab.h"
#include "prefpane/widgets/ImageExtensions.h"
#include "prefpane/widgets/SNRecessedButtonCell.h"

using json = nlohmann::json;

namespace {

// The script popups' items by role.
constexpr int kScriptNoneItem = 0;
constexpr int kScriptPathItem = 2;
constexpr int kScriptChooseItem = 3;

// The right the lock asks for.
constexpr const char* kLockRight = "com.kelvane.tollan.administer";

SNSensorDefaults& systemStore() {
  return SNSensorDefaults::systemDefaults();
}

bool boolValue(const json& value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0;
  return false;
}

QString stringValue(const json& value) {
  return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

// What counts as a text field for the lock: it is greyed, never disabled.
bool isTextField(QWidget* widget) {
  return qobject_cast<QLabel*>(widget) || qobject_cast<QLineEdit*>(widget);
}

void setItemEnabled(QComboBox* popup, int index, bool enabled) {
  if (auto* model = qobject_cast<QStandardItemModel*>(popup->model()))
    if (QStandardItem* item = model->item(index))
      item->setEnabled(enabled);
}

bool isControl(QWidget* widget) {
  return qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
         widget->inherits("QAbstractSlider") || widget->inherits("QAbstractSpinBox") ||
         widget->inherits("QAbstractItemView");
}

}  // namespace

TollanPreferencePaneServices TollanPreferencePaneServices::standard() {
  TollanPreferencePaneServices services;
  services.authority = tollan::AuthorizationAuthority::polkit();
  services.cameraList = [](QWidget* container) { return tollan::makeCamerasTab(container); };
  return withDefaults(std::move(services));
}

TollanPreferencePaneServices TollanPreferencePaneServices::withDefaults(
    TollanPreferencePaneServices services) {
  if (!services.componentsStatus)
    services.componentsStatus = [] {
      return SNSensorDiagnostics::sharedDiagnostics().currentComponentsStatus();
    };
  if (!services.fetchLogs)
    services.fetchLogs = [](std::vector<KVLogProducer> clients,
                            std::function<void(const std::string&)> handler) {
      KVLogFetcher::fetchLogsFromClients(std::move(clients), std::move(handler));
    };
  if (!services.processCommands)
    services.processCommands = [] { return tollan::processCommands(); };
  if (!services.terminate)
    services.terminate = [] { QCoreApplication::quit(); };
  return services;
}

TollanPreferencePane::TollanPreferencePane(TollanPreferencePaneServices services, QObject* parent)
    : QObject(parent), services_(TollanPreferencePaneServices::withDefaults(std::move(services))) {
  _buildInterface();
  // The host's window deletes the main view, and with it the lock, when it goes first.
  connect(authorizationView_, &QObject::destroyed, this, [this] { authorizationView_ = nullptr; });
}

TollanPreferencePane::~TollanPreferencePane() {
  _endAccountFlows();
  defaultsObservation_ = {};
  daemonStatusObservation_ = {};
  if (defaultAudioDeviceThread_.joinable())
    defaultAudioDeviceThread_.join();
  videoDevicePrefsController_.reset();
  // The host's window may outlive the pane (or have deleted the main view already); the lock
  // must not report to a pane that is gone, and the store must not keep its handle.
  if (authorizationView_)
    authorizationView_->setDelegate(nullptr);
  if (authorization_)
    systemStore().setAuthorization(nullptr);
}

QString TollanPreferencePane::shortVersionString() {
  return TOLLAN_PANE_SHORT_VERSION;
}

QString TollanPreferencePane::bundleVersion() {
  return TOLLAN_PANE_BUNDLE_VERSION;
}

// --- Load steps ---

QWidget* TollanPreferencePane::assignMainView() {
  SNSensorDefaults& defaults = systemStore();
  json sensorID = defaults.valueForKey(SNUserDefaultsServerSensorIDKey);
  // A user outside the admin group cannot read the token; the store still tells that one is
  // stored.
  bool signedIn = defaults.isAccountStored() && sensorID.is_number() && sensorID.get<double>() >= 1;
  _changeMainViewTo(signedIn ? preferencesView_ : notSignedInView_);
  // The host's window owns the main view, and with it the sheets, from here on.
  unclaimedMainView_.release();
  usernameField_->setFocus();
  QWidget::setTabOrder(usernameField_, passwordField_);

  KVLogSetLevel("*", KVLogLevelDebug);
  KVHTTPRequest::setBaseURL(KVServiceAPIHost());
  const std::string started = "Tollan Preference Pane " + shortVersionString().toStdString() +
                              " (" + bundleVersion().toStdString() + ") started";
  tollan::systemLog(started);
  // The same line opens the pane's own log file, so that a support archive shows where this
  // run of the pane begins; the system log has it once.
  KVLogWriter::logWithComponent(PPCtl, KVLogLevelInfo, __FILE__, __LINE__, __func__, started);
  return placeholderView_;
}

void TollanPreferencePane::mainViewDidLoad() {
  _setUIAuthorized(false);

  authorizationView_->setDelegate(this);
  authorizationView_->setString(kLockRight);

  progressIndicator_->hide();
  progressTextField_->hide();

  defaultsObservation_ = systemStore().addObserver(this);

  sensorNameButton_->setIcon(QPixmap::fromImage(bundleImageNamed("edit")));
  statusButton_->setImage(bundleImageNamed("info"));

  _setSensorSystemStatus({services_.componentsStatus(), SNSensorDaemonStatusConnecting});

  bus_ = &tollan::BusConnection::system();
  daemonStatusObservation_ = bus_->observe(
      SNSensorDaemonStatusDidChangeNotification,
      [this](const tollan::DistributedNotification& n) { _daemonStatusDidChange(n); });
  bus_->postNotification(SNSensorDaemonStatusSendRequestNotification);

  _loadCurrentDefaultsIntoUI();
  _updateAudioDevicePopUp();
  if (systemStore().valueForKey(SNUserDefaultsAudioDeviceUIDKey).is_null())
    _updateDefaultAudioDeviceID();
}

void TollanPreferencePane::didSelect() {
  window_ = placeholderView_->window();
}

QWidget* TollanPreferencePane::_window() const {
  return window_ ? window_.data() : placeholderView_->window();
}

void TollanPreferencePane::_changeMainViewTo(QWidget* view) {
  views_->setCurrentWidget(view);
}

// --- Lock ---

void TollanPreferencePane::_setUIAuthorized(bool flag) {
  for (QWidget* container :
       {generalTabContainerView_, camerasTabContainerView_, actionsTabContainerView_})
    _setDescendantsOf(container, flag, {});
}

void TollanPreferencePane::_setDescendantsOf(QWidget* view,
                                             bool authorized,
                                             const QList<QWidget*>& avoiding) {
  if (!avoiding.contains(view)) {
    if (isTextField(view)) {
      QPalette palette = view->palette();
      QColor text = QApplication::palette().color(
          authorized ? QPalette::Active : QPalette::Disabled, QPalette::Text);
      for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
      }
      view->setPalette(palette);
    } else if (isControl(view)) {
      view->setEnabled(authorized);
      // A control's own children are its inner parts, not views of the interface.
      return;
    }
  }
  for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    _setDescendantsOf(child, authorized, avoiding);
}

void TollanPreferencePane::authorizationViewCreatedAuthorization(tollan::AuthorizationView* view) {
  authorization_ = view->authorization();
  systemStore().setAuthorization(authorization_);
}

void TollanPreferencePane::authorizationViewDidAuthorize(tollan::AuthorizationView*) {
  _setUIAuthorized(true);
}

void TollanPreferencePane::authorizationViewDidDeauthorize(tollan::AuthorizationView*) {
  _setUIAuthorized(false);
}

void TollanPreferencePane::authorizationViewReleasedAuthorization(tollan::AuthorizationView*) {
  systemStore().setAuthorization(nullptr);
  authorization_ = nullptr;
}

// --- Settings ---

void TollanPreferencePane::_loadCurrentDefaultsIntoUI() {
  SNSensorDefaults& defaults = systemStore();
  showsLockScreenCheckBox_->setChecked(
      !boolValue(defaults.valueForKey(SNUserDefaultsShouldHideLockScreenKey)));
  showsStatusItemButton_->setChecked(boolValue(
      SNSensorDefaults::currentUserDefaults().valueForKey(SNUserDefaultsShouldShowStatusItemKey)));
  playsUISoundsCheckbox_->setChecked(
      boolValue(defaults.valueForKey(SNUserDefaultsShouldPlayUISoundsKey)));
  detectFacesOnlyMatrix_
      ->button(boolValue(defaults.valueForKey(SNUserDefaultsMotionDetectionFacesOnlyKey)) ? 1 : 0)
      ->setChecked(true);
  accountField_->setText(stringValue(defaults.valueForKey(SNUserDefaultsUsernameKey)));
  _updateUISensorName();
  if (videoDevicePrefsController_)
    videoDevicePrefsController_->reloadContents();
  int tag = boolValue(defaults.valueForKey(SNUserDefaultsShouldShowOSXLockScreenKey)) ? 1 : 0;
  showsOSXLockScreenPopUpButton_->setCurrentIndex(showsOSXLockScreenPopUpButton_->findData(tag));
  _updatePopUp(motionScriptPathPopUp_, defaults.valueForKey(SNUserDefaultsMotionScriptPathKey));
  _updatePopUp(activationScriptPathPopUp_,
               defaults.valueForKey(SNUserDefaultsActivationScriptPathKey));
  _updatePopUp(deactivationScriptPathPopUp_,
               defaults.valueForKey(SNUserDefaultsDeactivationScriptPathKey));
}

void TollanPreferencePane::changeShowOSXLockScreenValue(QObject*) {
  systemStore().setValue(showsOSXLockScreenPopUpButton_->currentData().toInt() == 1,
                         SNUserDefaultsShouldShowOSXLockScreenKey);
}

void TollanPreferencePane::changeHideLockScreenValue(QObject*) {
  systemStore().setValue(!showsLockScreenCheckBox_->isChecked(),
                         SNUserDefaultsShouldHideLockScreenKey);
}

void TollanPreferencePane::changeShowStatusItemValue(QObject*) {
  SNSensorDefaults::currentUserDefaults().setValue(showsStatusItemButton_->isChecked(),
                                                   SNUserDefaultsShouldShowStatusItemKey);
}

void TollanPreferencePane::changePlayUISoundsValue(QObject*) {
  systemStore().setValue(playsUISoundsCheckbox_->isChecked(), SNUserDefaultsShouldPlayUISoundsKey);
}

void TollanPreferencePane::changeDetectFacesOnlyValue(QObject*) {
  systemStore().setValue(detectFacesOnlyMatrix_->checkedId() == 1,
                         SNUserDefaultsMotionDetectionFacesOnlyKey);
}

// --- Script choosers ---

void TollanPreferencePane::_updatePopUp(QComboBox* popup, const json& scriptPath) {
  auto* list = qobject_cast<QListView*>(popup->view());
  QString title;
  QColor color = Qt::black;
  if (scriptPath.is_string()) {
    QString path = QString::fromStdString(scriptPath.get<std::string>());
    title = QFileInfo(path).fileName();
    if (!QFileInfo::exists(path))
      color = QColor::fromRgbF(0.7, 0.0, 0.0, 1.0);
    list->setRowHidden(kScriptPathItem, false);
    setItemEnabled(popup, kScriptPathItem, true);
    popup->setCurrentIndex(kScriptPathItem);
  } else {
    // Hidden and out of reach: the open menu's keys skip an item that is not enabled.
    list->setRowHidden(kScriptPathItem, true);
    setItemEnabled(popup, kScriptPathItem, false);
    popup->setCurrentIndex(kScriptNoneItem);
  }
  popup->setItemText(kScriptPathItem, title);
  popup->setItemData(kScriptPathItem, color, Qt::ForegroundRole);
  QFont font = popup->font();
  font.setPixelSize(13);
  popup->setItemData(kScriptPathItem, font, Qt::FontRole);
  // The closed popup shows the selected item's colour too.
  QPalette palette = popup->palette();
  QColor shown = popup->currentIndex() == kScriptPathItem
                     ? color
                     : QApplication::palette().color(QPalette::ButtonText);
  palette.setColor(QPalette::Active, QPalette::ButtonText, shown);
  palette.setColor(QPalette::Inactive, QPalette::ButtonText, shown);
  palette.setColor(QPalette::Active, QPalette::Text, shown);
  palette.setColor(QPalette::Inactive, QPalette::Text, shown);
  popup->setPalette(palette);
}

std::string TollanPreferencePane::_scriptKeyOfPopUp(QObject* popup) const {
  if (popup == motionScriptPathPopUp_)
    return SNUserDefaultsMotionScriptPathKey;
  if (popup == activationScriptPathPopUp_)
    return SNUserDefaultsActivationScriptPathKey;
  if (popup == deactivationScriptPathPopUp_)
    return SNUserDefaultsDeactivationScriptPathKey;
  return {};
}

void TollanPreferencePane::changeScript(QObject* sender) {
  auto* popup = qobject_cast<QComboBox*>(sender);
  std::string key = _scriptKeyOfPopUp(sender);
  if (!popup || key.empty())
    return;
  if (popup->currentIndex() == kScriptChooseItem) {
    _chooseScriptForDefaultsKey(key);
  } else if (popup->currentIndex() == kScriptNoneItem) {
    systemStore().setValue(nullptr, key);
    _loadCurrentDefaultsIntoUI();
  }
}

void TollanPreferencePane::_chooseScriptForDefaultsKey(const std::string& key) {
  auto* panel = new QFileDialog(_window(), "Choose Script");
  panel->setObjectName("chooseScriptPanel");
  panel->setOption(QFileDialog::DontUseNativeDialog);
  // One existing file: the agent runs any program, so no file type is singled out.
  panel->setFileMode(QFileDialog::ExistingFile);
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  _loadCurrentDefaultsIntoUI();
  connect(panel, &QDialog::finished, this, [this, panel, key](int result) {
    QStringList files = panel->selectedFiles();
    if (result == QDialog::Accepted && files.size() == 1)
      systemStore().setValue(files.first().toStdString(), key);
    _loadCurrentDefaultsIntoUI();
    panel->deleteLater();
  });
  panel->setWindowModality(Qt::WindowModal);
  panel->open();
}

// --- Name label ---

void TollanPreferencePane::_updateUISensorName() {
  const QString name = stringValue(systemStore().valueForKey(SNUserDefaultsSensorNameKey));
  QRect frame = sensorNameField_->geometry();
  // A name longer than the label ends in an ellipsis at a character, never cut off mid-glyph;
  // the whole name is the label's tooltip.
  sensorNameField_->setText(sensorNameField_->fontMetrics().elidedText(
      name, Qt::ElideRight, sensorNameField_->contentsRect().width()));
  sensorNameField_->setToolTip(name);
  QRect fitted(frame.topLeft(), sensorNameField_->sizeHint());
  QRect button = sensorNameButton_->geometry();
  button.moveLeft(std::min(fitted.x() + fitted.width(), frame.x() + frame.width()));
  sensorNameButton_->setGeometry(button);
}

// --- Sound input ---

void TollanPreferencePane::_updateAudioDevicePopUp() {
  audioDevicePopUp_->clear();
  audioDevicePopUp_->addItem("None");
  audioDevicePopUp_->insertSeparator(1);
  for (const tollan::CaptureDeviceInfo& device :
       tollan::CaptureSystem::shared().soundInputDevices())
    audioDevicePopUp_->addItem(QString::fromStdString(device.displayName),
                               QString::fromStdString(device.uniqueID));
  json stored = systemStore().valueForKey(SNUserDefaultsAudioDeviceUIDKey);
  if (stored.is_null()) {
    audioDevicePopUp_->setCurrentIndex(0);
    return;
  }
  QString uid = stringValue(stored);
  for (int i = 2; i < audioDevicePopUp_->count(); ++i) {
    if (audioDevicePopUp_->itemData(i).toString() == uid)
      audioDevicePopUp_->setCurrentIndex(i);
  }
}

void TollanPreferencePane::changeAudioDevice(QObject*) {
  QVariant uid = audioDevicePopUp_->currentData();
  json info = json::object();
  if (uid.isValid() && !uid.toString().isEmpty())
    info["id"] = uid.toString().toStdString();
  bus_->postNotification(SNDefaultAudioDeviceChangedNotification, info);
}

void TollanPreferencePane::_updateDefaultAudioDeviceID() {
  // Enumerating the sound inputs may take a while; the bus is the main loop's, so the thread
  // hands the post back to it.
  if (defaultAudioDeviceThread_.joinable())
    defaultAudioDeviceThread_.join();
  defaultAudioDeviceThread_ = std::thread([] {
    std::shared_ptr<tollan::SoundCaptureDevice> device =
        tollan::CaptureSystem::shared().defaultSoundInputDevice();
    if (!device)
      return;
    std::string uid = device->uniqueID();
    tollan::RunLoop::main().post([uid] {
      tollan::BusConnection::system().postNotification(SNDefaultAudioDeviceChangedNotification,
                                                       {{"id", uid}});
    });
  });
}

// --- Links and the about sheet ---

void TollanPreferencePane::_openURL(const QString& url) {
  // The session's own opener, by its fixed path and with the URL as its one argument.
  QProcess::startDetached(services_.urlOpener, {url});
}

void TollanPreferencePane::purchase(QObject*) {
  _openURL(TOLLAN_STORE_URL);
}

void TollanPreferencePane::visitWebsite(QObject*) {
  _openURL(QString("https://") + KVServiceAPIHost());
}

void TollanPreferencePane::visitFAQ(QObject*) {
  _openURL(QString("https://") + KVServiceAPIHost() + "/faq");
}

void TollanPreferencePane::showAboutPanel(QObject*) {
  versionField_->setText(QString("Version %1 (%2)").arg(shortVersionString(), bundleVersion()));
  aboutWindow_->open();
}

void TollanPreferencePane::closeAboutPanel(QObject*) {
  aboutWindow_->done(0);
  aboutWindow_->hide();
}

// --- Store observer ---

void TollanPreferencePane::sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                                              const std::string& key) {
  if (key == SNUserDefaultsTokenKey) {
    json token = defaults->valueForKey(key);
    // A user outside the admin group never reads the token: for them it is always absent, and
    // only the store can tell whether an account is stored (the rule of the first view).
    bool signedOut = token.is_null() ? !defaults->isAccountStored()
                                     : token.is_string() && token.get<std::string>().empty();
    if (signedOut) {
      _loadCurrentDefaultsIntoUI();
      _changeMainViewTo(notSignedInView_);
    }
  } else if (key == SNUserDefaultsUsernameKey) {
    accountField_->setText(stringValue(defaults->valueForKey(key)));
  } else if (key == SNUserDefaultsSensorNameKey) {
    _updateUISensorName();
  }
}

// --- Status display ---

void TollanPreferencePane::_daemonStatusDidChange(const tollan::DistributedNotification& n) {
  // Anyone may send the signal; only the daemon, which runs as root, is believed.
  if (!n.senderUid || *n.senderUid != 0) {
    KVLogWarning(PPCtl, "Ignored %s from uid %d", n.name.c_str(),
                 n.senderUid ? static_cast<int>(*n.senderUid) : -1);
    return;
  }
  int32_t daemonStatus = 0;
  auto it = n.userInfo.find(SNSensorDaemonStatusKey);
  if (it != n.userInfo.end() && it->is_number())
    daemonStatus = it->get<int32_t>();
  _setSensorSystemStatus({services_.componentsStatus(), daemonStatus});
}

void TollanPreferencePane::_setSensorSystemStatus(SNSensorSystemStatus status) {
  status_ = status;
  QString title = _shortDescriptiveStringForSystemStatus(status);
  statusButton_->setText(title);
  // Sized to its title; the header's layout keeps it centred below the product's title.
  statusButton_->setWarningStyle(title == "Not connected");
}

QString TollanPreferencePane::_shortDescriptiveStringForSystemStatus(SNSensorSystemStatus status) {
  bool connected = status.componentsStatus == SNSensorComponentsStatusRunning &&
                   (status.daemonStatus == SNSensorDaemonStatusConnecting ||
                    status.daemonStatus == SNSensorDaemonStatusConnected);
  return connected ? "Connected" : "Not connected";
}

QString TollanPreferencePane::_titleForSystemStatus(SNSensorSystemStatus status) {
  if (status.componentsStatus == SNSensorComponentsStatusDaemonNotRunning ||
      status.componentsStatus == SNSensorComponentsStatusAgentNotRunning)
    return "Tollan cannot start a required component.";
  switch (status.daemonStatus) {
    case SNSensorDaemonStatusConnecting:
      return "Tollan is connecting...";
    case SNSensorDaemonStatusConnected:
      return "Tollan is connected.";
    case SNSensorDaemonStatusOffline:
      return "No Internet connection is available.";
    case SNSensorDaemonStatusPushFailed:
    case SNSensorDaemonStatusIdentificationFailed:
      return "Tollan cannot reach the server.";
    case SNSensorDaemonStatusSignedOut:
      return "Tollan cannot be used because it has no associated account.";
    default:
      return "UNKNOWN STATUS";
  }
}

QString TollanPreferencePane::_descriptiveTextForSystemStatus(SNSensorSystemStatus status) {
  if (status.componentsStatus == SNSensorComponentsStatusDaemonNotRunning ||
      status.componentsStatus == SNSensorComponentsStatusAgentNotRunning)
    return "Please restart your Mac.  If the problem persists, run the Tollan installer again.";
  switch (status.daemonStatus) {
    case SNSensorDaemonStatusConnecting:
      return "Please dismiss this message, and check back in a few seconds.";
    case SNSensorDaemonStatusConnected:
      return "Your Mac is available in your Tollan account and can be activated remotely.";
    case SNSensorDaemonStatusOffline:
    case SNSensorDaemonStatusIdentificationFailed:
      return "Please make sure you have a working internet connection.";
    case SNSensorDaemonStatusPushFailed:
      return "The server may be unavailable for a very short amount of time.";
    case SNSensorDaemonStatusSignedOut:
      return "Please sign out and in again.";
    default:
      return "UNKNOWN STATUS";
  }
}
