// The pane's sign-in in the sandbox: the real account requests against the fake service over real
// TLS, and the pane's own store writing through pkexec (a stand-in bound over /usr/bin/pkexec)
// and the real TollanPreferencesHelper into /usr/local/tollan. Each way a sign-in ends, what it
// leaves in the settings files, and the log lines, which never carry the token or the password.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/settings/SNAuthorizedSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/authorization/testing/FakeAuthority.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/plist/Plist.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/testing/PaneProbe.h"
#include "prefpane/widgets/SNPreferencesAlert.h"
#include "testing/fake_service/FakeService.h"
#include "testing/files/TestFolder.h"
#include "testing/qt/Wait.h"
#include "testing/sandbox/SandboxSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tollan::TestFolder;
using tollan::fake::FakeAccount;
using tollan::fake::FakeService;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ann@example.com";
// The password and the token hold characters that a URL has to escape, such as & and % in one and
// +, / and = in the other. The typed form and the escaped form therefore differ, and the log check
// in TearDown has both to look for.
constexpr const char* kPassword = "pa55:W0rd&%x";
constexpr const char* kToken = "T0k3n+Zq9/xY7=vu";
constexpr const char* kSettingsFile = "/usr/local/tollan/com.kelvane.tollan.plist";
// The token has a file of its own beside the other settings, so the tests check the two files
// separately: a failed sign-in must not create this one.
constexpr const char* kTokenFile = "/usr/local/tollan/com.kelvane.tollan.private.plist";

// A file that does not exist reads as an empty string, so TearDown can search both settings files
// even after a sign-in that stored nothing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using tollan::waitAWhile;

// The account's round trips go through real TLS to the fake service and through the helper.
bool waitUntil(const std::function<bool()>& done) {
  // Callers assert the result, so a round trip that takes longer than 20 seconds fails the test at
  // the wait and not at a later check.
  return tollan::waitUntil(done, 20000ms);
}

// The fixture swaps process-wide things: the retry pause, the two default stores and
// /usr/bin/pkexec itself. SetUp installs them before a pane exists, and TearDown takes them away
// only once the pane is gone.
class TollanPreferencePaneAccountSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before anything outside the fixture is touched. GoogleTest still runs
    // TearDown after it, which is why active_ exists.
    if (!tollan::sandbox::isInside())
      GTEST_SKIP() << tollan::sandbox::kSkipReason;
    // Set before the first step that needs undoing. If an ASSERT further down leaves SetUp early,
    // TearDown still runs in full, and the pointers and optionals it resets may be empty.
    active_ = true;
    session_.emplace(loop_);
    usePause_.emplace(KVHTTPRetryPause::processDefault(), pause_);

    // The installed helper and a pkexec that grants (or refuses) without asking anyone.
    fs::remove(kSettingsFile);
    // The settings are at fixed paths that every test here uses, so an account stored by an
    // earlier test would otherwise make the pane start signed in. Removing a file that is not
    // there is no error.
    fs::remove(kTokenFile);
    fs::copy_file(TOLLAN_PREFERENCES_HELPER, "/usr/local/tollan/TollanPreferencesHelper",
                  fs::copy_options::overwrite_existing);
    fs::permissions("/usr/local/tollan/TollanPreferencesHelper", fs::perms(0755));
    pkexec_ = folder_ / "pkexec";
    // The script has to exist before the mount, because a bind mount needs an existing source
    // file.
    grantPrivileges(true);
    ASSERT_EQ(::mount(pkexec_.c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    systemStore_ = SNSensorDefaults::create<SNAuthorizedSensorDefaults>();
    // The override takes the store by reference, so the store is created first and outlives it.
    // TearDown releases the two in the opposite order.
    useSystemStore_.emplace(SNSensorDefaults::systemProcessDefault(), *systemStore_);
    // The user's own settings go to the test's folder; the system store above is the one that
    // writes to the real path through pkexec.
    userStore_ =
        SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorUserDefaults>>(folder_ / "user");
    useUserStore_.emplace(SNSensorDefaults::currentUserProcessDefault(), *userStore_);

    service_ = std::make_unique<FakeService>(tollan::sandbox::serviceOptions());
    std::string error;
    ASSERT_TRUE(service_->start(&error)) << error;
  }

  // The order matters: first the pane and its window, then a short turn of the loop for work still
  // queued, and only then the service and the stores which that work might use. Each override ends
  // before the store it was given. The log is searched after all this, so lines written during the
  // shutdown are covered too.
  void TearDown() override {
    if (!active_)
      return;
    pane_.reset();
    window_.reset();
    waitAWhile(50ms);
    service_.reset();
    useUserStore_.reset();
    userStore_.reset();
    useSystemStore_.reset();
    systemStore_.reset();
    ::umount("/usr/bin/pkexec");
    // The secrets, whole and in parts, as typed and as a URL carries them.
    EXPECT_EQ(tollan::sandbox::textsHolding(log_.lines(),
                                            tollan::sandbox::secretParts(kToken, kPassword)),
              std::vector<std::string>());
    // The password is never stored anywhere.
    for (const char* file : {kSettingsFile, kTokenFile})
      EXPECT_EQ(readFile(file).find(kPassword), std::string::npos) << file;
    usePause_.reset();
    session_.reset();
  }

  // Rewritten in place, so that the bind mount keeps showing it.
  void grantPrivileges(bool grant) {
    // Truncating keeps the same file behind the path. Writing a new file and renaming it over the
    // old one would leave the mount on the old script, and a test could no longer switch from
    // refusal to consent.
    std::ofstream out(pkexec_, std::ios::trunc);
    // With consent the script replaces itself with the fake pkexec and hands on its arguments
    // unchanged. Without it the script ends with 126, the status pkexec gives when the user
    // dismisses the dialog, and the helper never starts.
    out << "#!/bin/sh\n"
        << (grant ? std::string("exec ") + TOLLAN_FAKE_PKEXEC + " \"$@\"\n" : "exit 126\n");
    // Closing writes out the buffered text, so the whole script is in place before the pane can
    // run it.
    out.close();
    ::chmod(pkexec_.c_str(), 0755);
  }

  // Drops the accounts of the previous case first, so the service knows this one account
  // afterwards. A second account has to be added to service_ after this call, or it would be
  // cleared again.
  void addAccount(json alarmSystems) {
    service_->withAccounts([](std::vector<FakeAccount>& accounts) { accounts.clear(); });
    service_->addAccount(FakeAccount{kEmail, kPassword, kToken, std::move(alarmSystems)});
  }

  // Builds a fresh pane in a fresh window and takes it through its life in order: main view,
  // mainViewDidLoad, window shown, didSelect. The service and the default stores must already be
  // in place.
  void load() {
    window_ = std::make_unique<QMainWindow>();
    TollanPreferencePaneServices services;
    services.authority = std::make_shared<tollan::FakeAuthority>();
    // Opening a web page starts a program that does nothing, so no test brings up a browser.
    services.urlOpener = "/bin/true";
    services.componentsStatus = [] { return SNSensorComponentsStatusRunning; };
    pane_ = std::make_unique<TollanPreferencePane>(services);
    window_->setCentralWidget(pane_->assignMainView());
    pane_->mainViewDidLoad();
    window_->show();
    pane_->didSelect();
  }

  template <class T = QWidget>
  T* find(const char* name) const {
    T* found = paneWidget<T>(window_.get(), name);
    // ADD_FAILURE does not stop the test; it puts the widget's name in the report before the null
    // pointer goes back to the caller.
    if (!found)
      ADD_FAILURE() << "no " << name << " in the pane's window";
    return found;
  }
  TollanPreferencePaneProbe probe() { return TollanPreferencePaneProbe(*pane_); }

  // Uses the form as a person would and returns right after the click, while the requests still
  // run. The caller has to wait for idle() or for the name sheet.
  void signIn(const char* password) {
    find<QLineEdit>("usernameField")->setText(kEmail);
    find<QLineEdit>("passwordField")->setText(password);
    find<QPushButton>("signInButton")->click();
  }
  // The pane disables the Sign In button for the length of a sign-in, so the button tells when one
  // has ended, whether it succeeded or not.
  bool idle() const { return find<QPushButton>("signInButton")->isEnabled(); }
  // Asks whether the view is shown within its container, so the answer does not depend on the
  // window itself being on screen.
  bool showing(QWidget* view) const { return view->isVisibleTo(find<QWidget>("placeholderView")); }
  // Alerts that were already answered may still be children of the window, so hidden ones are
  // passed over.
  SNPreferencesAlert* openAlert() {
    for (auto* alert : window_->findChildren<SNPreferencesAlert*>())
      if (alert->isVisible())
        return alert;
    return nullptr;
  }
  // Reads the file itself and not the store's copy in memory, so a match proves that the helper
  // wrote it.
  json settingsFile() const { return tollan::plist::readDictionary(kSettingsFile); }
  json tokenFile() const { return tollan::plist::readDictionary(kTokenFile); }

  TestFolder folder_;
  tollan::RunLoop loop_{tollan::makeQtRunLoopBackend()};
  tollan::SystemLogCapture log_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<QMainWindow> window_;
  std::unique_ptr<TollanPreferencePane> pane_;
  std::string pkexec_;

 private:
  bool active_ = false;
  std::optional<tollan::sandbox::LoopAndBus> session_;
  FakeRetryPause pause_;
  std::optional<tollan::ScopedOverride<KVHTTPRetryPause>> usePause_;
  std::shared_ptr<SNSensorDefaults> systemStore_, userStore_;
  std::optional<tollan::ScopedOverride<SNSensorDefaults>> useSystemStore_, useUserStore_;
};

TEST_F(TollanPreferencePaneAccountSandboxTest, EachSignInEndsInTheStoredAccountOrItsAlert) {
  const std::string me = tollan::sandbox::ethernetID();
  // The service's records name this computer by this ID. With a malformed one, the cases that rely
  // on an existing record would test nothing.
  ASSERT_EQ(me.size(), 12u);
  struct Case {
    const char* name;
    const char* password;
    json alarmSystems;
    json otherAccountSystems;  // null: no other account
    std::string alertText;     // empty: the sign-in completes
    json stored;               // the settings file afterwards
  } cases[] = {
      {"a wrong password", "wrong", json::array({{{"id", 7}, {"sensors", json::array()}}}), nullptr,
       "Your e-mail address or password are unknown.  Please verify that you have entered the "
       "correct account information.",
       json::object()},
      {"an account without an alarm system", kPassword, json::array(), nullptr,
       "There is no alarm system in your Tollan account.  Please add one before signing in.",
       json::object()},
      {"a sensor in another account", kPassword,
       json::array({{{"id", 7}, {"sensors", json::array()}}}),
       json::array({{{"id", 9},
                     {"sensors",
                      json::array({{{"id", 90}, {"ethernet_id", me}, {"location", "Attic"}}})}}}),
       std::string("This Mac has already been added to another account.  Before signing in, "
                   "please remove it from the previous account at ") +
           TOLLAN_WEBSITE_ADDRESS + ".",
       json::object()},
      {"a named existing sensor", kPassword,
       json::array(
           {{{"id", 7},
             {"sensors", json::array({{{"id", 70}, {"ethernet_id", me}, {"location", "Den"}}})}}}),
       nullptr, "", json({{"username", kEmail}, {"sensorName", "Den"}, {"serverSensorID", 70}})},
      {"an unnamed existing sensor", kPassword,
       json::array({{{"id", 7},
                     {"sensors",
                      json::array({{{"id", 71}, {"ethernet_id", me}, {"location", nullptr}}})}}}),
       nullptr, "", json({{"username", kEmail}, {"serverSensorID", 71}})},
  };
  // Each case starts without settings files, with its own accounts and with a new pane, because
  // all of them run within one SetUp.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kSettingsFile);
    fs::remove(kTokenFile);
    addAccount(c.alarmSystems);
    // Has to follow addAccount, which empties the service's list.
    if (!c.otherAccountSystems.is_null())
      service_->addAccount(FakeAccount{"bob@example.com", "x", "B0B", c.otherAccountSystems});
    load();
    signIn(c.password);
    QDialog* sheet = find<QDialog>("chooseSensorNameWindow");
    // Stops at whichever comes first, the end of the sign-in or the question for a name. In the
    // case with the other account, alarm system 7 has no sensors, so the sheet appears. "Hall" is
    // sent, the service finds the ID under sensor 90 of the other account, and the alert follows.
    ASSERT_TRUE(waitUntil([&] { return idle() || sheet->isVisible(); }));
    if (sheet->isVisible()) {
      // No record of this computer in the account: it is named and created.
      find<QLineEdit>("chooseSensorNameField")->setText("Hall");
      find<QPushButton>("chooseSensorNameContinueButton")->click();
      ASSERT_TRUE(waitUntil([&] { return idle(); }));
    }
    if (c.alertText.empty()) {
      EXPECT_EQ(openAlert(), nullptr);
      EXPECT_TRUE(showing(find<QWidget>("preferencesView")));
      // A completed sign-in is released without any click, whereas the failures below are checked
      // after their alert has been answered.
      EXPECT_FALSE(probe().signInHeld());
      EXPECT_EQ(tokenFile(), json({{"token", kToken}}));
    } else {
      SNPreferencesAlert* alert = openAlert();
      ASSERT_NE(alert, nullptr);
      EXPECT_EQ(alert->text().toStdString(), "Could not sign in");
      EXPECT_EQ(alert->informativeText().toStdString(), c.alertText);
      EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
      alert->defaultButton_->click();
      EXPECT_FALSE(probe().signInHeld());
      EXPECT_FALSE(fs::exists(kTokenFile));
    }
    // Compares the whole dictionary, so a stray key fails as well. The sensor with a null location
    // must leave only the username and ID 71, with no sensorName at all.
    EXPECT_EQ(settingsFile(), c.stored);
    // The pane goes before the window that holds its view, and both go before the next round
    // removes the files.
    pane_.reset();
    window_.reset();
  }
}

// The service has no record of this computer: the pane asks for a name and registers it under
// the same token.
TEST_F(TollanPreferencePaneAccountSandboxTest, ANameIsAskedForAndRegisteredWithTheSameToken) {
  addAccount(json::array({{{"id", 7}, {"sensors", json::array()}}}));
  load();
  signIn(kPassword);
  QDialog* sheet = find<QDialog>("chooseSensorNameWindow");
  ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
  EXPECT_FALSE(idle()) << "the sign-in still runs behind the sheet";
  // Nothing may be registered before a name is given; otherwise the service would hold a nameless
  // record if the user never answered.
  EXPECT_TRUE(service_->requests("POST", "sensors.json").empty());
  find<QLineEdit>("chooseSensorNameField")->setText("Living Room");
  find<QPushButton>("chooseSensorNameContinueButton")->click();
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(openAlert(), nullptr);

  auto lists = service_->requests("GET", "alarm_systems.json");
  // The counts here and for the POST are exact, so a repeated request fails the test even if the
  // sign-in ends well.
  ASSERT_EQ(lists.size(), 2u);
  for (const auto& request : lists)
    EXPECT_EQ(request.queryValue("token"), kToken);
  auto posts = service_->requests("POST", "sensors.json");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].queryValue("token"), kToken);
  EXPECT_EQ(posts[0].json()["sensor"]["location"], "Living Room");
  json stored = settingsFile();
  EXPECT_EQ(stored["username"], kEmail);
  EXPECT_EQ(stored["sensorName"], "Living Room");
  // The service picks the ID, so only its type and sign can be checked.
  EXPECT_TRUE(stored["serverSensorID"].is_number_integer());
  EXPECT_GT(stored["serverSensorID"].get<int>(), 0);
  EXPECT_EQ(tokenFile(), json({{"token", kToken}}));
  EXPECT_TRUE(showing(find<QWidget>("preferencesView")));
}

// The administrator's consent is refused when the account would be stored: nothing is stored,
// the pane says so and stays signed out, and the sign-in lets go of the password at once.
TEST_F(TollanPreferencePaneAccountSandboxTest, ARefusedStoreKeepsTheSignedOutView) {
  const std::string me = tollan::sandbox::ethernetID();
  addAccount(json::array(
      {{{"id", 7},
        {"sensors", json::array({{{"id", 70}, {"ethernet_id", me}, {"location", "Den"}}})}}}));
  // SetUp has already mounted the script, so this changes what /usr/bin/pkexec does from here on.
  grantPrivileges(false);
  load();
  signIn(kPassword);
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  SNPreferencesAlert* alert = openAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text().toStdString(), "Could not store account information");
  EXPECT_EQ(alert->informativeText().toStdString(),
            std::string("Tollan could not store your account information.  Please restart System "
                        "Preferences and try again.\n\nIf the issue persists, contact ") +
                TOLLAN_SUPPORT_ADDRESS + ".");
  // Checked while the alert is still open: here the sign-in is not kept until OK is clicked.
  EXPECT_FALSE(probe().signInHeld());
  // The reload of the unchanged files keeps the signed-out view.
  waitAWhile(300ms);
  EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
  EXPECT_FALSE(fs::exists(kTokenFile));
  // The token must be gone from memory too, not just missing from the file, or the pane could take
  // the computer for signed in.
  EXPECT_EQ(SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsTokenKey), nullptr);
  alert->defaultButton_->click();

  // With consent, signing in and out again goes through the real helper.
  grantPrivileges(true);
  // Uses the same pane again, which shows that the refusal left the form and the store in working
  // order.
  signIn(kPassword);
  ASSERT_TRUE(waitUntil([&] { return idle(); }));
  ASSERT_TRUE(showing(find<QWidget>("preferencesView")));
  find<QPushButton>("signOutButton")->click();
  ASSERT_NE(openAlert(), nullptr);
  openAlert()->defaultButton_->click();
  EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
  // The address comes from the account just removed: the settings file checked below no longer has
  // it.
  EXPECT_EQ(find<QLineEdit>("usernameField")->text().toStdString(), kEmail);
  // Signing out removes the username and the sensor ID but keeps the name "Den".
  EXPECT_EQ(settingsFile(), json({{"sensorName", "Den"}}));
  EXPECT_EQ(tokenFile(), json::object());
}

}  // namespace
