// The settings pane: the user's window on the system. The host program loads it from the plug-in
// Tollan.prefPane and calls its load steps; the pane then shows the signed-out or the signed-in
// view, keeps the settings controls in step with the stores behind the administrator lock, shows
// the connection status and opens the product's links. It reaches the other processes only
// through the settings stores and distributed notifications.
//
// The widgets are built in code and owned by the main view (`placeholderView_`); the fields keep
// the names of the pane's outlets and the slots the names of its actions. What lies outside the
// process (polkit, the link opener, the process list, the camera list) comes in through
// TollanPreferencePaneServices, which tests fill with fakes.
//
// Threading: the GUI thread, which also serves the process's main run loop.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/account/SNSensorRegistration.h"
#include "foundation/account/SNSensorRenamer.h"
#include "foundation/account/SNTokenRequest.h"
#include "foundation/logging/KVLogProducer.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/system/SNDaemonNotifications.h"
#include "foundation/system/SNSensorDiagnostics.h"
#include "platform/bus/BusConnection.h"
#include "platform/thread/Lifetime.h"
#include "prefpane/AuthorizationView.h"
#include "prefpane/PaneCameraList.h"
#include "prefpane/SNSensorSystemStatus.h"
#include "prefpane/host/TollanPanePlugin.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class QWidget;
class SNFileImageView;
class SNRecessedButtonCell;

struct TollanPreferencePaneServices {
  // How the lock asks for administrator rights.
  std::shared_ptr<tollan::AuthorizationAuthority> authority;
  // The program that opens links, given the URL as its one argument.
  QString urlOpener = "/usr/bin/xdg-open";
  // Whether the daemon and this user's agent run.
  std::function<SNSensorComponentsStatus()> componentsStatus;
  // Makes the camera list inside the Cameras tab's container.
  std::function<std::unique_ptr<PaneCameraList>(QWidget* container)> cameraList;
  // The mail composer, given the subject, the body, the archive to attach and the address.
  QString mailComposer = "/usr/bin/xdg-email";
  // Collects the log files of `clients` and hands over the archive's path (empty on failure) on
  // the main loop, once.
  std::function<void(std::vector<KVLogProducer> clients,
                     std::function<void(const std::string& archivePath)> handler)>
      fetchLogs;
  // The commands of the processes of all users.
  std::function<std::vector<std::string>()> processCommands;
  // The installed uninstaller, which the lock's rights start through pkexec: only a tool that
  // root owns at its fixed path.
  std::string uninstallerPath = "/usr/local/tollan/TollanUninstaller";
  // Ends the host program, as System Preferences' terminate: does.
  std::function<void()> terminate;

  // The installed pane's: polkit and the camera list controller, with the rest as
  // withDefaults() gives it.
  static TollanPreferencePaneServices standard();
  // `services` with each empty part the pane cannot do without (the components check, the log
  // collection, the process list, the end of the host) made the installed pane's. A host or a
  // test that leaves the lock's authority or the camera list empty gets none.
  static TollanPreferencePaneServices withDefaults(TollanPreferencePaneServices services);
};

class TollanPreferencePane : public QObject,
                             public TollanPanePlugin,
                             public SNSensorDefaultsObserver,
                             public tollan::AuthorizationViewDelegate,
                             public SNTokenRequestDelegate,
                             public SNSensorRegistrationDelegate,
                             public SNSensorRenameDelegate {
  Q_OBJECT

 public:
  explicit TollanPreferencePane(
      TollanPreferencePaneServices services = TollanPreferencePaneServices::standard(),
      QObject* parent = nullptr);
  ~TollanPreferencePane() override;

  // TollanPanePlugin: the load steps.
  QWidget* assignMainView() override;
  void mainViewDidLoad() override;
  void didSelect() override;

  // The pane bundle's versions.
  static QString shortVersionString();
  static QString bundleVersion();

  // SNSensorDefaultsObserver (the system store).
  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults* defaults,
                                          const std::string& key) override;

  // tollan::AuthorizationViewDelegate.
  void authorizationViewCreatedAuthorization(tollan::AuthorizationView* view) override;
  void authorizationViewDidAuthorize(tollan::AuthorizationView* view) override;
  void authorizationViewDidDeauthorize(tollan::AuthorizationView* view) override;
  void authorizationViewReleasedAuthorization(tollan::AuthorizationView* view) override;

  // The support flow's steps and end handlers.
  void statusAlertDidEnd(int returnCode);
  void showSendLogsAlertSheet(QObject* sender);
  void sendLogsAlertDidEnd(int returnCode);

  // Account flows: the requests' delegate operations and the sign-in failure's end handler.
  void tokenRequestDidReceiveToken(SNTokenRequest& request,
                                   const std::string& token,
                                   const std::string& username) override;
  void tokenRequestCouldNotReceiveTokenForUser(const std::string& username, int error) override;
  void sensorRegistrationDidComplete(SNSensorRegistration& registration) override;
  void sensorRegistrationNeedsSensorName(SNSensorRegistration& registration) override;
  void sensorRegistrationDidFailWithError(SNSensorRegistration& registration, int error) override;
  void sensorRenamerDidRenameSensor(SNSensorRenamer& renamer, const std::string& name) override;
  void sensorRenamerDidFailToRenameSensorWithError(SNSensorRenamer& renamer, int error) override;
  void signInFailAlertDidEnd(int returnCode);
  // The build's support address and the service's web site address, as the texts name them.
  static QString supportAddress();
  static QString webSiteAddress();

 public slots:
  // Settings.
  void changeShowOSXLockScreenValue(QObject* sender);
  void changeHideLockScreenValue(QObject* sender);
  void changeShowStatusItemValue(QObject* sender);
  void changePlayUISoundsValue(QObject* sender);
  void changeDetectFacesOnlyValue(QObject* sender);
  void changeScript(QObject* sender);
  void changeAudioDevice(QObject* sender);
  // Links and the about sheet.
  void purchase(QObject* sender);
  void visitWebsite(QObject* sender);
  void visitFAQ(QObject* sender);
  void showAboutPanel(QObject* sender);
  void closeAboutPanel(QObject* sender);
  // Account, status, support and uninstall flows.
  void signIn(QObject* sender);
  void signOut(QObject* sender);
  void changeSensorName(QObject* sender);
  void chooseSensorNameContinue(QObject* sender);
  void changeSensorNameContinue(QObject* sender);
  void showStatusAlertSheet(QObject* sender);
  void contactSupport(QObject* sender);
  void fetchLogs(QObject* sender);
  void dismissLogsSheet(QObject* sender);
  void uninstall(QObject* sender);

 private:
  friend class TollanPreferencePaneProbe;

  // The sign-in under way: what it has learnt so far and the requests that run for it.
  struct SignIn {
    QString username;
    QString token;
    std::shared_ptr<SNTokenRequest> tokenRequest;
    std::shared_ptr<SNSensorRegistration> sensorRegistration;
  };

  // The pane's own steps.
  QWidget* _window() const;
  void _changeMainViewTo(QWidget* view);
  void _loadCurrentDefaultsIntoUI();
  void _updateUISensorName();
  void _setUIAuthorized(bool flag);
  void _setDescendantsOf(QWidget* view, bool authorized, const QList<QWidget*>& avoiding);
  void _updatePopUp(QComboBox* popup, const nlohmann::json& scriptPath);
  void _chooseScriptForDefaultsKey(const std::string& key);
  void _updateAudioDevicePopUp();
  void _setSensorSystemStatus(SNSensorSystemStatus status);
  void _daemonStatusDidChange(const tollan::DistributedNotification& notification);
  static QString _titleForSystemStatus(SNSensorSystemStatus status);
  static QString _descriptiveTextForSystemStatus(SNSensorSystemStatus status);
  static QString _shortDescriptiveStringForSystemStatus(SNSensorSystemStatus status);
  // Support and uninstall.
  void _contactSupport();
  void _contactSupportContinue(const QString& zipPath);
  void _preUninstallAlertDidEnd(int returnCode);
  void _postUninstallAlertDidEnd(int returnCode);
  bool _performUninstallAuthorizationTest();
  bool _performUninstall();
  void _showUninstallSucceeded(bool succeeded);
  // While an uninstall runs (from its confirmation to its result) both views' uninstall buttons
  // are disabled and uninstall() does nothing.
  void _setUninstallRunning(bool running);
  // Account flows.
  void _sensorNameSheetDidEnd(int returnCode);
  void _signOutAlertDidEnd(int returnCode);
  void _signInWithUsername(const QString& username, const QString& password);
  void _setUIIsSigningIn(bool flag);
  void _buildInterface();
  QWidget* _buildNotSignedInView();
  QWidget* _buildPreferencesView();
  QWidget* _buildGeneralTab();
  QWidget* _buildActionsTab();
  QDialog* _buildAboutWindow();
  void _buildAccountSheets();
  void _releaseSignIn();
  // A sign-in has ended, whichever way: the form is usable again and holds no password.
  void _signInDidEnd();
  void _endAccountFlows();
  void _openURL(const QString& url);
  std::string _scriptKeyOfPopUp(QObject* popup) const;
  void _updateDefaultAudioDeviceID();
  void _buildSupportInterface();
  // One collection at a time: its files have fixed names, so a request while one runs waits
  // for that one and gets its archive.
  void _collectLogs(std::function<void(const QString& zipPath)> handler);

  // Outlets, in the order of the pane's fields; the widgets belong to the main view.
  QPointer<QWidget> window_;
  std::unique_ptr<PaneCameraList> videoDevicePrefsController_;
  SNSensorSystemStatus status_;
  QWidget* placeholderView_ = nullptr;
  SNSensorSystemStatus diagnosticStatus_;
  bool includeLogs_ = false;
  const tollan::Authorization* authorization_ = nullptr;
  // The main view owns it, and the host may delete that view before the pane.
  QPointer<tollan::AuthorizationView> authorizationView_;
  QWidget* notSignedInView_ = nullptr;
  QLineEdit* usernameField_ = nullptr;
  QLineEdit* passwordField_ = nullptr;
  QPushButton* signInButton_ = nullptr;
  QPushButton* notSignedInUninstallButton_ = nullptr;
  QAbstractButton* purchaseButton_ = nullptr;
  QLabel* progressTextField_ = nullptr;
  QProgressBar* progressIndicator_ = nullptr;
  QWidget* generalTabContainerView_ = nullptr;
  QWidget* camerasTabContainerView_ = nullptr;
  QWidget* actionsTabContainerView_ = nullptr;
  QDialog* chooseSensorNameWindow_ = nullptr;
  QLineEdit* chooseSensorNameField_ = nullptr;
  QPushButton* chooseSensorNameContinueButton_ = nullptr;
  QProgressBar* chooseSensorNameProgressIndicator_ = nullptr;
  QLabel* chooseSensorNameProgressField_ = nullptr;
  QDialog* changeSensorNameWindow_ = nullptr;
  QLineEdit* changeSensorNameField_ = nullptr;
  QPushButton* changeSensorNameContinueButton_ = nullptr;
  QPushButton* changeSensorNameCancelButton_ = nullptr;
  QProgressBar* changeSensorNameProgressIndicator_ = nullptr;
  QLabel* changeSensorNameProgressField_ = nullptr;
  QWidget* preferencesView_ = nullptr;
  QTabWidget* tabView_ = nullptr;
  QCheckBox* showsLockScreenCheckBox_ = nullptr;
  QComboBox* showsOSXLockScreenPopUpButton_ = nullptr;
  QButtonGroup* detectFacesOnlyMatrix_ = nullptr;
  QCheckBox* playsUISoundsCheckbox_ = nullptr;
  QCheckBox* showsStatusItemButton_ = nullptr;
  QPushButton* signOutButton_ = nullptr;
  QPushButton* prefsUninstallButton_ = nullptr;
  QLineEdit* accountField_ = nullptr;
  QLabel* sensorNameField_ = nullptr;
  QPushButton* sensorNameButton_ = nullptr;
  SNRecessedButtonCell* statusButton_ = nullptr;
  QLabel* tollanTitleTextField_ = nullptr;
  QComboBox* audioDevicePopUp_ = nullptr;
  QComboBox* motionScriptPathPopUp_ = nullptr;
  QComboBox* activationScriptPathPopUp_ = nullptr;
  QComboBox* deactivationScriptPathPopUp_ = nullptr;
  SignIn signIn_;
  QPointer<QDialog> aboutWindow_;
  QLabel* versionField_ = nullptr;
  QAbstractButton* aboutButton_ = nullptr;
  QAbstractButton* websiteButton_ = nullptr;
  QAbstractButton* faqButton_ = nullptr;
  // The logs sheet: tab 0 the archive's icon, tab 1 the spinner while collecting.
  QPointer<QDialog> logFileSheet_;
  QPointer<QStackedWidget> logFileTabView_;
  QPointer<QProgressBar> logFileProgressIndicator_;
  QPointer<SNFileImageView> logFileImageView_;
  QPointer<QLabel> logFileCaption_;
  QAbstractButton* contactSupportButton_ = nullptr;
  QAbstractButton* fetchLogsButton_ = nullptr;

  TollanPreferencePaneServices services_;
  // The two views, one shown at a time, inside the main view.
  QStackedWidget* views_ = nullptr;
  // The main view until the host takes it into its window, which may delete it before the pane.
  std::unique_ptr<QWidget> unclaimedMainView_;
  QPointer<QWidget> mainView_;
  tollan::ScopedObservation defaultsObservation_;
  tollan::ScopedObservation daemonStatusObservation_;
  // Reads the default sound input once per load; joined before the pane goes.
  std::thread defaultAudioDeviceThread_;
  tollan::BusConnection* bus_ = nullptr;
  std::vector<std::function<void(const QString&)>> logCollectionWaiters_;
  // Ends with the pane, so that an alert or a collection that ends later reports to no one.
  tollan::Lifetime lifetime_;
  // Not owned: a running rename keeps itself alive. Known only so that a pane going away can
  // stop its report.
  std::weak_ptr<SNSensorRenamer> renamer_;
  bool uninstallRunning_ = false;
};
