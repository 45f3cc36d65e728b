// The settings pane driven through its real widgets under Qt's offscreen platform, with a
// private bus, stores in a test folder, a lock whose answers the test decides, a stub link
// opener and fake sound inputs.
#include "prefpane/TollanPreferencePane.h"
#include "platform/authorization/testing/FakeAuthority.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QStackedWidget>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <atomic>
#include <cstdio>
#include <optional>

#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/cameras/CameraTestSupport.h"
#include "prefpane/cameras/CamerasTab.h"
#include "prefpane/cameras/SNVideoDevicePreferenceController.h"
#include "prefpane/testing/PaneFixture.h"
#include "prefpane/widgets/SNRecessedButtonCell.h"
#include "testing/files/TestFolder.h"

namespace {

using json = nlohmann::json;
using tollan::TestFolder;
using namespace std::chrono_literals;
using tollan::waitAWhile;
using tollan::waitUntil;

// The lock's authority: answers as told, never asks anyone.
class FakeSoundInput : public tollan::SoundCaptureDevice {
 public:
  // Carries just an ID and a name, enough for a popup to list it. Opening and starting report
  // failure, so no test gets sound from it.
  explicit FakeSoundInput(tollan::CaptureDeviceInfo info) : info_(std::move(info)) {}
  std::string uniqueID() const override { return info_.uniqueID; }
  std::string localizedDisplayName() const override { return info_.displayName; }
  bool open(std::string*) override { return false; }
  void close() override {}
  bool startCapture(BufferHandler, std::string*) override { return false; }
  void stopCapture() override {}

 private:
  tollan::CaptureDeviceInfo info_;
};

// Sound inputs only; the pane lists no cameras itself.
class FakeCaptureSystem : public tollan::CaptureSystem {
 public:
  std::vector<tollan::CaptureDeviceInfo> videoDevices() override { return {}; }
  std::shared_ptr<tollan::VideoCaptureDevice> videoDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::vector<tollan::CaptureDeviceInfo> soundInputDevices() override { return sounds; }
  // Returns the first entry with the ID. Where a test lists "alsa:mic" twice, the later one can be
  // seen in the list but not reached by lookup.
  std::shared_ptr<tollan::SoundCaptureDevice> soundDeviceWithUniqueID(
      const std::string& uid) override {
    for (const auto& info : sounds) {
      if (info.uniqueID == uid)
        return std::make_shared<FakeSoundInput>(info);
    }
    return nullptr;
  }
  // The first listed input plays the system's default, so the order in which a test fills sounds
  // decides which one the pane takes for it.
  std::shared_ptr<tollan::SoundCaptureDevice> defaultSoundInputDevice() override {
    return sounds.empty() ? nullptr : std::make_shared<FakeSoundInput>(sounds.front());
  }
  std::vector<tollan::CaptureDeviceInfo> sounds;
};

// Stands in for the pane's camera list and counts reloads. The counter belongs to the fixture, as
// the pane owns this object and a test has no pointer to it.
class RecordingCameraList : public PaneCameraList {
 public:
  explicit RecordingCameraList(int* reloads) : reloads_(reloads) {}
  void reloadContents() override { ++*reloads_; }

 private:
  int* reloads_;
};

// Tests follow one order: fill the store, load the pane, unlock if the control needs it, act on
// the real widgets, then read the result back from the files, the bus or the widgets. To load
// again within a test, reset pane_ and then window_ first.
class TollanPreferencePaneTest : public tollan::test::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    // A fatal assertion in the base only leaves the base's SetUp. Without this check the lines
    // below would go on with a half-built fixture.
    if (HasFatalFailure())
      return;
    KVLogSelectDeliverable(KVLogPaneDeliverable());
    // One observer records the posts that heard() later filters by name. Notices of changed
    // settings are dropped, so the settings a test writes do not fill the record.
    connection().addObserver("", [this](const tollan::DistributedNotification& n) {
      if (n.name != "SNUserDefaultsValueDidChangeNotification")
        heard_.push_back(n);
    });
    // The stub writes one line for each argument it gets and appends to "opened". A URL with a
    // second argument would thus show as two lines, and a test must remove the file between links.
    opener_ = folder_ / "xdg-open";
    TestFolder::write(opener_, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >>" +
                                   (folder_ / "opened") + "\n");
    ::chmod(opener_.c_str(), 0755);
  }

  void TearDown() override {
    PaneFixture::TearDown();
    KVLogSetLevel("*", KVLogLevelOff);
  }

  // Makes a new store over the folder each time, so what it returns comes from the files and not
  // from the memory of the store the pane writes through.
  static std::shared_ptr<SNSensorDefaults> systemStore(const std::string& folder) {
    return SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder);
  }
  // What another process reading the files would see.
  json storedSystemValue(const std::string& key) {
    return systemStore(folder_ / "system")->valueForKey(key);
  }
  json storedUserValue(const std::string& key) {
    return SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorUserDefaults>>(folder_ /
                                                                                    "user")
        ->valueForKey(key);
  }

  // Sets just the services these tests steer; the others keep the defaults of the struct. A test
  // that needs another one changes the returned copy and hands it to PaneFixture::load itself.
  TollanPreferencePaneServices services() {
    TollanPreferencePaneServices s;
    s.authority = authority_;
    s.urlOpener = QString::fromStdString(opener_);
    // Reads components_ when the pane asks, not now, so a test can change the answer after
    // loading.
    s.componentsStatus = [this] { return components_; };
    s.cameraList = [this](QWidget*) { return std::make_unique<RecordingCameraList>(&reloads_); };
    return s;
  }

  void load() { PaneFixture::load(services()); }

  // The answer comes from authority_, so this fails if a test has set it to deny. The assertion
  // leaves only this helper: a failed unlock marks the test as failed, but the caller runs on.
  void unlock() {
    QTest::mouseClick(find<tollan::AuthorizationView>("authorizationView")->lockButton(),
                      Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] { return find<tollan::AuthorizationView>("authorizationView")->isAuthorized(); }));
  }

  // Returns copies in the order of arrival, so a test can index them while heard_ goes on growing.
  std::vector<tollan::DistributedNotification> heard(const std::string& name) const {
    std::vector<tollan::DistributedNotification> out;
    for (const auto& n : heard_) {
      if (n.name == name)
        out.push_back(n);
    }
    return out;
  }

  // A click on a check box's or radio button's indicator, where it takes clicks.
  static void click(QAbstractButton* button) {
    // Eight pixels from the left edge at half the height lies on the indicator. The middle of a
    // widget that is wider than its text could miss the part that takes clicks.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
  }

  // A pick in a popup, as the user's choice reaches the pane.
  static void choose(QComboBox* popup, int index) {
    // Setting the index alone does not emit activated, which Qt keeps for the user's own picks, so
    // it is emitted by hand. This also lets a test pick the item that is already current.
    popup->setCurrentIndex(index);
    emit popup->activated(index);
  }

  QWidget* shownView() const {
    auto* views = find<QWidget>("placeholderView")->findChild<QStackedWidget*>("views");
    return views ? views->currentWidget() : nullptr;
  }

  // Declared before useCapture_, which refers to it: members are destroyed in reverse order, so
  // the override is lifted while the fake still exists.
  FakeCaptureSystem capture_;
  tollan::ScopedOverride<tollan::CaptureSystem> useCapture_{tollan::CaptureSystem::processDefault(),
                                                            capture_};
  std::shared_ptr<tollan::FakeAuthority> authority_ = std::make_shared<tollan::FakeAuthority>();
  SNSensorComponentsStatus components_ = SNSensorComponentsStatusRunning;
  int reloads_ = 0;
  std::string opener_;
  std::vector<tollan::DistributedNotification> heard_;
};

// At load a token must be present and the sensor ID must be at least 1: "t" with 0 is signed out,
// "t" with 1 is signed in. An empty token still counts as present here, unlike one that arrives
// while the pane is open, which TheStoreObserverFollowsTokenUsernameAndName covers.
TEST_F(TollanPreferencePaneTest, TheFirstViewFollowsTheStoredTokenAndSensorID) {
  struct Case {
    json token;
    int sensorID;
    bool signedIn;
  } cases[] = {
      {nullptr, 5, false}, {"t", -1, false}, {"t", 0, false}, {"t", 1, true}, {"", 5, true},
  };
  for (const Case& c : cases) {
    // Written before the load, as the case is about the view the pane starts with and not about
    // its reaction to a change.
    SNSensorDefaults::systemDefaults().setValuesForKeys(
        {{SNUserDefaultsTokenKey, c.token}, {SNUserDefaultsServerSensorIDKey, c.sensorID}});
    load();
    EXPECT_EQ(shownView(),
              c.signedIn ? find<QWidget>("preferencesView") : find<QWidget>("notSignedInView"))
        << c.token << ", " << c.sensorID;
    EXPECT_TRUE(shownView()->isVisible());
    // The pane goes before the window that shows it, and both go before the next load, so a later
    // lookup cannot meet widgets of the last case.
    pane_.reset();
    window_.reset();
  }
}

TEST_F(TollanPreferencePaneTest, LoadingLogsTheVersionAsksOnceForTheStatusAndStartsConnecting) {
  components_ = SNSensorComponentsStatusAgentNotRunning;
  // A daemon stand-in answers every request for its status.
  connection().addObserver("SNSensorDaemonStatusSendRequestNotification",
                           [this](const tollan::DistributedNotification&) {
                             connection().postNotification(
                                 "SNSensorDaemonStatusDidChangeNotification",
                                 {{"SNSensorDaemonStatusKey", 2}});
                           });
  // Capturing must begin before the load, which writes the line that is counted below.
  tollan::SystemLogCapture log;
  load();
  EXPECT_EQ(probe().status(), (SNSensorSystemStatus{5, 1}));
  tollan::systemLogFlush();
  EXPECT_EQ(log.count("Tollan Preference Pane 1.0.0 (100) started"), 1u);

  // The answer finds the observer in place: the request went out after it.
  EXPECT_TRUE(waitUntil([&] { return probe().status().daemonStatus == 2; }));
  // Lets the bus deliver what is still on its way, so that a second request would be counted too.
  // Without it a count of one would prove little.
  ASSERT_TRUE(flushBus());
  EXPECT_EQ(heard("SNSensorDaemonStatusSendRequestNotification").size(), 1u);
  EXPECT_TRUE(heard("SNSensorDaemonStatusSendRequestNotification")[0].userInfo.empty());
  EXPECT_EQ(reloads_, 1);  // the camera list was asked to reload with the other controls
}

// Drives each control as the user would and reads the key back from the file it belongs to. The
// cases depend on their order, because a click toggles: the lock screen box goes off in one case
// and on again in the next.
TEST_F(TollanPreferencePaneTest, SettingsActionsWriteTheirKeys) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  load();
  unlock();
  struct Case {
    const char* what;
    std::function<void()> act;
    // Tells which of the two stores to read: the user's own, or the system one for the whole
    // computer.
    bool userStore;
    const char* key;
    bool value;
  } cases[] = {
      {"lock-screen popup, tag 1",
       [&] { choose(find<QComboBox>("showsOSXLockScreenPopUpButton"), 1); }, false,
       "shouldShowOSXLockScreen", true},
      {"lock-screen popup, tag 0",
       [&] { choose(find<QComboBox>("showsOSXLockScreenPopUpButton"), 0); }, false,
       "shouldShowOSXLockScreen", false},
      {"lock screen check box off", [&] { click(find<QCheckBox>("showsLockScreenCheckBox")); },
       false, "shouldHideLockScreen", true},
      {"lock screen check box on", [&] { click(find<QCheckBox>("showsLockScreenCheckBox")); },
       false, "shouldHideLockScreen", false},
      {"status item off", [&] { click(find<QCheckBox>("showsStatusItemButton")); }, true,
       "shouldShowStatusItem", false},
      {"UI sounds off", [&] { click(find<QCheckBox>("playsUISoundsCheckbox")); }, false,
       "shouldPlayUISounds", false},
      {"faces only", [&] { click(find<QButtonGroup>("detectFacesOnlyMatrix")->button(1)); }, false,
       "detectFacesOnly", true},
      {"any motion", [&] { click(find<QButtonGroup>("detectFacesOnlyMatrix")->button(0)); }, false,
       "detectFacesOnly", false},
  };
  for (const Case& c : cases) {
    c.act();
    // Read straight after the action, with no wait, so the test also holds the pane to writing
    // before the handler returns. The box that shows the lock screen is stored as "hide", hence
    // unchecked gives true.
    json stored = c.userStore ? storedUserValue(c.key) : storedSystemValue(c.key);
    EXPECT_EQ(stored, c.value) << c.what;
  }
}

// The per-user setting is the user's own file: it is written with the lock closed.
TEST_F(TollanPreferencePaneTest, TheStatusItemCheckBoxNeedsNoAuthorization) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  load();
  // Without this the test would prove nothing, as an open lock would let the write through in any
  // case.
  ASSERT_FALSE(find<tollan::AuthorizationView>("authorizationView")->isAuthorized());
  ASSERT_TRUE(find<QCheckBox>("showsStatusItemButton")->isEnabled());
  EXPECT_TRUE(find<QCheckBox>("showsStatusItemButton")->isChecked());  // its default
  click(find<QCheckBox>("showsStatusItemButton"));
  EXPECT_EQ(storedUserValue("shouldShowStatusItem"), false);
  // The second click must store an explicit true; a key that was merely removed would read back
  // through the store's default.
  click(find<QCheckBox>("showsStatusItemButton"));
  EXPECT_EQ(storedUserValue("shouldShowStatusItem"), true);
}

// Covers the three states of a script popup: a script that exists, one whose file is missing, and
// none. Item 2 stands for the stored script, item 0 for no script, and item 3, used in the tests
// below, opens the chooser.
TEST_F(TollanPreferencePaneTest, ScriptPopupsShowTheStoredScriptAndRemoveItWithItemZero) {
  std::string present = folder_ / "lights-on";
  TestFolder::write(present, "#!/bin/sh\n");
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"},
       {SNUserDefaultsServerSensorIDKey, 5},
       {SNUserDefaultsActivationScriptPathKey, present},
       {SNUserDefaultsMotionScriptPathKey, folder_ / "gone/alarm.sh"}});
  load();
  unlock();
  // Whether an item is hidden is a property of the popup's list view, not of the combo box, so the
  // test has to ask the view.
  auto list = [](QComboBox* popup) { return qobject_cast<QListView*>(popup->view()); };

  QComboBox* motion = find<QComboBox>("motionScriptPathPopUp");
  // The file does not exist, yet the popup still selects it and shows its last path component;
  // only the dark red colour tells that it is missing.
  EXPECT_EQ(motion->currentIndex(), 2);
  EXPECT_EQ(motion->itemText(2), "alarm.sh");
  EXPECT_EQ(motion->itemData(2, Qt::ForegroundRole).value<QColor>(),
            QColor::fromRgbF(0.7, 0.0, 0.0, 1.0));
  EXPECT_FALSE(list(motion)->isRowHidden(2));

  QComboBox* activation = find<QComboBox>("activationScriptPathPopUp");
  EXPECT_EQ(activation->currentIndex(), 2);
  EXPECT_EQ(activation->itemText(2), "lights-on");
  EXPECT_EQ(activation->itemData(2, Qt::ForegroundRole).value<QColor>(), QColor(Qt::black));

  QComboBox* deactivation = find<QComboBox>("deactivationScriptPathPopUp");
  // With no script stored, item 2 stays in the model, empty and hidden, so the numbers of the
  // items after it do not change.
  EXPECT_EQ(deactivation->currentIndex(), 0);
  EXPECT_TRUE(list(deactivation)->isRowHidden(2));
  EXPECT_EQ(deactivation->itemText(2), "");

  // Item 2 does nothing; item 0 removes the key and hides item 2.
  choose(motion, 2);
  EXPECT_EQ(storedSystemValue("motionScriptPath"), folder_ / "gone/alarm.sh");
  choose(motion, 0);
  EXPECT_TRUE(storedSystemValue("motionScriptPath").is_null());
  EXPECT_EQ(motion->currentIndex(), 0);
  EXPECT_TRUE(list(motion)->isRowHidden(2));
  // Removing one script must leave the keys of the others alone.
  EXPECT_EQ(storedSystemValue("activationScriptPath"), present);
}

// A turn of the wheel or a key on a closed script popup picks nothing: neither item 0, which
// would remove the stored script, nor item 3, which would open the chooser, nor the hidden item.
TEST_F(TollanPreferencePaneTest, WheelAndKeysOnAClosedScriptPopupPickNothing) {
  std::string script = folder_ / "lights-on";
  TestFolder::write(script, "#!/bin/sh\n");
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"},
       {SNUserDefaultsServerSensorIDKey, 5},
       {SNUserDefaultsActivationScriptPathKey, script}});
  load();
  unlock();
  // The popups must be on the page in front, as the wheel positions are worked out from their
  // sizes.
  find<QTabWidget>("tabView")->setCurrentWidget(find<QWidget>("actionsTabContainerView"));
  auto panel = [&] { return window_->findChild<QFileDialog*>("chooseScriptPanel"); };
  // Sends the event straight to the popup. One notch of a usual wheel is 120, so 240 stands for
  // two notches in one event.
  auto wheel = [](QComboBox* popup, int delta) {
    const QPointF at(popup->width() / 2.0, popup->height() / 2.0);
    QWheelEvent event(at, popup->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(popup, &event);
  };
  // The text matters for the letter case: a combo box searches its items by typed text, not by the
  // key code.
  auto key = [](QComboBox* popup, Qt::Key k, const QString& text = {}) {
    QKeyEvent event(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(popup, &event);
    popup->hidePopup();  // a key that opens the menu leaves it to the user
  };
  struct Case {
    const char* what;
    std::function<void(QComboBox*)> act;
  } cases[] = {
      {"wheel up", [&](QComboBox* p) { wheel(p, 120); }},
      {"wheel down", [&](QComboBox* p) { wheel(p, -120); }},
      {"wheel up twice", [&](QComboBox* p) { wheel(p, 240); }},
      {"up", [&](QComboBox* p) { key(p, Qt::Key_Up); }},
      {"down", [&](QComboBox* p) { key(p, Qt::Key_Down); }},
      {"home", [&](QComboBox* p) { key(p, Qt::Key_Home); }},
      {"end", [&](QComboBox* p) { key(p, Qt::Key_End); }},
      {"page down", [&](QComboBox* p) { key(p, Qt::Key_PageDown); }},
      {"a letter", [&](QComboBox* p) { key(p, Qt::Key_C, "c"); }},
  };
  // The two popups start at different ends. From item 2 one step down would be the chooser and
  // steps up lead to item 0; from item 0 a step down leads towards the hidden item.
  QComboBox* withScript = find<QComboBox>("activationScriptPathPopUp");
  QComboBox* without = find<QComboBox>("motionScriptPathPopUp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(withScript);
    c.act(without);
    // A chooser opened through the event loop would appear only now, so the loop must run before
    // its absence is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(storedSystemValue("activationScriptPath"), script);
    EXPECT_EQ(withScript->currentIndex(), 2);
    EXPECT_EQ(withScript->itemText(2), "lights-on");
    EXPECT_TRUE(storedSystemValue("motionScriptPath").is_null());
    EXPECT_EQ(without->currentIndex(), 0);
    EXPECT_FALSE(panel()) << "the chooser opened";
  }
}

TEST_F(TollanPreferencePaneTest, TheScriptChooserStoresOneFileAndCancellingKeepsTheScript) {
  std::string old = folder_ / "old.sh";
  std::string chosen = folder_ / "new.sh";
  TestFolder::write(old, "#!/bin/sh\n");
  TestFolder::write(chosen, "#!/bin/sh\n");
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"},
       {SNUserDefaultsServerSensorIDKey, 5},
       {SNUserDefaultsDeactivationScriptPathKey, old}});
  load();
  unlock();
  QComboBox* popup = find<QComboBox>("deactivationScriptPathPopUp");
  // Looked up anew on each call, since a closed panel is deleted and the next pick makes another
  // one.
  auto panel = [&] { return window_->findChild<QFileDialog*>("chooseScriptPanel"); };

  choose(popup, 3);
  ASSERT_TRUE(waitUntil([&] { return panel() && panel()->isVisible(); }));
  // While the panel is open the popup shows the stored script again.
  EXPECT_EQ(popup->currentIndex(), 2);
  EXPECT_EQ(popup->itemText(2), "old.sh");
  EXPECT_EQ(panel()->fileMode(), QFileDialog::ExistingFile);
  panel()->reject();
  // Lets the work that follows the cancelling run before the stored path and the popup are checked
  // for being unchanged.
  QCoreApplication::processEvents();
  EXPECT_EQ(storedSystemValue("deactivationScriptPath"), old);
  EXPECT_EQ(popup->currentIndex(), 2);
  EXPECT_EQ(popup->itemText(2), "old.sh");

  // The cancelled panel must be gone first; otherwise the lookup could return it in place of the
  // new one.
  ASSERT_TRUE(waitUntil([&] { return !panel(); }));
  choose(popup, 3);
  ASSERT_TRUE(waitUntil([&] { return panel() && panel()->isVisible(); }));
  panel()->selectFile(QString::fromStdString(chosen));
  // accept is protected in QFileDialog, so it is called by name through the meta-object.
  QMetaObject::invokeMethod(panel(), "accept");
  EXPECT_TRUE(waitUntil([&] { return storedSystemValue("deactivationScriptPath") == chosen; }));
  EXPECT_EQ(popup->itemText(2), "new.sh");
}

TEST_F(TollanPreferencePaneTest, TheSoundPopupListsNoneThenTheDevicesAndPostsThePick) {
  // The first and the last device share an ID on purpose, to show which of two matches the popup
  // selects.
  capture_.sounds = {{"alsa:mic", "Built-in Microphone"},
                     {"alsa:usb", "USB Headset"},
                     {"alsa:mic", "Built-in Microphone (rear)"}};
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"},
       {SNUserDefaultsServerSensorIDKey, 5},
       {SNUserDefaultsAudioDeviceUIDKey, "alsa:mic"}});
  load();
  unlock();
  QComboBox* popup = find<QComboBox>("audioDevicePopUp");
  // None, a separator and three devices make five items, so a device sits at its place in the list
  // plus two. The stored "alsa:mic" fits items 2 and 4, and the later one wins.
  ASSERT_EQ(popup->count(), 5);
  EXPECT_EQ(popup->itemText(0), "None");
  EXPECT_EQ(popup->itemData(1, Qt::AccessibleDescriptionRole).toString(), "separator");
  EXPECT_EQ(popup->itemText(2), "Built-in Microphone");
  EXPECT_EQ(popup->itemText(3), "USB Headset");
  EXPECT_EQ(popup->currentIndex(), 4);  // the last match of the stored ID

  // Item 0 stands for no device and posts an empty object. Item 3 is the device at place 1, 3 less
  // 2, and posts "alsa:usb".
  choose(popup, 0);
  choose(popup, 3);
  ASSERT_TRUE(
      waitUntil([&] { return heard("SNDefaultAudioDeviceChangedNotification").size() == 2; }));
  auto posts = heard("SNDefaultAudioDeviceChangedNotification");
  EXPECT_EQ(posts[0].userInfo, json::object());
  EXPECT_EQ(posts[1].userInfo, json({{"id", "alsa:usb"}}));
  // The pane never writes the setting itself.
  EXPECT_EQ(storedSystemValue("audioDeviceUID"), "alsa:mic");
}

// When no input is stored, the pane announces the system's default, here the first fake,
// "alsa:usb". Without any input there is nothing to announce, and no post may appear.
TEST_F(TollanPreferencePaneTest, ALoadWithoutAStoredInputPostsTheDefaultOnce) {
  struct Case {
    std::vector<tollan::CaptureDeviceInfo> sounds;
    std::vector<json> posts;
  } cases[] = {
      {{{"alsa:usb", "USB Headset"}, {"alsa:mic", "Built-in Microphone"}},
       {json({{"id", "alsa:usb"}})}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    capture_.sounds = c.sounds;
    // Drops the posts of the last case, which would otherwise be counted again.
    heard_.clear();
    load();
    // The popup stays at "None" even though the default is announced: the announcement does not
    // change the selection.
    EXPECT_EQ(find<QComboBox>("audioDevicePopUp")->currentIndex(), 0);
    EXPECT_EQ(find<QComboBox>("audioDevicePopUp")->count(), 2 + static_cast<int>(c.sounds.size()));
    // The pane joins its reading thread as it goes: by then the thread's post is on the loop.
    pane_.reset();
    window_.reset();
    // Two steps are needed: running the loop sends the post that the thread left there, and
    // flushing the bus then brings it back to the fixture's observer.
    QCoreApplication::processEvents();
    ASSERT_TRUE(flushBus());
    std::vector<json> posts;
    for (const auto& n : heard("SNDefaultAudioDeviceChangedNotification"))
      posts.push_back(n.userInfo);
    EXPECT_EQ(posts, c.posts) << c.sounds.size();
  }
}

TEST_F(TollanPreferencePaneTest, LinksOpenTheStoreTheSiteAndTheFAQ) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  load();
  std::string opened = folder_ / "opened";
  struct Case {
    QAbstractButton* button;
    std::string url;
  } cases[] = {
      {find<QAbstractButton>("purchaseButton"), TOLLAN_STORE_URL},
      {find<QAbstractButton>("websiteButton"), std::string("https://") + TOLLAN_API_HOST},
      {find<QAbstractButton>("faqButton"), std::string("https://") + TOLLAN_API_HOST + "/faq"},
  };
  for (const Case& c : cases) {
    ::unlink(opened.c_str());
    // Emitted directly, so the button need not lie on the tab that is in front.
    emit c.button->clicked();
    // One argument: the URL, on a line of its own.
    EXPECT_TRUE(waitUntil([&] {
      // Comparing the whole file also rules out a second argument or a second start of the opener.
      return TestFolder::exists(opened) && TestFolder::read(opened) == c.url + "\n";
    })) << c.url;
  }

  QTest::mouseClick(find<QAbstractButton>("aboutButton"), Qt::LeftButton);
  EXPECT_TRUE(find<QDialog>("aboutWindow")->isVisible());
  EXPECT_EQ(find<QDialog>("aboutWindow")->windowModality(), Qt::WindowModal);
  EXPECT_EQ(find<QLabel>("versionField")->text(), "Version 1.0.0 (100)");
  QTest::mouseClick(find<QDialog>("aboutWindow")->findChild<QPushButton*>("closeAboutButton"),
                    Qt::LeftButton);
  EXPECT_FALSE(find<QDialog>("aboutWindow")->isVisible());
}

// A closed lock treats two kinds of widget differently: labels and text fields stay enabled but
// take on the disabled colour, while buttons, popups and check boxes are really disabled. The test
// also checks that this reaches nested widgets and stops at the containers' edge.
TEST_F(TollanPreferencePaneTest, TheLockGreysTextFieldsAndDisablesControlsInsideTheTabsOnly) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  load();
  // Controls nested in a box and a tab view inside a container.
  auto* box = new QGroupBox("Nested", find<QWidget>("actionsTabContainerView"));
  auto* tabs = new QTabWidget(box);
  auto* page = new QWidget;
  auto* field = new QLineEdit(page);
  auto* check = new QCheckBox("deep", page);
  tabs->addTab(page, "Inner");
  // The nested controls were added after the load had locked the tabs, so the pane is told once
  // more that the lock is closed and passes over them too.
  pane_->authorizationViewDidDeauthorize(nullptr);

  QColor disabled = QApplication::palette().color(QPalette::Disabled, QPalette::Text);
  QColor normal = QApplication::palette().color(QPalette::Active, QPalette::Text);
  // Checks the whole pane in one state. It is called after each turn of the lock, so opening must
  // undo everything that closing did.
  auto locked = [&](bool expectLocked) {
    for (QWidget* container :
         {find<QWidget>("generalTabContainerView"), find<QWidget>("actionsTabContainerView")}) {
      for (QLabel* label : container->findChildren<QLabel*>()) {
        EXPECT_TRUE(label->isEnabled()) << label->text().toStdString();
        EXPECT_EQ(label->palette().color(QPalette::Active, QPalette::WindowText),
                  expectLocked ? disabled : normal)
            << label->text().toStdString();
      }
    }
    EXPECT_TRUE(field->isEnabled());
    EXPECT_EQ(field->palette().color(QPalette::Active, QPalette::Text),
              expectLocked ? disabled : normal);
    for (QWidget* control : std::initializer_list<QWidget*>{
             check, find<QCheckBox>("showsLockScreenCheckBox"),
             find<QComboBox>("showsOSXLockScreenPopUpButton"),
             find<QButtonGroup>("detectFacesOnlyMatrix")->button(0),
             find<QButtonGroup>("detectFacesOnlyMatrix")->button(1),
             find<QCheckBox>("playsUISoundsCheckbox"), find<QComboBox>("audioDevicePopUp"),
             find<QComboBox>("motionScriptPathPopUp"), find<QComboBox>("activationScriptPathPopUp"),
             find<QComboBox>("deactivationScriptPathPopUp")})
      EXPECT_EQ(control->isEnabled(), !expectLocked) << control->objectName().toStdString();
    // Outside the three containers nothing is locked.
    for (QWidget* outside : std::initializer_list<QWidget*>{
             find<QCheckBox>("showsStatusItemButton"), find<QPushButton>("signOutButton"),
             find<QPushButton>("prefsUninstallButton"), find<QPushButton>("sensorNameButton"),
             find<SNRecessedButtonCell>("statusButton"), find<QLineEdit>("accountField")})
      EXPECT_TRUE(outside->isEnabled()) << outside->objectName().toStdString();
    // This field has the same type as the nested one but lies outside the containers, so its
    // colour must stay normal in both states.
    EXPECT_EQ(find<QLineEdit>("accountField")->palette().color(QPalette::Active, QPalette::Text),
              normal);
  };
  locked(true);
  unlock();
  locked(false);

  // Locking again gives the rights back and locks the controls.
  QTest::mouseClick(find<tollan::AuthorizationView>("authorizationView")->lockButton(),
                    Qt::LeftButton);
  EXPECT_FALSE(find<tollan::AuthorizationView>("authorizationView")->isAuthorized());
  locked(true);
  // A quiet re-check that finds the kept right gone closes an open lock.
  unlock();
  // From here the authority refuses. recheck() must find that out without a click on the lock, and
  // the pane must follow as it does when the user closes it.
  authority_->answer = tollan::AuthorizationStatusDenied;
  find<tollan::AuthorizationView>("authorizationView")->lock()->recheck();
  locked(true);
}

// The lock over the real camera list: its check boxes and sliders take no edit while it is
// closed, also in rows rebuilt meanwhile, and take them again once it is open.
TEST_F(TollanPreferencePaneTest, TheLockHoldsTheCameraListsCheckBoxesAndSliders) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  tollan::test::ListedCameras cameras;
  cameras.cameras = {{"usb-Desk_Cam-video-index0", "Desk Cam"}};
  TollanPreferencePaneServices s = services();
  s.cameraList = [&](QWidget* container) {
    SNVideoDevicePreferenceController::Sources sources;
    sources.cameras = &cameras;
    sources.deviceFolder = "";
    sources.clipFolder = "";
    return tollan::makeCamerasTab(container, sources);
  };
  // Called on the base, because the fixture's own load() would build a new set of services without
  // the change above.
  PaneFixture::load(std::move(s));
  find<QTabWidget>("tabView")->setCurrentWidget(find<QWidget>("camerasTabContainerView"));
  auto* table = find<QWidget>("camerasTabContainerView")->findChild<QTableView*>();
  ASSERT_TRUE(table);
  // Looked up for each use, since a reload rebuilds the rows and the sliders in them.
  auto slider = [&](int row) {
    return qobject_cast<QSlider*>(table->indexWidget(table->model()->index(row, 2)));
  };
  auto checkBoxAt = [&](int row) {
    return table->visualRect(table->model()->index(row, 0)).center();
  };
  // Tries both ways of editing a row. The same steps run with the lock closed and open, so when
  // nothing is stored in the closed case, the lock is the reason and not a click that missed.
  auto edits = [&](int row) {
    // A click on the check box and a key on the slider, as the user gives them.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, checkBoxAt(row));
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QApplication::sendEvent(slider(row), &key);
  };
  // An edit that slipped past the lock would store an entry, so "videoDevices" must still be an
  // empty array after all rows have been tried.
  auto held = [&](int rows) {
    SCOPED_TRACE("locked");
    ASSERT_EQ(table->model()->rowCount(), rows);
    for (int row = 0; row < rows; ++row) {
      ASSERT_TRUE(slider(row));
      EXPECT_FALSE(slider(row)->isEnabled());
      EXPECT_FALSE(table->viewport()->isEnabled());
      edits(row);
    }
    EXPECT_EQ(storedSystemValue("videoDevices"), json::array());
  };
  held(1);
  // A camera plugged in while the lock is closed brings a row that is held too.
  cameras.cameras.push_back({"usb-Hall_Cam-video-index0", "Hall Cam"});
  // Rows built by this reload never saw the lock being closed, so the list has to apply the
  // present state to them itself.
  probe().reloadControls();
  held(2);

  unlock();
  EXPECT_TRUE(slider(1)->isEnabled());
  // Edits the row that was added under the closed lock, to show that opening reaches it as well.
  edits(1);
  const json stored = storedSystemValue("videoDevices");
  ASSERT_TRUE(stored.is_array()) << stored;
  // Editing one camera stores an entry for both, so the second camera is found at place 1. The
  // click enabled it, and the one key step put its sensitivity at 0.75.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1]["enabled"], true);
  EXPECT_EQ(stored[1]["motionSensitivity"], 0.75);
}

TEST_F(TollanPreferencePaneTest, TheLockHandsItsHandleToTheStoreAndTakesItBack) {
  // Records the handles in order instead of using them; the test compares pointers and never looks
  // inside.
  class Store : public SNSensorDefaultsInFolder<SNSensorDefaults> {
   public:
    using SNSensorDefaultsInFolder::SNSensorDefaultsInFolder;
    void setAuthorization(const void* authorization) override { handles.push_back(authorization); }
    std::vector<const void*> handles;
  };
  auto store = SNSensorDefaults::create<Store>(folder_ / "system");
  // Must come before the load, during which the pane hands over its handle.
  useSystemStore(store);
  load();
  ASSERT_EQ(store->handles.size(), 1u);
  EXPECT_NE(store->handles[0], nullptr);
  EXPECT_EQ(store->handles[0],
            find<tollan::AuthorizationView>("authorizationView")->authorization());
  EXPECT_EQ(probe().authorization(), store->handles[0]);
  pane_.reset();
  window_.reset();
  // As the pane goes it must hand over null, or the store would keep a pointer to an authorization
  // that no longer exists.
  ASSERT_EQ(store->handles.size(), 2u);
  EXPECT_EQ(store->handles[1], nullptr);
}

TEST_F(TollanPreferencePaneTest, TheNameButtonFollowsTheNameUpToTheLabelsEdge) {
  SNSensorDefaults::systemDefaults().setValuesForKeys({{SNUserDefaultsTokenKey, "t"},
                                                       {SNUserDefaultsServerSensorIDKey, 5},
                                                       {SNUserDefaultsSensorNameKey, "Mac"}});
  load();
  // Taken with the short name in place, to compare with after the long one: only the button's x
  // may change.
  QRect frame = find<QLabel>("sensorNameField")->geometry();
  int buttonY = find<QPushButton>("sensorNameButton")->y();
  QSize buttonSize = find<QPushButton>("sensorNameButton")->size();
  // The button sits where the text ends, not where the label ends. With a label at x 20 and a text
  // 30 wide, it stands at 50.
  EXPECT_EQ(find<QPushButton>("sensorNameButton")->x(),
            frame.x() + find<QLabel>("sensorNameField")->sizeHint().width());
  EXPECT_LT(find<QPushButton>("sensorNameButton")->x(), frame.x() + frame.width());

  const QString longName = "The Quite Remarkably Long Name Of The Computer In The Attic";
  SNSensorDefaults::systemDefaults().setValue(longName.toStdString(), SNUserDefaultsSensorNameKey);
  // Cut with an ellipsis within the label, the whole name in the tooltip.
  const QString shown = find<QLabel>("sensorNameField")->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // With the ellipsis taken off, the rest must be an unchanged beginning of the full name.
  EXPECT_TRUE(longName.startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_LE(find<QLabel>("sensorNameField")->fontMetrics().horizontalAdvance(shown),
            find<QLabel>("sensorNameField")->contentsRect().width());
  EXPECT_EQ(find<QLabel>("sensorNameField")->toolTip(), longName);
  // The label's edge is the limit. For a label at x 20 and 200 wide, a text 230 wide would put the
  // button at 250, but it stops at 220.
  EXPECT_EQ(find<QPushButton>("sensorNameButton")->x(),
            std::min(frame.x() + find<QLabel>("sensorNameField")->sizeHint().width(),
                     frame.x() + frame.width()));
  // The label keeps its frame; the button keeps everything but its x.
  EXPECT_EQ(find<QLabel>("sensorNameField")->geometry(), frame);
  EXPECT_EQ(find<QPushButton>("sensorNameButton")->y(), buttonY);
  EXPECT_EQ(find<QPushButton>("sensorNameButton")->size(), buttonSize);
}

// Changes the store behind the pane's back and reads the widgets at once, with no waiting: the
// observer must do its work before setValue returns.
TEST_F(TollanPreferencePaneTest, TheStoreObserverFollowsTokenUsernameAndName) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"},
       {SNUserDefaultsServerSensorIDKey, 5},
       {SNUserDefaultsUsernameKey, "ann@example.com"}});
  load();
  EXPECT_EQ(find<QLineEdit>("accountField")->text(), "ann@example.com");
  SNSensorDefaults& store = SNSensorDefaults::systemDefaults();
  store.setValue("bob@example.com", SNUserDefaultsUsernameKey);
  EXPECT_EQ(find<QLineEdit>("accountField")->text(), "bob@example.com");
  store.setValue("Attic", SNUserDefaultsSensorNameKey);
  EXPECT_EQ(find<QLabel>("sensorNameField")->text(), "Attic");
  // A new token that is not empty leaves the signed-in view in place.
  store.setValue("new", SNUserDefaultsTokenKey);
  EXPECT_EQ(shownView(), find<QWidget>("preferencesView"));
  // While the pane is open, an empty token signs out just as a removed one does.
  for (json token : {json(""), json(nullptr)}) {
    // Signed in again, in a pane loaded afresh.
    store.setValuesForKeys({{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
    pane_.reset();
    window_.reset();
    load();
    ASSERT_EQ(shownView(), find<QWidget>("preferencesView"));
    store.setValue(token, SNUserDefaultsTokenKey);
    EXPECT_EQ(shownView(), find<QWidget>("notSignedInView")) << token;
  }
}

// Only components status 1 together with daemon status 1 or 2 counts as connected. The table
// varies one side at a time and includes 7, a daemon status above the others, which must not pass
// for connected.
TEST_F(TollanPreferencePaneTest, TheStatusButtonSaysConnectedOnlyForARunningConnectedSystem) {
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  load();
  struct Case {
    int components;
    json daemon;  // null: a notification without the key
    bool connected;
  } cases[] = {
      {1, 1, true},  {1, 2, true},  {1, 0, false},       {1, 3, false}, {1, 4, false},
      {1, 5, false}, {1, 6, false}, {4, 2, false},       {5, 1, false}, {5, 2, false},
      {1, 7, false}, {1, 2, true},  {1, nullptr, false},
  };
  QRect title = find<QLabel>("tollanTitleTextField")->geometry();
  for (const Case& c : cases) {
    // Set before the post, because the pane asks for the components status anew when the daemon's
    // notification arrives; the wait below needs both new values together.
    components_ = c.components;
    json info = c.daemon.is_null() ? json::object() : json({{"SNSensorDaemonStatusKey", c.daemon}});
    connection().postNotification("SNSensorDaemonStatusDidChangeNotification", info);
    // A notification without the key must be read as 0. The case before it leaves the status at 2,
    // so an ignored notification would show as a wait that fails.
    int expected = c.daemon.is_null() ? 0 : c.daemon.get<int>();
    ASSERT_TRUE(waitUntil([&] {
      return probe().status() == SNSensorSystemStatus{c.components, expected};
    })) << c.components
        << "/" << c.daemon;
    EXPECT_EQ(find<SNRecessedButtonCell>("statusButton")->text(),
              c.connected ? "Connected" : "Not connected")
        << c.components << "/" << c.daemon;
    EXPECT_EQ(find<SNRecessedButtonCell>("statusButton")->warningStyle(), !c.connected);
    // The header lays itself out again before it is next drawn.
    QCoreApplication::processEvents();
    QRect button = find<SNRecessedButtonCell>("statusButton")->geometry();
    // "Connected" and "Not connected" differ in width, so the button must be resized to its text
    // and centred under the title again. One unit of slack allows for rounding to whole pixels.
    EXPECT_NEAR(button.x() + button.width() * 0.5, title.x() + title.width() * 0.5, 1.0);
    EXPECT_EQ(button.size(), find<SNRecessedButtonCell>("statusButton")->sizeHint());
  }
}

TEST_F(TollanPreferencePaneTest, AStatusFromAnotherUserIsIgnoredWithAWarning) {
  // Taking on another user's ID needs root, so the test is skipped for an ordinary user.
  if (::geteuid() != 0)
    GTEST_SKIP() << "posting as another user needs root";
  SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
  load();
  connection().postNotification("SNSensorDaemonStatusDidChangeNotification",
                                {{"SNSensorDaemonStatusKey", 2}});
  // Sets a known status, accepted from the pane's own user. The foreign post carries 3, so a pane
  // that took it in would show the difference.
  ASSERT_TRUE(waitUntil([&] { return probe().status().daemonStatus == 2; }));

  tollan::SystemLogCapture log;
  std::string command = std::string(TOLLAN_BUS_TEST_POSTER) +
                        " 65534 SNSensorDaemonStatusDidChangeNotification "
                        "'{\"SNSensorDaemonStatusKey\": 3}' >/dev/null";
  // The poster stays on the bus until its input closes, so the bus can still name its user.
  FILE* poster = ::popen(command.c_str(), "w");
  ASSERT_NE(poster, nullptr);
  // The fixture's own observer hears posts from any user. Once it has this one, the bus has
  // delivered it, and an unchanged pane means ignored rather than not yet arrived.
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& n : heard("SNSensorDaemonStatusDidChangeNotification")) {
      if (n.senderUid && *n.senderUid == 65534)
        return true;
    }
    return false;
  }));
  // Gives the pane's own observer time to handle the post as well, while the poster is still on
  // the bus to be asked about.
  waitAWhile(50ms);
  // Closing the pipe ends the poster's input and so the poster itself; a zero status shows that it
  // ran without an error.
  EXPECT_EQ(::pclose(poster), 0);
  EXPECT_EQ(probe().status().daemonStatus, 2);
  EXPECT_EQ(find<SNRecessedButtonCell>("statusButton")->text(), "Connected");
  tollan::systemLogFlush();
  EXPECT_TRUE(log.contains("Ignored SNSensorDaemonStatusDidChangeNotification from uid 65534"));
  EXPECT_TRUE(log.contains("\t3 [PC] "));
}

}  // namespace
