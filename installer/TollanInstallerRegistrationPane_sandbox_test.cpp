// The account page against the fake service in the sandbox (real TLS, the real account
// requests): each way a sign-in can end, the hand-over file it leaves, the state while it runs,
// and the page's log lines, which never carry the token or the password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QThread>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "foundation/http/KVHTTPRequest.h"
#include "foundation/http/testing/FakeRetryPause.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "installer/TollanInstallerRegistrationPane.h"
#include "installer/TollanInstallerRegistrationSection.h"
#include "installer/TollanInstallerRegistrationTestSupport.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/plist/Plist.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/fake_service/FakeService.h"
#include "testing/qt/Wait.h"
#include "testing/sandbox/SandboxSupport.h"

namespace tollan::installer::test {
namespace {

namespace fs = std::filesystem;
using fake::FakeAccount;
using fake::FakeAnswer;
using fake::FakeRequest;
using fake::FakeResponse;
using fake::FakeService;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ann@example.com";
// The ':', '&' and '%' here and the '+', '/' and '=' of the token are written differently inside a
// URL, which gives the log check in TearDown two forms of each to look for.
constexpr const char* kPassword = "pa55:W0rd&%x";
constexpr const char* kToken = "T0k3n+Zq9/xY7=vu";

// Runs the page with the product's own hand-over path, which is why it needs the sandbox. SetUp
// puts the loop, the settings and the fake service in place; a test then adds accounts, calls
// showPane() and signs in.
class TollanInstallerRegistrationPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::isInside())
      GTEST_SKIP() << sandbox::kSkipReason;
    // TearDown runs after a skipped SetUp as well; the flag tells it that there is nothing to take
    // down and no log to judge.
    active_ = true;
    session_.emplace(loop_);
    // A file left by an earlier run would make the checks for its absence fail.
    fs::remove(SNInstallerHandOverPath);
    store_ = SNSensorDefaults::create<SNSensorDefaults>();
    useStore_.emplace(SNSensorDefaults::systemProcessDefault(), *store_);
    usePause_.emplace(KVHTTPRetryPause::processDefault(), pause_);

    service_ = std::make_unique<FakeService>(sandbox::serviceOptions());
    // The registration's first request notes whether the hand-over file already stands.
    service_->addRoute("GET", "alarm_systems.json",
                       [this](const FakeRequest& request, FakeService& s) {
                         struct stat st {};
                         bool exists = stat(SNInstallerHandOverPath, &st) == 0;
                         // Noted before the token is checked, so a refused request leaves its mark
                         // too.
                         handOverAtRegistration_ = exists ? 1 : 0;
                         FakeAccount account;
                         if (auto refusal = s.requireToken(request, &account))
                           return *refusal;
                         return FakeResponse::json(account.alarmSystems);
                       });
    std::string error;
    ASSERT_TRUE(service_->start(&error)) << error;
  }

  void TearDown() override {
    if (!active_)
      return;
    // The pane goes first: its destructor detaches the requests and deletes its view out of the
    // window. The log is judged after the service has stopped, so lines written on the way down
    // count as well.
    pane_.reset();
    window_.reset();
    service_.reset();
    // The secrets, whole and in parts, as typed and as a URL carries them.
    EXPECT_EQ(sandbox::textsHolding(log_.lines(), sandbox::secretParts(kToken, kPassword)),
              std::vector<std::string>());
    // The overrides end before the store they refer to, and the session goes last of these, after
    // everything that was set up on top of it.
    usePause_.reset();
    useStore_.reset();
    store_.reset();
    session_.reset();
    fs::remove(SNInstallerHandOverPath);
  }

  void addAccount(json alarmSystems) {
    service_->addAccount(FakeAccount{kEmail, kPassword, kToken, std::move(alarmSystems)});
  }

  // Reset pane_ before calling this again: replacing section_ destroys the old section, which a
  // living pane would still point to.
  void showPane() {
    section_ = std::make_unique<TollanInstallerRegistrationSection>();
    ASSERT_TRUE(section_->shouldLoad());
    pane_ = std::make_unique<TollanInstallerRegistrationPane>(section_.get());
    pane_->setHost(&host_);
    window_ = std::make_unique<QWidget>();
    // The window becomes the view's parent, as in the host. The pane's guarded pointer lets either
    // of them be destroyed first.
    pane_->contentView()->setParent(window_.get());
    window_->show();
  }
  QLineEdit* field(const char* name) { return pane_->contentView()->findChild<QLineEdit*>(name); }

  // Serves both loops, Qt's and the product's, until `done` or the time is up.
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    return waitUntil(loop_, done, timeout);
  }

  // Goes forward with the fields filled; answers once the page is idle again.
  bool signIn(const std::string& email, const std::string& password) {
    field("usernameField")->setText(QString::fromStdString(email));
    field("passwordField")->setText(QString::fromStdString(password));
    EXPECT_FALSE(pane_->shouldExitPane(InstallerDirectionForward));
    // _completeSigningIn turns Next on after success and failure alike, so this marks the end of
    // both. Clear host_.calls beforehand, or an older "next on" ends the wait at once.
    return waitFor([&] { return host_.count("next on") > 0; });
  }

  // Declared first and so destroyed last: the members below may use the loop until they are gone.
  RunLoop loop_;
  SystemLogCapture log_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<TollanInstallerRegistrationSection> section_;
  std::unique_ptr<TollanInstallerRegistrationPane> pane_;
  std::unique_ptr<QWidget> window_;
  RecordingHost host_;
  // Stays at -1 until alarm_systems.json is asked for, then 1 or 0. This tells "no file yet" from
  // "no registration request at all". It is atomic so that the service's handler may set it from
  // another thread.
  std::atomic<int> handOverAtRegistration_{-1};

 private:
  bool active_ = false;
  std::optional<sandbox::LoopAndBus> session_;
  FakeRetryPause pause_;
  std::optional<tollan::ScopedOverride<KVHTTPRetryPause>> usePause_;
  std::shared_ptr<SNSensorDefaults> store_;
  std::optional<tollan::ScopedOverride<SNSensorDefaults>> useStore_;
};

// The cases differ in what the registration finds, not in what the user sees. An alarm system
// without sensors gets a new one, and so does this computer when its sensor belongs to bob's
// account, which ann's token does not show. No alarm system, or a sensor with this ethernet_id
// already there, means no POST. The page moves on in all four.
TEST_F(TollanInstallerRegistrationPaneTest, EverySignInThatGetsATokenHandsItOverAndMovesOn) {
  const std::string me = sandbox::ethernetID();
  // A missing or odd id would let the cases with an existing sensor pass or fail for the wrong
  // reason.
  ASSERT_EQ(me.size(), 12u);
  struct Case {
    const char* name;
    json alarmSystems;
    json otherAccountSystems;  // null: no other account
    bool createsSensor;
  } cases[] = {
      {"a new sensor", json::array({{{"id", 7}, {"sensors", json::array()}}}), nullptr, true},
      {"an account without an alarm system", json::array(), nullptr, false},
      {"a sensor in another account", json::array({{{"id", 7}, {"sensors", json::array()}}}),
       json::array({{{"id", 9},
                     {"sensors",
                      json::array({{{"id", 90}, {"ethernet_id", me}, {"location", "Attic"}}})}}}),
       true},
      {"an unnamed existing sensor",
       json::array({{{"id", 7},
                     {"sensors",
                      json::array({{{"id", 70}, {"ethernet_id", me}, {"location", nullptr}}})}}}),
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases use the same address and token, so the account of the case before must go or the
    // service would hold two of them.
    service_->withAccounts([](std::vector<FakeAccount>& accounts) { accounts.clear(); });
    service_->clearRequests();
    addAccount(c.alarmSystems);
    if (!c.otherAccountSystems.is_null())
      service_->addAccount(FakeAccount{"bob@example.com", "x", "B0B", c.otherAccountSystems});
    fs::remove(SNInstallerHandOverPath);
    // Stored settings go into the hand-over file with the account.
    SNSensorDefaults::systemDefaults().setValuesForKeys(
        {{SNUserDefaultsSensorNameKey, "Den"}, {SNUserDefaultsNSecondsBetweenImagesKey, 3}});
    host_.calls.clear();
    // Back to "not asked", so that the 1 expected below comes from this case's own request.
    handOverAtRegistration_ = -1;
    showPane();

    ASSERT_TRUE(signIn(kEmail, kPassword));
    // The whole list is compared, which also shows that the page moved on just once and that the
    // buttons came back after it.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"next off", "previous off", "next pane",
                                                     "next on", "previous on"}));
    EXPECT_EQ(openWarning(), nullptr);
    EXPECT_EQ(handOverAtRegistration_.load(), 1) << "the file stands before the registration";

    struct stat st {};
    // lstat does not follow a link, so a symbolic link at this path would fail the check for a
    // regular file.
    ASSERT_EQ(lstat(SNInstallerHandOverPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(SNInstallerHandOverPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With 0 as the last position to try, rfind looks at the very start and nowhere else.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << "an XML property list";
    auto values = plist::fromText(text);
    ASSERT_TRUE(values);
    // An exact match: two stored settings and two account values, nothing more. The file keeps the
    // stored name "Den", while the POST below carries kInstallerSensorName.
    EXPECT_EQ(*values, (json{{"token", kToken},
                             {"username", kEmail},
                             {"sensorName", "Den"},
                             {"nSecondsPerImage", 3}}));

    auto posts = service_->requests("POST", "sensors.json");
    ASSERT_EQ(posts.size(), c.createsSensor ? 1u : 0u);
    if (c.createsSensor) {
      EXPECT_EQ(posts[0].json()["sensor"]["location"], tollan::kInstallerSensorName);
    }
    EXPECT_EQ(service_->requests("GET", "users.json").size(), 1u);
    // The outcome of the registration is not stored.
    EXPECT_EQ(SNSensorDefaults::systemDefaults().valueForKey(SNUserDefaultsTokenKey), nullptr);
    EXPECT_TRUE(field("usernameField")->isEnabled());
    // Must happen before the next showPane() replaces the section.
    pane_.reset();
  }
}

TEST_F(TollanInstallerRegistrationPaneTest, AFailedSignInWarnsAndWritesNothing) {
  struct Case {
    const char* name;
    const char* password;
    bool serviceDown;
    const char* message;
    int code;
  } cases[] = {
      {"a wrong password", "wrong", false, "Your email or password are incorrect", 1},
      {"a service that fails", kPassword, true, "Tollan could not contact the server", 0},
  };
  // Added once for both cases: the first fails on the password alone, the second on the 503 alone,
  // since its password is right.
  addAccount(json::array({{{"id", 7}, {"sensors", json::array()}}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clearScripts();
    if (c.serviceDown)
      service_->script("GET", "users.json", {{FakeResponse::withStatus(503), 0}});
    host_.calls.clear();
    log_.clear();
    showPane();
    ASSERT_TRUE(signIn(kEmail, c.password));
    QMessageBox* box = nullptr;
    // Next comes back just before the warning is made, so the box is waited for on its own.
    ASSERT_TRUE(waitFor([&] { return (box = openWarning()) != nullptr; }, 5s));
    EXPECT_EQ(box->text().toStdString(), c.message);
    EXPECT_EQ(box->informativeText().toStdString(), kWarningInformativeText);
    EXPECT_EQ(buttonTitles(box), (std::vector<std::string>{"Continue", "Try Again", ""}));
    EXPECT_TRUE(log_.contains("Error signing in: " + std::to_string(c.code)));
    EXPECT_FALSE(fs::exists(SNInstallerHandOverPath));
    // Try Again stays, with the fields ready for another go.
    ASSERT_TRUE(clickButton(box, "Try Again"));
    EXPECT_EQ(host_.count("next pane"), 0);
    EXPECT_TRUE(field("usernameField")->isEnabled());
    EXPECT_TRUE(field("passwordField")->isEnabled());
    // Without a token the registration never starts, so its first request must be missing.
    EXPECT_EQ(service_->requests("GET", "alarm_systems.json").size(), 0u);
    pane_.reset();
  }
  // Continue goes on without an account.
  service_->clearScripts();
  showPane();
  // signIn() waits for a "next on", so the list has to be empty when it starts.
  host_.calls.clear();
  ASSERT_TRUE(signIn(kEmail, "wrong"));
  QMessageBox* box = nullptr;
  ASSERT_TRUE(waitFor([&] { return (box = openWarning()) != nullptr; }, 5s));
  ASSERT_TRUE(clickButton(box, "Continue"));
  EXPECT_EQ(host_.count("next pane"), 1);
  // Continue moves on but leaves no file behind, since no token was received.
  EXPECT_FALSE(fs::exists(SNInstallerHandOverPath));
}

TEST_F(TollanInstallerRegistrationPaneTest, WhileSigningInTheFieldsAndButtonsWait) {
  addAccount(json::array({{{"id", 7}, {"sensors", json::array()}}}));
  // Slow enough to look at the page while the answer is on its way.
  FakeResponse slow = FakeResponse::json({{"email", kEmail}, {"token", kToken}});
  // The checks that follow need far less than 1.5 seconds, and the 30 seconds of waitFor leave
  // ample room for the delay.
  slow.delay = 1500ms;
  service_->script("GET", "users.json", {{slow, 1}});
  showPane();
  field("usernameField")->setText(kEmail);
  field("passwordField")->setText(kPassword);
  EXPECT_FALSE(pane_->shouldExitPane(InstallerDirectionForward));
  // Lets Qt handle what the click has queued; the wait for the answer comes later, in waitFor.
  QApplication::processEvents();
  auto* label = pane_->contentView()->findChild<QLabel*>("signingInField");
  auto* spinner = pane_->contentView()->findChild<QProgressBar*>("signingInProgressIndicator");
  EXPECT_TRUE(label->isVisible());
  EXPECT_EQ(label->text().toStdString(), "Signing in...");
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(spinner->maximum(), 0) << "running";
  EXPECT_FALSE(field("usernameField")->isEnabled());
  EXPECT_FALSE(field("passwordField")->isEnabled());
  // The two buttons went off and nothing else happened: the page has not moved on yet.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"next off", "previous off"}));
  // "next on" is noted in the middle of _completeSigningIn, but the condition is looked at after
  // that call has returned, so the label and the bar are already hidden below.
  ASSERT_TRUE(waitFor([&] { return host_.count("next on") > 0; }));
  EXPECT_FALSE(label->isVisible());
  EXPECT_FALSE(spinner->isVisible());
}

}  // namespace
}  // namespace tollan::installer::test
