// pane-shots: renders the settings pane's views to PNG files under Qt's offscreen platform, so a
// reader can look at what the tests drive. The pane works on stores in a temporary folder, a lock
// that opens without asking and a fixed components status; nothing of the machine is changed.
//
//   pane-shots OUTPUT_FOLDER
//       signed-out.png, signing-in.png, choose-name-sheet.png, signed-in-locked.png,
//       signed-in-unlocked.png, not-connected.png, rename-sheet.png,
//       cameras.png (the Cameras tab with two generated clip cameras),
//       status-alert.png, logs-collecting.png, logs-done.png, uninstall-confirmation.png
//       (each sheet over the signed-in view)
//   pane-shots --live OUTPUT.png
//       the pane on the machine's own stores and bus, once the running daemon has answered
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/authorization/testing/FakeAuthority.h"
#include "platform/capture/ClipCamera.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/cameras/CameraTestSupport.h"
#include "prefpane/cameras/CamerasTab.h"
#include "prefpane/testing/PaneProbe.h"
#include "prefpane/widgets/SNPreferencesAlert.h"
#include "prefpane/widgets/SNRecessedButtonCell.h"
#include "testing/clips/TestClips.h"

namespace {

// Turns Qt's event loop in slices of about 10 ms, so timers and posted work go on during the wait.
// done() is asked before the first slice, so a condition that already holds returns at once, and
// once more at the end, so one that comes true in the last slice still counts.
bool spinUntil(const std::function<bool()>& done, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < milliseconds) {
    QEventLoop events;
    QTimer::singleShot(10, &events, &QEventLoop::quit);
    events.exec();
  }
  return done();
}

bool save(QMainWindow& window, const QString& path) {
  // Pending layout and paint events are handled first, so the picture shows the state the caller
  // has just set.
  QApplication::processEvents();
  QImage shot = window.grab().toImage();
  if (!shot.save(path)) {
    std::fprintf(stderr, "pane-shots: cannot write %s\n", path.toUtf8().constData());
    return false;
  }
  std::printf("%s\n", path.toUtf8().constData());
  return true;
}

// The window with its open sheet drawn over it, hanging from the top as a sheet does.
bool saveWithSheet(QMainWindow& window, QWidget* sheet, const QString& path) {
  QApplication::processEvents();
  // A missing or hidden sheet counts as a failed shot; otherwise a picture of the bare window
  // would pass for one with the sheet.
  if (!sheet || !sheet->isVisible()) {
    std::fprintf(stderr, "pane-shots: no sheet shown for %s\n", path.toUtf8().constData());
    return false;
  }
  QImage shot = window.grab().toImage();
  QImage over = sheet->grab().toImage();
  QPainter painter(&shot);
  // The whole window is dimmed before the sheet is drawn, so the sheet itself keeps its full
  // brightness.
  painter.fillRect(shot.rect(), QColor(0, 0, 0, 40));
  // Centres the sheet: a window 600 wide and a sheet 400 wide give x = 100. The darker rectangle
  // then covers 99 to 500, which leaves a line of one pixel at the left, right and bottom, and
  // none at the top, where the sheet hangs.
  int x = (shot.width() - over.width()) / 2;
  painter.fillRect(QRect(x - 1, 0, over.width() + 2, over.height() + 1), QColor(0, 0, 0, 90));
  painter.drawImage(x, 0, over);
  // Drawing has to be finished before the image is written.
  painter.end();
  if (!shot.save(path)) {
    std::fprintf(stderr, "pane-shots: cannot write %s\n", path.toUtf8().constData());
    return false;
  }
  std::printf("%s\n", path.toUtf8().constData());
  return true;
}

// A sheet is a window of its own; it is drawn as it stands.
bool saveSheet(QWidget& sheet, const QString& path) {
  QApplication::processEvents();
  if (!sheet.grab().toImage().save(path)) {
    std::fprintf(stderr, "pane-shots: cannot write %s\n", path.toUtf8().constData());
    return false;
  }
  std::printf("%s\n", path.toUtf8().constData());
  return true;
}

// Searches all descendants of the window and passes over alerts that exist but are hidden. A null
// result makes saveWithSheet report the shot as failed.
QWidget* shownAlert(QMainWindow& window) {
  for (SNPreferencesAlert* alert : window.findChildren<SNPreferencesAlert*>()) {
    if (alert->isVisible())
      return alert;
  }
  return nullptr;
}

// The window is declared last and so destroyed first, together with the central widget it owns,
// while the pane behind those views still exists.
struct Shown {
  std::unique_ptr<TollanPreferencePane> pane;
  std::unique_ptr<QMainWindow> window;
};

// Brings up a pane in a fixed order: its view is in the window before mainViewDidLoad, and the
// window is visible before didSelect. The services are taken by value, so a caller can use the
// same set for several panes.
Shown show(TollanPreferencePaneServices services) {
  Shown shown;
  shown.pane = std::make_unique<TollanPreferencePane>(std::move(services));
  shown.window = std::make_unique<QMainWindow>();
  shown.window->setWindowTitle("Tollan");
  shown.window->setCentralWidget(shown.pane->assignMainView());
  shown.pane->mainViewDidLoad();
  shown.window->show();
  shown.pane->didSelect();
  return shown;
}

// Each block below makes a pane of its own, so open sheets and typed text do not carry over; what
// passes from one to the next is the contents of the stores. A failed shot does not stop the
// others, but makes the result 1.
int renderViews(const QString& folder) {
  // Declared first, so that the folder is removed only after the stores and panes below are gone.
  QTemporaryDir stores;
  auto systemStore = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(
      stores.path().toStdString());
  auto userStore = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorUserDefaults>>(
      (stores.path() + "/user").toStdString());
  // Both overrides must stand before the first pane is made. As locals they end in reverse order,
  // before the stores they refer to.
  tollan::ScopedOverride<SNSensorDefaults> useSystemStore(SNSensorDefaults::systemProcessDefault(),
                                                          *systemStore);
  tollan::ScopedOverride<SNSensorDefaults> useUserStore(
      SNSensorDefaults::currentUserProcessDefault(), *userStore);
  QDir().mkpath(folder);

  TollanPreferencePaneServices services;
  services.authority = std::make_shared<tollan::FakeAuthority>();
  services.componentsStatus = [] { return SNSensorComponentsStatusRunning; };
  // This program does nothing and reports success, so opening a link brings up no browser.
  services.urlOpener = "/bin/true";

  bool ok = true;
  {
    Shown signedOut = show(services);
    // save() stands to the left of && ok, so the shot is taken even when an earlier one failed.
    ok = save(*signedOut.window, folder + "/signed-out.png") && ok;
    paneWidget<QLineEdit>(signedOut.window.get(), "usernameField")
        ->setText("anna.berg@example.com");
    paneWidget<QLineEdit>(signedOut.window.get(), "passwordField")->setText("secret");
    TollanPreferencePaneProbe(*signedOut.pane).beginSignIn("anna.berg@example.com");
    ok = save(*signedOut.window, folder + "/signing-in.png") && ok;
    auto registration = SNSensorRegistration::create();
    // Calls the pane's registration callback by hand, which brings up the name sheet without a
    // service having to ask for a name.
    signedOut.pane->sensorRegistrationNeedsSensorName(*registration);
    paneWidget<QLineEdit>(signedOut.window.get(), "chooseSensorNameField")
        ->setText("Anna's Laptop");
    ok = saveSheet(*paneWidget<QDialog>(signedOut.window.get(), "chooseSensorNameWindow"),
                   folder + "/choose-name-sheet.png") &&
         ok;
  }

  // Written between two panes: the signed-out one is gone, and the next one starts with these
  // values and so shows the signed-in view.
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsUsernameKey, "anna.berg@example.com"},
       {SNUserDefaultsTokenKey, "shot-token"},
       {SNUserDefaultsServerSensorIDKey, 5},
       {SNUserDefaultsSensorNameKey, "Anna's Laptop"},
       {SNUserDefaultsActivationScriptPathKey, "/usr/local/bin/lights-on"},
       {SNUserDefaultsMotionScriptPathKey, "/home/anna/scripts/missing-alarm.sh"}});
  {
    Shown signedIn = show(services);
    // The probe sets the status directly, so the shots do not depend on what a daemon reports.
    TollanPreferencePaneProbe(*signedIn.pane).showStatus({SNSensorComponentsStatusRunning, 2});
    ok = save(*signedIn.window, folder + "/signed-in-locked.png") && ok;
    paneWidget<tollan::AuthorizationView>(signedIn.window.get(), "authorizationView")
        ->lock()
        ->unlock();
    // Authorization may arrive through the event loop, so events must keep running before the
    // unlocked view is taken.
    spinUntil(
        [&] {
          return paneWidget<tollan::AuthorizationView>(signedIn.window.get(), "authorizationView")
              ->isAuthorized();
        },
        5000);
    ok = save(*signedIn.window, folder + "/signed-in-unlocked.png") && ok;
    TollanPreferencePaneProbe(*signedIn.pane)
        .showStatus({SNSensorComponentsStatusDaemonNotRunning, 1});
    ok = save(*signedIn.window, folder + "/not-connected.png") && ok;
    signedIn.pane->changeSensorName(
        paneWidget<QPushButton>(signedIn.window.get(), "sensorNameButton"));
    paneWidget<QLineEdit>(signedIn.window.get(), "changeSensorNameField")->setText("Study");
    ok = saveSheet(*paneWidget<QDialog>(signedIn.window.get(), "changeSensorNameWindow"),
                   folder + "/rename-sheet.png") &&
         ok;
    // The Cancel button is passed as the sender, so the sheet ends as a cancelled rename.
    signedIn.pane->changeSensorNameContinue(
        paneWidget<QPushButton>(signedIn.window.get(), "changeSensorNameCancelButton"));
  }

  // The sheets of the support and uninstall flows; the log collection ends when told.
  {
    // Declared before the pane, since the fetchLogs function given to the pane writes to it by
    // reference.
    std::function<void(const std::string&)> collected;
    TollanPreferencePaneServices withSheets = services;
    // Only keeps the handler and collects nothing, so the pane stays in its collecting state until
    // the handler is called below. That leaves time for one shot before and one after.
    withSheets.fetchLogs = [&](std::vector<KVLogProducer>,
                               std::function<void(const std::string&)> handler) {
      collected = std::move(handler);
    };
    Shown sheets = show(withSheets);
    TollanPreferencePaneProbe(*sheets.pane).showStatus({SNSensorComponentsStatusRunning, 3});
    sheets.pane->showStatusAlertSheet(nullptr);
    QWidget* alert = shownAlert(*sheets.window);
    ok = saveWithSheet(*sheets.window, alert, folder + "/status-alert.png") && ok;
    // The alert is closed here so that the later shownAlert call finds the uninstall alert and not
    // this one. The cast holds because shownAlert returns nothing but SNPreferencesAlert objects.
    if (alert)
      static_cast<SNPreferencesAlert*>(alert)->defaultButton_->click();

    sheets.pane->fetchLogs(nullptr);
    ok = saveWithSheet(*sheets.window, paneWidget<QDialog>(sheets.window.get(), "logFileSheet"),
                       folder + "/logs-collecting.png") &&
         ok;
    QString archive = stores.path() + "/tollan_logs.zip";
    // Creates an empty file, so that the path handed to the pane names one that exists.
    QFile(archive).open(QIODevice::WriteOnly);
    // If the pane never asked for logs, the function is empty and calling it would throw.
    if (collected)
      collected(archive.toStdString());
    ok = saveWithSheet(*sheets.window, paneWidget<QDialog>(sheets.window.get(), "logFileSheet"),
                       folder + "/logs-done.png") &&
         ok;
    sheets.pane->dismissLogsSheet(nullptr);

    sheets.pane->uninstall(nullptr);
    alert = shownAlert(*sheets.window);
    ok = saveWithSheet(*sheets.window, alert, folder + "/uninstall-confirmation.png") && ok;
    if (alert)
      static_cast<SNPreferencesAlert*>(alert)->alternateButton_->click();
  }

  // Two clip cameras, the second one enabled and more sensitive.
  tollan::clips::ClipFolder clips;
  tollan::clips::ClipSpec spec;
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 0.5;
  const std::string hall = clips.add("Hall.mp4", spec);
  const std::string porch = clips.add("Porch.mp4", spec);
  // Only Porch gets stored settings, tied to its clip by the string clips.add() returned. array()
  // is spelled out so that the outer list becomes an array with one element, while the inner pairs
  // become an object.
  SNSensorDefaults::systemDefaults().setValue(
      nlohmann::json::array(
          {{{"uid", porch}, {"name", "Porch"}, {"enabled", true}, {"motionSensitivity", 0.75}}}),
      SNUserDefaultsVideoDevicesKey);
  // The sources built below hold a pointer to this, so it must outlive the pane that shows the
  // tab.
  tollan::test::ClipCameras cameras(clips.path());
  TollanPreferencePaneServices withClips = services;
  withClips.cameraList = [&](QWidget* container) {
    SNVideoDevicePreferenceController::Sources sources;
    sources.cameras = &cameras;
    sources.deviceFolder = "";
    sources.clipFolder = clips.path();
    return tollan::makeCamerasTab(container, sources);
  };
  {
    Shown camerasTab = show(withClips);
    TollanPreferencePaneProbe(*camerasTab.pane).showStatus({SNSensorComponentsStatusRunning, 2});
    // This is a new pane with its own authorization view, so it has to be unlocked again.
    paneWidget<tollan::AuthorizationView>(camerasTab.window.get(), "authorizationView")
        ->lock()
        ->unlock();
    spinUntil(
        [&] {
          return paneWidget<tollan::AuthorizationView>(camerasTab.window.get(), "authorizationView")
              ->isAuthorized();
        },
        5000);
    // Tabs count from 0, so this is the second one, Cameras.
    paneWidget<QTabWidget>(camerasTab.window.get(), "tabView")->setCurrentIndex(1);
    ok = save(*camerasTab.window, folder + "/cameras.png") && ok;
  }
  return ok ? 0 : 1;
}

// The machine's own pane, as the host shows it, with whatever the running daemon reports.
int renderLive(const QString& path) {
  // Uses the standard services instead of the temporary stores and the fake authority.
  Shown live = show(TollanPreferencePaneServices::standard());
  // Waits up to 20 s until both the button's text and the status behind it say connected.
  bool connected = spinUntil(
      [&] {
        return paneWidget<SNRecessedButtonCell>(live.window.get(), "statusButton")->text() ==
                   "Connected" &&
               TollanPreferencePaneProbe(*live.pane).status().daemonStatus == 2;
      },
      20000);
  // Saved before the connection is judged, so a pane that did not connect still leaves its
  // picture. The result is 1 when the file cannot be written, 2 when not connected and 0
  // otherwise.
  if (!save(*live.window, path))
    return 1;
  if (!connected) {
    std::fprintf(stderr, "pane-shots: the pane shows \"%s\"\n",
                 paneWidget<SNRecessedButtonCell>(live.window.get(), "statusButton")
                     ->text()
                     .toUtf8()
                     .constData());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while the QApplication is constructed, so this must come first.
  // It also replaces any value already set in the environment.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  // Needs the QApplication to exist and must come before the first pane, whose run loop work then
  // goes on while spinUntil turns Qt's events.
  tollan::installQtMainLoop();
  if (argc == 3 && QString(argv[1]) == "--live")
    return renderLive(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: pane-shots OUTPUT_FOLDER | pane-shots --live OUTPUT.png\n");
    return 2;
  }
  return renderViews(argv[1]);
}
