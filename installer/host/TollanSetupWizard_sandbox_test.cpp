// tollan-setup as a user meets it, in the sandbox: the wizard loads the build's plug-in module
// through the same code as the installed program, signs in against the fake service, and asks a
// stand-in for systemd to restart the daemon; in the end-to-end case that restart starts the real,
// unchanged `tolland`, which must come online with the token the set-up handed over.
#include "installer/host/TollanSetupWizard.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPluginLoader>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <optional>

#include "installer/host/InstallerPlugin.h"
#include "platform/bus/BusConnection.h"
#include "platform/runloop/RunLoop.h"
#include "testing/e2e/TollandHarness.h"
#include "testing/fake_service/FakeAlertRoutes.h"
#include "testing/fake_service/FakePushEndpoint.h"
#include "testing/fake_service/FakeService.h"
#include "testing/qt/Wait.h"
#include "testing/sandbox/SandboxSupport.h"
#include "testing/systemd/FakeSystemd.h"

namespace tollan::installer::test {
namespace {

using namespace std::chrono_literals;
using fake::FakeService;
using nlohmann::json;

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kPassword = "pa55:W0rd&%x";
constexpr const char* kToken = "T0ken+of/Ann=42";
constexpr int kSensorID = 31;
constexpr int kAlarmSystemID = 5;

class TollanSetupWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::isInside())
      GTEST_SKIP() << sandbox::kSkipReason;
    active_ = true;
    session_.emplace(loop_);
    e2e::removeSettings();

    service_ = std::make_unique<FakeService>(sandbox::serviceOptions(/*plainPort=*/true));
    alerts_ = fake::FakeAlertRoutes::install(*service_);
    push_ = std::make_unique<fake::FakePushEndpoint>(*service_);
    service_->addAccount(
        sandbox::sensorAccount(kEmail, kPassword, kToken, kAlarmSystemID, kSensorID));
    std::string error;
    ASSERT_TRUE(service_->start(&error)) << error;

    loader_ = std::make_unique<QPluginLoader>(TOLLAN_INSTALLER_PLUGIN_PATH);
    factory_ = qobject_cast<InstallerPluginFactory*>(loader_->instance());
    ASSERT_NE(factory_, nullptr) << loader_->errorString().toStdString();
  }

  void TearDown() override {
    if (!active_)
      return;
    wizard_.reset();
    daemon_.stop();
    EXPECT_EQ(daemon_.count("T0ken+of"), 0u) << "the token reached a daemon log line";
    if (HasFailure() && daemon_.pid() > 0)
      std::cerr << "---- the daemon's last lines\n" << daemon_.tail(80);
    systemd_.reset();
    push_.reset();
    service_.reset();
    session_.reset();
  }

  void startSystemd() {
    systemd_ = std::make_unique<FakeSystemd>(loop_);
    ASSERT_TRUE(systemd_->isRunning()) << systemd_->error();
  }

  void showWizard() {
    wizard_ = std::make_unique<TollanSetupWizard>(factory_);
    wizard_->show();
    QApplication::processEvents();
  }

  // Serves Qt's loop (and with it the plug-in's) and this test's own.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    return waitUntil(loop_, done, timeout);
  }

  void click(QWizard::WizardButton which) {
    QAbstractButton* button = wizard_->button(which);
    ASSERT_TRUE(button->isEnabled());
    button->click();
    QApplication::processEvents();
  }
  QLineEdit* field(const char* name) { return wizard_->findChild<QLineEdit*>(name); }
  QMessageBox* openWarning() {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
        return box;
    return nullptr;
  }
  // Enter, as the keyboard gives it: to the focus widget of the active window, which a window
  // manager makes of the window that appeared last.
  void pressEnter(QWidget* window) {
    QApplication::setActiveWindow(window);
    QApplication::processEvents();
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr) << "nothing has the focus";
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
    QApplication::processEvents();
  }
  std::string focusName() {
    QWidget* w = QApplication::focusWidget();
    if (!w)
      return "(none)";
    if (auto* b = qobject_cast<QAbstractButton*>(w))
      return "button \"" + b->text().toStdString() + "\"";
    return w->objectName().toStdString();
  }
  std::string startText() {
    auto* label = wizard_->currentPage()->findChild<QLabel*>("startText");
    return label ? label->text().toStdString() : "";
  }
  void shoot(const char* name) {
    QDir().mkpath(TOLLAN_SHOTS_DIR);
    wizard_->grab().save(QString(TOLLAN_SHOTS_DIR) + "/" + name + ".png");
  }

  RunLoop loop_;
  std::optional<sandbox::LoopAndBus> session_;
  std::unique_ptr<FakeService> service_;
  std::shared_ptr<fake::FakeAlertRoutes> alerts_;
  std::unique_ptr<fake::FakePushEndpoint> push_;
  std::unique_ptr<FakeSystemd> systemd_;
  std::unique_ptr<QPluginLoader> loader_;
  InstallerPluginFactory* factory_ = nullptr;
  std::unique_ptr<TollanSetupWizard> wizard_;
  e2e::DaemonProcess daemon_{TOLLAN_DAEMON_PATH};

 private:
  bool active_ = false;
};

TEST_F(TollanSetupWizardTest, SignsInOnceAndTheRestartedDaemonComesOnlineWithTheToken) {
  startSystemd();
  e2e::NotificationLog notifications(session_->bus());
  systemd_->setJobHandler([&](const FakeSystemd::Call&) {
    std::string error;
    return daemon_.start(&error) ? "done" : "failed";
  });
  showWizard();
  EXPECT_EQ(wizard_->currentId(), TollanSetupWizard::kWelcomePage);
  shoot("setup-welcome");
  click(QWizard::NextButton);
  ASSERT_EQ(wizard_->currentId(), TollanSetupWizard::kAccountPage);
  EXPECT_EQ(wizard_->currentPage()->title().toStdString(), "Account Details");
  field("usernameField")->setText(kEmail);
  field("passwordField")->setText(kPassword);
  shoot("setup-account");
  click(QWizard::NextButton);
  EXPECT_FALSE(wizard_->button(QWizard::NextButton)->isEnabled()) << "signing in";
  EXPECT_FALSE(wizard_->button(QWizard::BackButton)->isEnabled()) << "signing in";

  ASSERT_TRUE(waitFor([&] { return wizard_->currentId() == TollanSetupWizard::kStartPage; }));
  ASSERT_TRUE(waitFor([&] { return startText().find("has been started") != std::string::npos; }))
      << startText();
  shoot("setup-started");
  // The page's own moving on did not count as a second Next.
  EXPECT_EQ(service_->requests("GET", "users.json").size(), 1u);
  ASSERT_EQ(systemd_->calls().size(), 1u);
  EXPECT_EQ(systemd_->calls()[0].method, "RestartUnit");
  EXPECT_EQ(systemd_->calls()[0].unit, "com.kelvane.tolland.service");
  EXPECT_EQ(systemd_->calls()[0].mode, "replace");
  EXPECT_TRUE(systemd_->calls()[0].interactiveAuthorization) << "polkit may ask for a password";
  EXPECT_TRUE(wizard_->button(QWizard::FinishButton)->isEnabled());
  // There is no way back to a second sign-in, hand-over and restart, and nothing to cancel.
  EXPECT_FALSE(wizard_->button(QWizard::BackButton)->isVisible());
  EXPECT_FALSE(wizard_->button(QWizard::CancelButton)->isVisible());
  // The set-up runs as root here, and root has no session agent to start.
  EXPECT_NE(startText().find("the agent starts at the next login"), std::string::npos)
      << startText();

  ASSERT_TRUE(notifications.waitForDaemonStatus(loop_, 2, 30s)) << daemon_.tail();
  struct stat st {};
  EXPECT_NE(lstat(e2e::kHandOverPath, &st), 0) << "the daemon took the hand-over file";
  json settings = e2e::readSettings();
  EXPECT_EQ(settings.value("token", ""), kToken);
  EXPECT_EQ(settings.value("username", ""), kEmail);
  bool tokenUsed = false;
  for (const auto& r : service_->requests())
    tokenUsed = tokenUsed || r.queryValue("token") == std::optional<std::string>(kToken);
  EXPECT_TRUE(tokenUsed) << "the daemon went online with the handed-over token";
}

// Another user squatting on the hand-over file's name makes the rename of an administrator fail
// in the sticky folder; here a folder in its place does the same to root. The sign-in goes on as
// before, and the last page tells the truth about the account.
TEST_F(TollanSetupWizardTest, AHandOverThatCouldNotBeWrittenIsToldOnTheLastPage) {
  std::filesystem::create_directories(std::string(e2e::kHandOverPath) + "/squatted");
  startSystemd();
  showWizard();
  click(QWizard::NextButton);
  field("usernameField")->setText(kEmail);
  field("passwordField")->setText(kPassword);
  click(QWizard::NextButton);
  ASSERT_TRUE(waitFor([&] { return wizard_->button(QWizard::FinishButton)->isEnabled(); }));
  std::string text = startText();
  std::filesystem::remove_all(e2e::kHandOverPath);
  EXPECT_NE(text.find("Your account could not be handed to the Tollan daemon"), std::string::npos)
      << text;
  EXPECT_NE(text.find("You can sign in from the Tollan preferences"), std::string::npos) << text;
  EXPECT_EQ(text.find("started"), std::string::npos) << "no start with an account: " << text;
  EXPECT_EQ(systemd_->calls().size(), 1u) << "the daemon still starts, without the account";
  shoot("setup-handover-failed");
}

// By keyboard alone: Enter on every page, as each page gives its focus to its own default
// control, goes from the welcome page to the end, after a sign-in and after a refused one. A
// second Enter while signing in does nothing.
TEST_F(TollanSetupWizardTest, EnterFromPageToPageFinishesTheSetUp) {
  struct Case {
    const char* name;
    const char* password;
    bool refused;
  } cases[] = {
      {"a sign-in", kPassword, false},
      {"a refused sign-in, then Continue", "wrong", true},
  };
  startSystemd();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clearRequests();
    std::filesystem::remove_all(e2e::kHandOverPath);
    size_t restarts = systemd_->calls().size();
    showWizard();
    int purchases = 0;
    QObject::connect(wizard_->findChild<QPushButton*>("purchaseButton"), &QPushButton::clicked,
                     [&] { purchases++; });
    waitFor([&] { return QApplication::focusWidget() != nullptr; }, 5s);

    pressEnter(wizard_.get());
    ASSERT_EQ(wizard_->currentId(), TollanSetupWizard::kAccountPage);
    ASSERT_TRUE(waitFor([&] { return focusName() == "usernameField"; }, 5s)) << focusName();
    field("usernameField")->setText(kEmail);
    field("passwordField")->setText(c.password);
    pressEnter(wizard_.get());
    EXPECT_FALSE(field("usernameField")->isEnabled()) << "signing in";
    pressEnter(wizard_.get());

    if (c.refused) {
      QMessageBox* box = nullptr;
      ASSERT_TRUE(waitFor([&] { return (box = openWarning()) != nullptr; }, 10s));
      EXPECT_TRUE(wizard_->button(QWizard::BackButton)->isEnabled()) << "idle again";
      pressEnter(box);
      // The window manager's part: the wizard is active again once its sheet has gone.
      QApplication::setActiveWindow(wizard_.get());
    }
    ASSERT_TRUE(waitFor([&] { return wizard_->currentId() == TollanSetupWizard::kStartPage; }));
    ASSERT_TRUE(waitFor([&] { return wizard_->button(QWizard::FinishButton)->isEnabled(); }));
    EXPECT_TRUE(waitFor(
        [&] { return focusName() == "button \"&Finish\"" || focusName() == "button \"Finish\""; },
        5s))
        << focusName();
    pressEnter(wizard_.get());
    EXPECT_FALSE(wizard_->isVisible()) << "Enter on the last page finishes the set-up";
    EXPECT_EQ(wizard_->result(), QDialog::Accepted);
    EXPECT_EQ(purchases, 0) << "Enter never opened the web store";
    if (!c.refused) {
      // (A refused sign-in is retried by the request layer itself.)
      EXPECT_EQ(service_->requests("GET", "users.json").size(), 1u) << "one sign-in";
    }
    EXPECT_EQ(systemd_->calls().size(), restarts + 1) << "one restart";
    wizard_.reset();
  }
  std::filesystem::remove_all(e2e::kHandOverPath);
}

// After a refused sign-in, Try Again (Escape on the warning) leaves the password ready to be
// typed again: it has the focus, selected, so that the next keys replace it and Enter signs in.
TEST_F(TollanSetupWizardTest, TryAgainGivesTheFocusBackToThePassword) {
  startSystemd();
  showWizard();
  click(QWizard::NextButton);
  ASSERT_EQ(wizard_->currentId(), TollanSetupWizard::kAccountPage);
  field("usernameField")->setText(kEmail);
  field("passwordField")->setText("wrong");
  pressEnter(wizard_.get());
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = openWarning()) != nullptr; }, 10s));
  QApplication::setActiveWindow(box);
  QApplication::processEvents();
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(QApplication::focusWidget(), &escape);
  ASSERT_TRUE(waitFor([&] { return openWarning() == nullptr; }, 5s));
  QApplication::setActiveWindow(wizard_.get());
  EXPECT_EQ(wizard_->currentId(), TollanSetupWizard::kAccountPage);
  EXPECT_TRUE(waitFor([&] { return focusName() == "passwordField"; }, 5s)) << focusName();
  EXPECT_EQ(field("passwordField")->selectionLength(), 5) << "the whole password selected";
  field("passwordField")->insert(kPassword);
  pressEnter(wizard_.get());
  EXPECT_TRUE(waitFor([&] { return wizard_->currentId() == TollanSetupWizard::kStartPage; }, 10s));
  std::filesystem::remove_all(e2e::kHandOverPath);
}

TEST_F(TollanSetupWizardTest, GoingBackFromTheAccountPageNeverSignsIn) {
  startSystemd();
  showWizard();
  click(QWizard::NextButton);
  ASSERT_EQ(wizard_->currentId(), TollanSetupWizard::kAccountPage);
  field("usernameField")->setText(kEmail);
  field("passwordField")->setText(kPassword);
  click(QWizard::BackButton);
  EXPECT_EQ(wizard_->currentId(), TollanSetupWizard::kWelcomePage);
  waitFor([] { return false; }, 1s);
  EXPECT_EQ(service_->requestCount(), 0u);
  EXPECT_TRUE(systemd_->calls().empty());
}

TEST_F(TollanSetupWizardTest, WithoutSystemdTheLastPageSaysHowToStartTheDaemon) {
  showWizard();
  click(QWizard::NextButton);
  // An empty form, then Continue: the set-up goes on without an account.
  click(QWizard::NextButton);
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible())
        box = b;
    return box != nullptr;
  }));
  QDir().mkpath(TOLLAN_SHOTS_DIR);
  box->grab().save(QString(TOLLAN_SHOTS_DIR) + "/setup-empty-warning.png");
  for (QAbstractButton* b : box->buttons())
    if (b->text() == "Continue") {
      b->click();
      break;
    }
  ASSERT_TRUE(waitFor([&] { return wizard_->currentId() == TollanSetupWizard::kStartPage; }));
  ASSERT_TRUE(waitFor([&] { return wizard_->button(QWizard::FinishButton)->isEnabled(); }));
  EXPECT_NE(startText().find("systemd is not running"), std::string::npos) << startText();
  EXPECT_NE(startText().find("/usr/local/tollan/tolland"), std::string::npos) << startText();
  shoot("setup-no-systemd");
  EXPECT_EQ(service_->requestCount(), 0u);
}

TEST_F(TollanSetupWizardTest, AStoredTokenSkipsTheAccountPage) {
  ASSERT_TRUE(e2e::writeSettings({{"token", kToken}, {"username", kEmail}}));
  // As every writer does, so that the plug-in's store, loaded by an earlier case, reads it.
  session_->bus().postNotification("SNUserDefaultsValueDidChangeNotification");
  // The plug-in's store has reloaded once a section of the plug-in sees the account.
  ASSERT_TRUE(waitFor([&] { return !factory_->createSection()->shouldLoad(); }, 10s));
  startSystemd();
  systemd_->setRefusal("org.freedesktop.DBus.Error.AccessDenied");
  showWizard();
  click(QWizard::NextButton);
  EXPECT_EQ(wizard_->currentId(), TollanSetupWizard::kStartPage);
  ASSERT_TRUE(waitFor([&] { return wizard_->button(QWizard::FinishButton)->isEnabled(); }));
  EXPECT_NE(startText().find("could not be started"), std::string::npos) << startText();
  shoot("setup-refused");
}

}  // namespace
}  // namespace tollan::installer::test
