// The account page without the service: when it appears, how it is left backward and with an
// empty field, and its warning sheet. Sign-ins run against the fake service in the sandbox
// (TollanInstallerRegistrationPane_sandbox_test.cpp).
#include "installer/TollanInstallerRegistrationPane.h"

#include <gtest/gtest.h>

#include "installer/QtLeakSuppressions.h"

#include <QLabel>
#include <QLineEdit>
#include <filesystem>
#include <optional>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "installer/TollanInstallerRegistrationSection.h"
#include "installer/TollanInstallerRegistrationTestSupport.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBus.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan::installer::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class TollanInstallerRegistrationPaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensureApplication();
    bus_ = new PrivateBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(bus_->isRunning()) << bus_->error();
    mainLoop_.emplace(loop_);
    systemBus_.emplace(loop_);
    folder_ = fs::temp_directory_path() / ("installer_test_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    store_ = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder_.string());
    useStore_.emplace(SNSensorDefaults::systemProcessDefault(), *store_);
    environment_.handOverPath = (folder_ / "handover").string();
  }
  void TearDown() override {
    useStore_.reset();
    store_.reset();
    systemBus_.reset();
    mainLoop_.reset();
    fs::remove_all(folder_);
  }

  // The page as the host shows it: inside a window of its own.
  std::unique_ptr<TollanInstallerRegistrationPane> makePane(
      TollanInstallerRegistrationSection& section) {
    auto pane = std::make_unique<TollanInstallerRegistrationPane>(&section);
    pane->setHost(&host_);
    window_ = std::make_unique<QWidget>();
    pane->contentView()->setParent(window_.get());
    window_->show();
    return pane;
  }
  QLineEdit* field(TollanInstallerRegistrationPane& pane, const char* name) {
    return pane.contentView()->findChild<QLineEdit*>(name);
  }

  static PrivateBus* bus_;
  RunLoop loop_;
  std::optional<tollan::ScopedMainLoop> mainLoop_;
  std::optional<tollan::ScopedSystemBus> systemBus_;
  std::shared_ptr<SNSensorDefaults> store_;
  std::optional<tollan::ScopedOverride<SNSensorDefaults>> useStore_;
  fs::path folder_;
  TollanInstallerRegistrationEnvironment environment_;
  RecordingHost host_;
  std::unique_ptr<QWidget> window_;
};

PrivateBus* TollanInstallerRegistrationPaneTest::bus_ = nullptr;

TEST_F(TollanInstallerRegistrationPaneTest, AppearsOnlyWithoutATokenAndForAnAdministrator) {
  struct Case {
    const char* name;
    bool tokenStored;
    uid_t user;
    bool loads;
    bool refused;
  } cases[] = {
      {"root, no token", false, 0, true, false},
      {"root, token stored", true, 0, false, false},
      // The daemon would delete this user's hand-over file unread.
      {"user outside the admin group", false, kNobody, false, true},
      {"user outside the admin group, token stored", true, kNobody, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SNSensorDefaults& store = SNSensorDefaults::systemDefaults();
    ASSERT_TRUE(store.setValue(c.tokenStored ? nlohmann::json("T0K") : nlohmann::json(nullptr),
                               SNUserDefaultsTokenKey));
    environment_.user = c.user;
    TollanInstallerRegistrationSection section(environment_);
    EXPECT_EQ(section.shouldLoad(), c.loads);
    std::string refusal = section.loadRefusal();
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    if (c.refused) {
      EXPECT_NE(refusal.find("administrator"), std::string::npos) << refusal;
    }
  }
}

TEST_F(TollanInstallerRegistrationPaneTest, IsTitledAndHidesThePassword) {
  TollanInstallerRegistrationSection section(environment_);
  auto pane = makePane(section);
  EXPECT_EQ(pane->title(), "Account Details");
  EXPECT_EQ(field(*pane, "passwordField")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pane->initialKeyView(), field(*pane, "usernameField"));
  EXPECT_FALSE(pane->contentView()->findChild<QLabel*>("signingInField")->isVisible());
}

TEST_F(TollanInstallerRegistrationPaneTest, GoingBackLeavesAtOnceWithoutSigningIn) {
  SystemLogCapture log;
  TollanInstallerRegistrationSection section(environment_);
  auto pane = makePane(section);
  field(*pane, "usernameField")->setText("ann@example.com");
  field(*pane, "passwordField")->setText("secret");
  EXPECT_TRUE(pane->shouldExitPane(InstallerDirectionBackward));
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_TRUE(field(*pane, "usernameField")->isEnabled());
  EXPECT_FALSE(pane->contentView()->findChild<QLabel*>("signingInField")->isVisible());
  EXPECT_EQ(openWarning(), nullptr);
  EXPECT_FALSE(fs::exists(environment_.handOverPath));
}

TEST_F(TollanInstallerRegistrationPaneTest, ForwardWithAnEmptyFieldWarnsAndContinueMovesOn) {
  struct Case {
    const char* email;
    const char* password;
    const char* button;
    int movesOn;
  } cases[] = {
      {"", "", "Continue", 1},
      {"ann@example.com", "", "Continue", 1},
      {"", "secret", "Cancel", 0},
      {"ann@example.com", "", "Cancel", 0},
      // The third button has no title and keeps the user on the page too.
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.email) + "/" + c.password + " then \"" + c.button + "\"");
    host_.calls.clear();
    TollanInstallerRegistrationSection section(environment_);
    auto pane = makePane(section);
    field(*pane, "usernameField")->setText(c.email);
    field(*pane, "passwordField")->setText(c.password);
    EXPECT_FALSE(pane->shouldExitPane(InstallerDirectionForward));
    QApplication::processEvents();
    QMessageBox* box = openWarning();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text().toStdString(), "You haven't entered your account details");
    EXPECT_EQ(box->informativeText().toStdString(), kWarningInformativeText);
    EXPECT_EQ(buttonTitles(box), (std::vector<std::string>{"Continue", "Cancel", ""}));
    EXPECT_EQ(box->defaultButton()->text().toStdString(), "Continue");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), window_.get()) << "a sheet on the page's window";
    ASSERT_TRUE(clickButton(box, c.button));
    EXPECT_EQ(host_.count("next pane"), c.movesOn);
    EXPECT_EQ(host_.count("next off"), 0) << "no sign-in started";
    EXPECT_TRUE(field(*pane, "usernameField")->isEnabled());
    EXPECT_EQ(openWarning(), nullptr);
  }
  EXPECT_FALSE(fs::exists(environment_.handOverPath));
}

}  // namespace
}  // namespace tollan::installer::test
