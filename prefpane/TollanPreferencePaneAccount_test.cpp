// The pane's account flows on the real widgets under Qt's offscreen platform: the alert for each
// failure code, sign-out, the rename sheet and what the pane shows when the store refuses a
// write. The requests' reports are given to the pane as the requests would give them; the
// sign-ins against the fake service run in the sandbox (TollanPreferencePaneAccount_sandbox_test).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/authorization/testing/FakeAuthority.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/testing/PaneFixture.h"
#include "prefpane/widgets/SNPreferencesAlert.h"
#include "testing/files/TestFolder.h"

namespace {

using json = nlohmann::json;
using tollan::TestFolder;
using namespace std::chrono_literals;
using tollan::waitAWhile;
using tollan::waitUntil;

// The system store in the test's folder; its writes can be refused, as the privileged writer
// refuses them when the administrator's consent is missing. It counts the writes it is asked for.
class RefusingStore : public SNSensorDefaultsInFolder<SNSensorDefaults> {
 public:
  using SNSensorDefaultsInFolder::SNSensorDefaultsInFolder;
  // Can be switched in the middle of a test, so an account can be stored first and a later write
  // refused.
  bool refuses = false;
  // Holds each dictionary the store tried to write, refused ones included, because it is recorded
  // before refuses is looked at.
  std::vector<json> writes;

 protected:
  // Replaces only the last step of a change, the writing of the file. A refusal returns false and
  // leaves the file as it was, so a later reload finds the old values again.
  bool _writePrefsToFile(const json& values) override {
    writes.push_back(values);
    if (refuses)
      return false;
    return SNSensorDefaultsInFolder::_writePrefsToFile(values);
  }
};

// The tests compare the whole list, so an extra button, a missing one or another order fails.
std::vector<std::string> buttonTitles(QMessageBox* box) {
  std::vector<std::string> titles;
  for (QAbstractButton* button : box->buttons())
    titles.push_back(button->text().toStdString());
  return titles;
}

// Runs the pending events after the click, so what follows from the alert's end has happened when
// this returns. It leaves the loop at once, since the click may have closed the box. False means
// that no button has this title, and most callers assert on it.
bool clickButton(QMessageBox* box, const std::string& title) {
  for (QAbstractButton* button : box->buttons()) {
    if (button->text().toStdString() == title) {
      button->click();
      QApplication::processEvents();
      return true;
    }
  }
  return false;
}

const std::string kSupport = TOLLAN_SUPPORT_ADDRESS;
const std::string kWebSite = TOLLAN_WEBSITE_ADDRESS;
// Built from kSupport, so it has to stay below it: strings at this level are initialized in the
// order in which they are defined.
const std::string kStoreRefusedText =
    "Tollan could not store your account information.  Please restart System Preferences and try "
    "again.\n\nIf the issue persists, contact " +
    kSupport + ".";

// Tests drive the pane in two ways: by clicking its widgets, and by calling the methods through
// which the requests report to it. PaneProbe puts the pane into the state it would have during a
// sign-in, so most tests need no request at all.
class TollanPreferencePaneAccountTest : public tollan::test::PaneFixture {
 protected:
  void SetUp() override {
    PaneFixture::SetUp();
    // An ASSERT that fails in the base SetUp returns only from that function, so the failure has
    // to be looked for here before its results are used.
    if (HasFatalFailure())
      return;
    store_ = SNSensorDefaults::create<RefusingStore>(folder_ / "system");
    // Has to happen before load(), so that the pane finds this store when it starts.
    useSystemStore(store_);
  }

  // Call this before load() for a pane that opens signed in.
  void storeAccount() {
    ASSERT_TRUE(store_->setValuesForKeys({{SNUserDefaultsUsernameKey, "ann@example.com"},
                                          {SNUserDefaultsTokenKey, "T0k3n"},
                                          {SNUserDefaultsSensorNameKey, "Office"},
                                          {SNUserDefaultsServerSensorIDKey, 31}}));
    // Lets the store's reload after its own write pass, so that it does not arrive in the middle
    // of a test.
    waitAWhile(50ms);
    // Forgets this setup write, so a test that counts writes sees only those its own actions
    // caused.
    store_->writes.clear();
  }

  // Hides the base method of the same name and passes it a fixed set of services, in which the
  // components always report that they run and opening a page does nothing.
  void load() {
    TollanPreferencePaneServices services;
    services.authority = std::make_shared<tollan::FakeAuthority>();
    services.urlOpener = "/bin/true";
    services.componentsStatus = [] { return SNSensorComponentsStatusRunning; };
    PaneFixture::load(std::move(services));
  }

  // The alert that is open on the pane's window now, if any.
  SNPreferencesAlert* openAlert() {
    for (auto* alert : window_->findChildren<SNPreferencesAlert*>())
      if (alert->isVisible())
        return alert;
    return nullptr;
  }

  bool showing(QWidget* view) const { return view->isVisibleTo(find<QWidget>("placeholderView")); }
  // What another process reading the files would see.
  json stored(const std::string& key) {
    // Builds a new store for each call, so the value comes from the files and not from what store_
    // holds in memory. The two can differ after a refused write.
    return SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder_ / "system")
        ->valueForKey(key);
  }
  // Clicks OK of the next application-modal alert once it runs, noting its texts.
  void answerNextModalAlert(std::string* message, std::string* text, bool* applicationModal) {
    // Has to be called before the step that opens the alert, because that step returns only once
    // the alert has been answered. The timer keeps firing in the alert's own event loop. It
    // belongs to the pane, so it goes with the pane if no alert ever comes.
    auto* timer = new QTimer(pane_.get());
    timer->setInterval(10);
    // The pointers are copied into the handler, so the caller's variables must live until the
    // alert has been answered.
    QObject::connect(timer, &QTimer::timeout, [=] {
      auto* alert = qobject_cast<SNPreferencesAlert*>(QApplication::activeModalWidget());
      if (!alert)
        return;
      // Stopped before the click, since clickButton runs pending events and the timer could
      // otherwise fire again for the same alert.
      timer->stop();
      timer->deleteLater();
      *message = alert->text().toStdString();
      *text = alert->informativeText().toStdString();
      *applicationModal = alert->windowModality() == Qt::ApplicationModal;
      clickButton(alert, "OK");
    });
    timer->start();
  }

  std::shared_ptr<RefusingStore> store_;
};

// The same number means different things in the two requests: code 1 is a wrong address or
// password from the token request, but a server problem from the registration. Code 99 takes the
// fallback text in both.
TEST_F(TollanPreferencePaneAccountTest, EachSignInFailureHasItsTextAndReleasesTheSignIn) {
  struct Case {
    bool token;  // a failure of the token request, else of the registration
    int code;
    std::string text;
  } cases[] = {
      {true, 0,
       "Tollan could not communicate with the server.  Please make sure that your internet "
       "connection is available."},
      {true, 1,
       "Your e-mail address or password are unknown.  Please verify that you have entered the "
       "correct account information."},
      {true, 99, "Tollan encountered an unknown error."},
      {false, 0,
       "Tollan could not reach the server.  Please make sure that your internet connection is "
       "available."},
      {false, 1,
       "Tollan could not communicate with the server.  Please try again later or contact " +
           kSupport + "."},
      {false, 2,
       "This Mac has already been added to another account.  Before signing in, please remove "
       "it from the previous account at " +
           kWebSite + "."},
      {false, 3,
       "There is no alarm system in your Tollan account.  Please add one before signing in."},
      {false, 99, "Tollan encountered an unknown error."},
  };
  load();
  // All cases run on one pane, so each also shows that the failure before it left the form ready
  // for another sign-in.
  for (const Case& c : cases) {
    SCOPED_TRACE((c.token ? "token " : "registration ") + std::to_string(c.code));
    auto registration = SNSensorRegistration::create();
    if (c.token) {
      // No token is given here, because this failure comes before there is one. A registration
      // failure comes later, so the other branch starts with a token.
      probe().beginSignIn("ann@example.com");
      pane_->tokenRequestCouldNotReceiveTokenForUser("ann@example.com", c.code);
    } else {
      probe().beginSignIn("ann@example.com", "T0k3n");
      // The pane has to hold the same registration that reports the failure below, as it would
      // after starting one itself.
      probe().useRegistration(registration);
      pane_->sensorRegistrationDidFailWithError(*registration, c.code);
    }
    SNPreferencesAlert* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal) << "a sheet on the pane's window";
    EXPECT_EQ(alert->text().toStdString(), "Could not sign in");
    EXPECT_EQ(alert->informativeText().toStdString(), c.text);
    EXPECT_EQ(buttonTitles(alert), std::vector<std::string>{"OK"});
    // The form is usable again while the alert is up; the sign-in goes when it ends.
    EXPECT_FALSE(find<QLineEdit>("usernameField")->isReadOnly());
    EXPECT_TRUE(find<QPushButton>("signInButton")->isEnabled());
    EXPECT_FALSE(find<QLabel>("progressTextField")->isVisible());
    // The sign-in is still held while its alert is open and goes when OK is clicked, so both sides
    // of the click are checked.
    EXPECT_TRUE(probe().signInHeld());
    ASSERT_TRUE(clickButton(alert, "OK"));
    EXPECT_FALSE(probe().signInHeld());
  }
  EXPECT_TRUE(store_->writes.empty()) << "a failed sign-in stores nothing";
}

TEST_F(TollanPreferencePaneAccountTest, WhileSigningInTheFormWaits) {
  load();
  // Puts the pane into its signing-in state without sending a request, so nothing can end that
  // state during the checks.
  probe().beginSignIn("ann@example.com");
  EXPECT_TRUE(find<QLabel>("progressTextField")->isVisible());
  EXPECT_EQ(find<QLabel>("progressTextField")->text().toStdString(), "Signing in...");
  EXPECT_TRUE(find<QProgressBar>("progressIndicator")->isVisible());
  // A progress bar whose minimum and maximum are both 0 shows a busy animation instead of a share
  // of work done.
  EXPECT_EQ(find<QProgressBar>("progressIndicator")->maximum(), 0) << "spinning";
  EXPECT_TRUE(find<QLineEdit>("usernameField")->isReadOnly());
  EXPECT_TRUE(find<QLineEdit>("passwordField")->isReadOnly());
  EXPECT_EQ(find<QLineEdit>("passwordField")->echoMode(), QLineEdit::Password);
  // Every button that could start something else during a sign-in must be off, not only Sign In.
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
           find<QPushButton>("signInButton"), find<QAbstractButton>("purchaseButton"),
           find<QPushButton>("notSignedInUninstallButton")})
    EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();

  // Must undo each change checked above. A widget left out would stay locked after the first
  // failed sign-in.
  probe().endSigningIn();
  EXPECT_FALSE(find<QLabel>("progressTextField")->isVisible());
  EXPECT_FALSE(find<QProgressBar>("progressIndicator")->isVisible());
  EXPECT_FALSE(find<QLineEdit>("usernameField")->isReadOnly());
  EXPECT_FALSE(find<QLineEdit>("passwordField")->isReadOnly());
  for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{
           find<QPushButton>("signInButton"), find<QAbstractButton>("purchaseButton"),
           find<QPushButton>("notSignedInUninstallButton")})
    EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
}

TEST_F(TollanPreferencePaneAccountTest, TheChooseNameSheetTakesOnlyAName) {
  load();
  auto registration = SNSensorRegistration::create();
  probe().useRegistration(registration);
  // Given to the pane directly, as a registration would report that the account has no record of
  // this computer.
  pane_->sensorRegistrationNeedsSensorName(*registration);
  QDialog* sheet = find<QDialog>("chooseSensorNameWindow");
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_TRUE(find<QPushButton>("chooseSensorNameContinueButton")->isEnabled());
  EXPECT_FALSE(find<QProgressBar>("chooseSensorNameProgressIndicator")->isVisible());
  EXPECT_FALSE(find<QLineEdit>("chooseSensorNameField")->isReadOnly());

  // An empty name only beeps; the sheet has no way out but a name.
  find<QPushButton>("chooseSensorNameContinueButton")->click();
  EXPECT_TRUE(sheet->isVisible());
  // Qt calls reject() when Escape is pressed in a dialog, so this stands for the key.
  sheet->reject();
  EXPECT_TRUE(sheet->isVisible()) << "Escape does not close it";
  // The button would be disabled if the empty name had started a registration, so this shows that
  // the sheet still waits.
  EXPECT_TRUE(find<QPushButton>("chooseSensorNameContinueButton")->isEnabled());
}

TEST_F(TollanPreferencePaneAccountTest, SignOutAsksThenRemovesTheAccountInOneWrite) {
  storeAccount();
  load();
  ASSERT_TRUE(showing(find<QWidget>("preferencesView")));

  // Cancel changes nothing.
  find<QPushButton>("signOutButton")->click();
  SNPreferencesAlert* alert = openAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text().toStdString(), "Are you sure you want to sign out?");
  EXPECT_EQ(alert->informativeText().toStdString(),
            "You won't be able to activate this Mac until you sign in again.");
  EXPECT_EQ(buttonTitles(alert), (std::vector<std::string>{"Sign Out", "Cancel"}));
  ASSERT_TRUE(clickButton(alert, "Cancel"));
  // Signing out is only prepared by the first click; the store must not be asked for a write
  // before "Sign Out" is confirmed.
  EXPECT_TRUE(store_->writes.empty());
  EXPECT_TRUE(showing(find<QWidget>("preferencesView")));

  find<QPushButton>("signOutButton")->click();
  // The cancelled alert is hidden by now, so openAlert finds the new one.
  ASSERT_TRUE(clickButton(openAlert(), "Sign Out"));
  // One write for the whole removal means that no reader can find half an account. Of the four
  // stored values only the name "Office" is left in it.
  ASSERT_EQ(store_->writes.size(), 1u);
  EXPECT_EQ(store_->writes[0], json({{"sensorName", "Office"}}));
  EXPECT_EQ(stored(SNUserDefaultsTokenKey), nullptr);
  // The store answers -1 when no sensor ID is stored, so this means that the ID is gone.
  EXPECT_EQ(stored(SNUserDefaultsServerSensorIDKey), -1);
  EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
  EXPECT_EQ(find<QLineEdit>("usernameField")->text().toStdString(), "ann@example.com");
}

TEST_F(TollanPreferencePaneAccountTest, ARefusedSignOutKeepsTheSignedInView) {
  storeAccount();
  load();
  // Set after load(), so the account is in the file and only the sign-out is refused.
  store_->refuses = true;
  find<QPushButton>("signOutButton")->click();
  ASSERT_TRUE(clickButton(openAlert(), "Sign Out"));
  // The question has been answered and is hidden, so this is the second alert, the one about the
  // refused write.
  SNPreferencesAlert* alert = openAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text().toStdString(), "Could not store account information");
  EXPECT_EQ(alert->informativeText().toStdString(), kStoreRefusedText);
  EXPECT_EQ(buttonTitles(alert), std::vector<std::string>{"OK"});
  EXPECT_TRUE(showing(find<QWidget>("preferencesView")));
  // The reload of the unchanged file brings the account back, and the view stays.
  ASSERT_TRUE(waitUntil([&] {
    // Waits for both the field and the store, because the sign-out takes the values out of memory
    // first and the reload brings them back a little later.
    return find<QLineEdit>("accountField")->text() == "ann@example.com" &&
           store_->valueForKey(SNUserDefaultsTokenKey) == "T0k3n";
  }));
  EXPECT_TRUE(showing(find<QWidget>("preferencesView")));
  EXPECT_EQ(stored(SNUserDefaultsTokenKey), "T0k3n");
  ASSERT_TRUE(clickButton(alert, "OK"));
}

// The codes are reported while the sheet is open. Each alert must leave the sheet open and its
// controls enabled, so the user can correct the name or cancel. Codes 1 and 2 share one text.
TEST_F(TollanPreferencePaneAccountTest, EachRenameFailureHasItsTextAndLeavesTheSheetUsable) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {0,
       "The server could not be contacted.  Are you sure your Internet connection is "
       "available?"},
      {1, "The server returned an unexpected response.  Please contact " + kSupport + "."},
      {2, "The server returned an unexpected response.  Please contact " + kSupport + "."},
      {99, "An unknown error occurred."},
  };
  storeAccount();
  load();
  find<QPushButton>("sensorNameButton")->click();
  QDialog* sheet = find<QDialog>("changeSensorNameWindow");
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_TRUE(find<QLineEdit>("changeSensorNameField")->text().isEmpty())
      << "the pane does not fill it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Filled again for each case, so none depends on what the previous failure left in the field.
    find<QLineEdit>("changeSensorNameField")->setText("Hall");
    std::string message, text;
    bool applicationModal = false;
    // Prepared ahead of the report in the next statement, which does not return before someone
    // clicks OK.
    answerNextModalAlert(&message, &text, &applicationModal);
    pane_->sensorRenamerDidFailToRenameSensorWithError(*SNSensorRenamer::create(), c.code);
    EXPECT_EQ(message, "Could not change the location of this Mac");
    EXPECT_EQ(text, c.text);
    // This alert blocks the whole application, unlike the sign-in alerts, which are sheets on the
    // pane's window. That is why it has to be answered from a timer.
    EXPECT_TRUE(applicationModal);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_FALSE(find<QLineEdit>("changeSensorNameField")->isReadOnly());
    EXPECT_TRUE(find<QPushButton>("changeSensorNameContinueButton")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("changeSensorNameCancelButton")->isEnabled());
    EXPECT_FALSE(find<QProgressBar>("changeSensorNameProgressIndicator")->isVisible());
  }
  // A failed rename must not reach the store: the file still has the old name, not "Hall".
  EXPECT_EQ(stored(SNUserDefaultsSensorNameKey), "Office");
}

// With no sensor ID stored the rename fails before it starts; the sheet must come back usable
// and still close.
TEST_F(TollanPreferencePaneAccountTest, RenamingWithoutASensorIDLeavesTheSheetUsable) {
  storeAccount();
  load();
  // Done after load(), so the pane is already signed in and only the ID is missing when the rename
  // begins.
  ASSERT_TRUE(store_->setValue(-1, SNUserDefaultsServerSensorIDKey));
  find<QPushButton>("sensorNameButton")->click();
  QDialog* sheet = find<QDialog>("changeSensorNameWindow");

  // An empty name only beeps.
  find<QPushButton>("changeSensorNameContinueButton")->click();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(find<QPushButton>("changeSensorNameContinueButton")->isEnabled());

  find<QLineEdit>("changeSensorNameField")->setText("Hall");
  std::string message, text;
  bool applicationModal = false;
  answerNextModalAlert(&message, &text, &applicationModal);
  // The click returns only after the alert has been answered, so message and text are filled when
  // they are compared.
  find<QPushButton>("changeSensorNameContinueButton")->click();
  EXPECT_EQ(message, "Could not change the location of this Mac");
  // The same text as for codes 1 and 2 of a failed rename, though no request was reported here.
  EXPECT_EQ(text, "The server returned an unexpected response.  Please contact " + kSupport + ".");
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_FALSE(find<QLineEdit>("changeSensorNameField")->isReadOnly());
  EXPECT_TRUE(find<QPushButton>("changeSensorNameContinueButton")->isEnabled());
  // An ASSERT because click() does nothing on a disabled button, and the closing checked below
  // would then fail for another reason.
  ASSERT_TRUE(find<QPushButton>("changeSensorNameCancelButton")->isEnabled());
  EXPECT_EQ(find<QPushButton>("changeSensorNameCancelButton")->property("tag").toInt(), 1);
  find<QPushButton>("changeSensorNameCancelButton")->click();
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(TollanPreferencePaneAccountTest, ARenameIsStoredAndARefusedOneShowsTheStoredName) {
  storeAccount();
  load();
  QDialog* sheet = find<QDialog>("changeSensorNameWindow");

  find<QPushButton>("sensorNameButton")->click();
  // Reports success with the new name, as the renamer would. The pane then stores the name, closes
  // the sheet and updates its label.
  pane_->sensorRenamerDidRenameSensor(*SNSensorRenamer::create(), "Hall");
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(openAlert(), nullptr);
  EXPECT_EQ(stored(SNUserDefaultsSensorNameKey), "Hall");
  EXPECT_EQ(find<QLabel>("sensorNameField")->text().toStdString(), "Hall");

  store_->refuses = true;
  find<QPushButton>("sensorNameButton")->click();
  // The server has accepted "Attic" here and only the local write fails, so the pane must not go
  // on showing a name that its file lacks.
  pane_->sensorRenamerDidRenameSensor(*SNSensorRenamer::create(), "Attic");
  SNPreferencesAlert* alert = openAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->text().toStdString(), "Could not store account information");
  EXPECT_EQ(alert->informativeText().toStdString(), kStoreRefusedText);
  // The label returns to "Hall" only with the reload of the unchanged file, so this has to wait.
  EXPECT_TRUE(waitUntil([&] { return find<QLabel>("sensorNameField")->text() == "Hall"; }))
      << find<QLabel>("sensorNameField")->text().toStdString();
  // The file must agree with the label: the last name that was really written.
  EXPECT_EQ(stored(SNUserDefaultsSensorNameKey), "Hall");
  clickButton(alert, "OK");
}

}  // namespace

namespace {

// The password stays in its field no longer than a sign-in: it goes when one ends, either way,
// and at a sign-out, so that no single click on Sign In signs the computer in again. Return in
// the password field starts a sign-in as the Sign In button does.
TEST_F(TollanPreferencePaneAccountTest, ThePasswordGoesWhenASignInEndsAndReturnSignsIn) {
  load();
  find<QLineEdit>("usernameField")->setText("ann@example.com");
  // Typed key by key and ended with Return, so the field's own key handling is tested and not only
  // the button's click.
  QTest::keyClicks(find<QLineEdit>("passwordField"), "pa55word");
  QTest::keyClick(find<QLineEdit>("passwordField"), Qt::Key_Return);
  // The request has really been started here, so the pane is told below that the sign-in is over
  // before the cases begin.
  EXPECT_TRUE(probe().tokenRequestRuns()) << "Return started no sign-in";
  EXPECT_EQ(probe().signInUsername().toStdString(), "ann@example.com");
  EXPECT_TRUE(find<QLabel>("progressTextField")->isVisible());
  // The running request is not this test's business.
  pane_->signInFailAlertDidEnd(0);

  // The order counts. Each round begins by asserting the signed-out view, so the one case that
  // signs in has to be last, and the sign-out after the loop needs the account it stores.
  struct Case {
    const char* what;
    std::function<void()> end;
    bool signedIn;
  } cases[] = {
      {"the token is refused",
       [this] { pane_->tokenRequestCouldNotReceiveTokenForUser("ann@example.com", 1); }, false},
      {"the registration fails",
       [this] {
         auto registration = SNSensorRegistration::create();
         probe().useRegistration(registration);
         pane_->sensorRegistrationDidFailWithError(*registration, 0);
       },
       false},
      {"the account cannot be stored",
       [this] {
         // Refuses only this write. The flag is cleared again before the case ends, since the next
         // one has to store the account.
         store_->refuses = true;
         auto registration = SNSensorRegistration::create();
         pane_->sensorRegistrationDidComplete(*registration);
         store_->refuses = false;
       },
       false},
      {"the account is stored",
       [this] {
         auto registration = SNSensorRegistration::create();
         pane_->sensorRegistrationDidComplete(*registration);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(showing(find<QWidget>("notSignedInView")));
    find<QLineEdit>("passwordField")->setText("pa55word");
    // Gives the pane a username and token without any request, so a completed registration has an
    // account to store.
    probe().beginSignIn("ann@example.com", "T0k3n");
    c.end();
    // Checked before the alert is answered, so the password must go when the sign-in ends and not
    // when the user clicks OK.
    EXPECT_TRUE(find<QLineEdit>("passwordField")->text().isEmpty());
    EXPECT_EQ(showing(find<QWidget>("preferencesView")), c.signedIn);
    // The three failures leave an alert that would still be found in the next round; the
    // successful case has none.
    if (SNPreferencesAlert* alert = openAlert())
      clickButton(alert, "OK");
  }

  // Signed in by the last case: a sign-out prefills the address and leaves no password.
  find<QLineEdit>("passwordField")->setText("pa55word");
  find<QPushButton>("signOutButton")->click();
  // The field was filled again just before, so the empty field below is the work of the sign-out
  // and not left over from the loop.
  ASSERT_TRUE(clickButton(openAlert(), "Sign Out"));
  EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
  EXPECT_EQ(find<QLineEdit>("usernameField")->text().toStdString(), "ann@example.com");
  EXPECT_TRUE(find<QLineEdit>("passwordField")->text().isEmpty());
}

// The pane run by a user outside the admin group: its writes go through the privileged writer
// (root, as the helper writes), and the token's own file is closed to it, so every reload of the
// store finds no token while the account is stored.
class OutsiderTest : public TollanPreferencePaneAccountTest {
 protected:
  static constexpr uid_t kOutsider = 65534;

  // Stands for the privileged helper: the file is written as root, while the process reads as the
  // outsider. This only works because SetUp keeps 0 as the saved user ID.
  class HelperWrittenStore : public SNSensorDefaultsInFolder<SNSensorDefaults> {
   public:
    using SNSensorDefaultsInFolder::SNSensorDefaultsInFolder;

   protected:
    bool _writePrefsToFile(const json& values) override {
      if (::seteuid(0) != 0)
        return false;
      // Only the write itself runs as root. The effective user is changed back before returning,
      // so that the reload after it meets the closed token file.
      const bool written = SNSensorDefaultsInFolder::_writePrefsToFile(values);
      // An EXPECT because an ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(::seteuid(kOutsider), 0);
      return written;
    }
  };

  void SetUp() override {
    TollanPreferencePaneAccountTest::SetUp();
    if (HasFatalFailure())
      return;
    // Skipping here leaves outsider_ false, so TearDown does not try to restore an ID that was
    // never given up.
    if (::geteuid() != 0)
      GTEST_SKIP() << "becoming another user needs root";
    // Replaces the base fixture's store for the same folder. store_ is empty from here on, so
    // storeAccount() cannot be used in these tests.
    store_.reset();
    outsiderStore_ = SNSensorDefaults::create<HelperWrittenStore>(folder_ / "system");
    useSystemStore(outsiderStore_);
    // The token's file as the installed system keeps it: root's and the admin group's only.
    ASSERT_TRUE(outsiderStore_->setValue(nullptr, SNUserDefaultsUsernameKey));
    // The real and effective IDs become the outsider's, while the saved one stays 0. That saved 0
    // is what allows the store to return to root for a write and TearDown to return for good. The
    // write above has already changed the effective ID, and the call still works because each ID
    // asked for is one the process holds.
    ASSERT_EQ(::setresuid(kOutsider, kOutsider, 0), 0) << std::strerror(errno);
    outsider_ = true;
  }
  // The base cleans up first, still as the outsider. The user ID belongs to the whole process, so
  // root has to be restored for the tests that follow and for the destruction of the fixture's
  // members.
  void TearDown() override {
    TollanPreferencePaneAccountTest::TearDown();
    if (outsider_) {
      EXPECT_EQ(::setresuid(0, 0, 0), 0);
    }
  }

  std::shared_ptr<SNSensorDefaults> outsiderStore_;
  // Set only after the change of user succeeded.
  bool outsider_ = false;
};

TEST_F(OutsiderTest, ASignInStaysSignedInThroughTheReloadsThatCannotReadTheToken) {
  // Two checks on one file: it exists, but this user cannot read it. Without the first, a missing
  // file would pass the second. access() goes by the real user ID, which is why SetUp changes that
  // one as well.
  ASSERT_NE(::access((folder_ / "system/com.kelvane.tollan.private.plist").c_str(), F_OK), -1);
  ASSERT_EQ(::access((folder_ / "system/com.kelvane.tollan.private.plist").c_str(), R_OK), -1)
      << "the test's user can read the token";
  load();
  ASSERT_TRUE(showing(find<QWidget>("notSignedInView")));

  probe().beginSignIn("ann@example.com", "T0k3n");
  auto registration = SNSensorRegistration::create();
  // Stores the account through HelperWrittenStore. The token is in memory at first, so the
  // signed-in view appears before any reload has taken place.
  pane_->sensorRegistrationDidComplete(*registration);
  ASSERT_TRUE(showing(find<QWidget>("preferencesView")));
  // The store's reload after its own write loses the token it cannot read.
  ASSERT_TRUE(
      waitUntil([&] { return outsiderStore_->valueForKey(SNUserDefaultsTokenKey).is_null(); }));
  // Gives the pane time to react to the reload that lost the token; checking at once could pass
  // before the view had a chance to change.
  waitAWhile(100ms);
  // The account counts as stored although the token reads as null, so the pane has to go by this
  // and not by the token.
  EXPECT_TRUE(outsiderStore_->isAccountStored());
  EXPECT_TRUE(showing(find<QWidget>("preferencesView"))) << "thrown back to the signed-out view";
  EXPECT_EQ(find<QLineEdit>("accountField")->text().toStdString(), "ann@example.com");

  find<QPushButton>("signOutButton")->click();
  ASSERT_TRUE(clickButton(openAlert(), "Sign Out"));
  EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
  // The sign-out is followed by a reload too, and the view must hold through it just as the
  // signed-in one did.
  waitAWhile(100ms);
  EXPECT_FALSE(outsiderStore_->isAccountStored());
  EXPECT_TRUE(showing(find<QWidget>("notSignedInView")));
}

}  // namespace
