// The account page without the service: when it appears, how it is left backward and with an
// empty field, and its warning sheet. Sign-ins run against the fake service in the sandbox
// (TollanInstallerRegistrationPane_sandbox_test.cpp).
#include "installer/TollanInstallerRegistrationPane.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "installer/TollanInstallerRegistrationSection.h"
#include "installer/TollanInstallerRegistrationTestSupport.h"
#include "platform/bus/Credentials.h"
#include "platform/host/Host.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "testing/bus/PrivateBusTest.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/loop/ScopedMainLoop.h"

namespace tollan::installer::test {
namespace {

namespace fs = std::filesystem;

// Stands for a user who is not an administrator; one test also takes on this uid itself.
constexpr uid_t kNobody = 65534;

// Gives each test its own bus, settings store and hand-over path below a temporary folder, so that
// nothing of the machine's own set-up is read or replaced.
class TollanInstallerRegistrationPaneTest : public tollan::PrivateBusSuite {
 protected:
  void SetUp() override {
    // A fatal failure in the base would merely return from the base's SetUp; the macro ends this
    // one too, before it builds on a bus that is not there.
    ASSERT_NO_FATAL_FAILURE(PrivateBusSuite::SetUp());
    mainLoop_.emplace(loop_);
    systemBus_.emplace(loop_);
    // The process id keeps test programs that run side by side apart. The folder is emptied first
    // because an id can come round again.
    folder_ = fs::temp_directory_path() / ("installer_test_" + std::to_string(getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    store_ = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder_.string());
    useStore_.emplace(SNSensorDefaults::systemProcessDefault(), *store_);
    environment_.handOverPath = (folder_ / "handover").string();
  }
  void TearDown() override {
    // The reverse of SetUp: the override ends before its store, the bus connection before the loop
    // it runs on, and the folder goes when nothing uses it any more.
    useStore_.reset();
    store_.reset();
    systemBus_.reset();
    mainLoop_.reset();
    fs::remove_all(folder_);
  }

  // The page as the host shows it: inside a window of its own.
  std::unique_ptr<TollanInstallerRegistrationPane> makePane(
      TollanInstallerRegistrationSection& section) {
    // The pane keeps a pointer to `section`, so callers declare the section first and the pane
    // after it. A second call replaces window_, and the earlier pane should be gone by then.
    auto pane = std::make_unique<TollanInstallerRegistrationPane>(&section);
    pane->setHost(&host_);
    window_ = std::make_unique<QWidget>();
    pane->contentView()->setParent(window_.get());
    window_->show();
    return pane;
  }
  // Finds a field by its object name, which makes the names set in _buildView part of what the
  // tests rely on; an unknown name gives null.
  QLineEdit* field(TollanInstallerRegistrationPane& pane, const char* name) {
    return pane.contentView()->findChild<QLineEdit*>(name);
  }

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

// Two reasons keep the page away and they look different: a stored token skips it silently, while
// a user outside the admin group also gets a refusal text. When both hold, as in the last case,
// the refusal is still given. The user comes from the environment_ field; the process keeps its
// own.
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
    // The store lives through all the cases, so each sets the token anew, with null for none.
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

// An administrator whose session has not yet joined the admin group reads the settings file but
// not the token file: the stored "username" shows that an account is stored, and the page, which
// would replace it, does not appear.
TEST_F(TollanInstallerRegistrationPaneTest,
       AnAccountStoredBehindAnUnreadableTokenFileSkipsThePage) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give the token file to root and the admin group";
  if (!getgrnam(adminGroupName()))
    GTEST_SKIP() << "no group " << adminGroupName() << " here";
  ASSERT_TRUE(SNSensorDefaults::systemDefaults().setValuesForKeys(
      {{SNUserDefaultsTokenKey, "T0K"}, {SNUserDefaultsUsernameKey, "ann@example.com"}}));
  // The other user must be able to enter the folder and read the settings. Otherwise the username
  // would be hidden along with the token and the case would show nothing.
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  passwd* nobody = getpwuid(kNobody);
  ASSERT_NE(nobody, nullptr);

  // This process becomes a user outside the group for the check, and root again afterwards.
  ASSERT_EQ(setresgid(nobody->pw_gid, nobody->pw_gid, 0), 0);
  // The group was changed first, while the process was still root and free to do so. The third
  // argument keeps 0 as the saved id, which is what lets the process become root again below.
  ASSERT_EQ(setresuid(kNobody, kNobody, 0), 0);
  // Created after the change of user, so that it reads the files with that user's rights.
  auto reader =
      SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(folder_.string());
  // The results are kept and judged later. A fatal assertion at this point would leave the test
  // with the process still running as the other user.
  std::optional<bool> loads;
  bool tokenHidden = false;
  {
    // The block ends the override before reader is reset below.
    ScopedOverride<SNSensorDefaults> useReader(SNSensorDefaults::systemProcessDefault(), *reader);
    tokenHidden = reader->valueForKey(SNUserDefaultsTokenKey).is_null();
    // The section takes its user as an administrator.
    environment_.user = 0;
    // With the user taken as an administrator, the stored username is what is left to make
    // shouldLoad() answer false.
    TollanInstallerRegistrationSection section(environment_);
    loads = section.shouldLoad();
  }
  reader.reset();
  // The user comes back before the group, so that the process is root again when it restores the
  // group.
  ASSERT_EQ(setresuid(0, 0, 0), 0);
  ASSERT_EQ(setresgid(0, 0, 0), 0);
  // Had the token been readable, it would have kept the page away by itself and the result below
  // would prove nothing about the username.
  EXPECT_TRUE(tokenHidden) << "the token file was readable; the case shows nothing";
  EXPECT_EQ(loads, std::optional<bool>(false));
}

// A stand-in for the agent that notes its arguments and one variable of the session's
// environment, a line for each start.
class SessionAgentTest : public TollanInstallerRegistrationPaneTest {
 protected:
  void SetUp() override {
    TollanInstallerRegistrationPaneTest::SetUp();
    notes_ = folder_ / "agent-notes";
    environment_.userAgentPath = (folder_ / "TollanUserAgent").string();
    // A start without arguments appends the line "0|session-42": the number of arguments, then the
    // variable. Appending keeps the earlier lines, so the number of lines is the number of starts.
    std::ofstream(*environment_.userAgentPath)
        << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$TOLLAN_TEST_SESSION\" >> " << notes_.string()
        << "\n";
    fs::permissions(*environment_.userAgentPath, fs::perms::owner_all);
    // Set in the test's own process, from which a started agent inherits it.
    setenv("TOLLAN_TEST_SESSION", "session-42", 1);
  }
  void TearDown() override {
    unsetenv("TOLLAN_TEST_SESSION");
    // The host root applies to the whole process and points into the folder, so it is changed back
    // before the base class removes that folder.
    host::setRoot("");
    TollanInstallerRegistrationPaneTest::TearDown();
  }

  // The process list below the host root: nothing, or one TollanUserAgent of `uid`.
  void processList(std::optional<uid_t> agentOf) {
    // Rebuilt on every call, so that no agent is left over from the case before.
    fs::remove_all(folder_ / "root");
    fs::create_directories(folder_ / "root/proc");
    if (agentOf) {
      uid_t uid = *agentOf;
      fs::path proc = folder_ / "root/proc/4242";
      fs::create_directories(proc);
      // The name has 15 characters, just what Linux keeps in comm, so it appears there uncut.
      std::ofstream(proc / "comm") << "TollanUserAgent\n";
      // The four numbers after Uid are the real, effective, saved and file system user, as Linux
      // writes them; here they are all the same.
      std::ofstream(proc / "status") << "Name:\tTollanUserAgent\nUid:\t" << uid << "\t" << uid
                                     << "\t" << uid << "\t" << uid << "\n";
    }
    host::setRoot((folder_ / "root").string());
  }

  // The stand-in's notes once there are `count` of them (or what there is after 10 s).
  std::vector<std::string> notes(size_t count) {
    // The agent is a process of its own and writes when it gets to it, so the notes are read again
    // until there are enough or the time is up. A count of 0 returns after the first reading.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> lines;
    do {
      // The whole file is read anew each time round, so lines seen before must not be counted
      // twice.
      lines.clear();
      std::ifstream in(notes_);
      for (std::string line; std::getline(in, line);)
        lines.push_back(line);
      if (lines.size() >= count)
        break;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
    return lines;
  }

  fs::path notes_;
};

// An agent counts as running only if it belongs to the same user: one of user + 1 does not stop
// the start. For root nothing is started, and the answer is that the agent comes at the next
// login. A path that leads nowhere is reported as a failure.
TEST_F(SessionAgentTest, StartsTheAgentForTheSessionUnlessOneRunsOrTheUserIsRoot) {
  const uid_t user = kNobody;
  struct Case {
    const char* name;
    uid_t user;
    std::optional<uid_t> agentOf;
    bool agentInstalled;
    InstallerAgentStart result;
    bool runs;
  } cases[] = {
      {"a user without an agent", user, std::nullopt, true, InstallerAgentStart::kStarted, true},
      {"the user's agent runs", user, user, true, InstallerAgentStart::kRunning, false},
      {"root", 0, std::nullopt, true, InstallerAgentStart::kAtNextLogin, false},
      {"another user's agent runs", user, user + 1, true, InstallerAgentStart::kStarted, true},
      {"no agent installed", user, std::nullopt, false, InstallerAgentStart::kFailed, false},
  };
  // The starts expected so far; over the five cases it goes 1, 1, 1, 2, 2.
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processList(c.agentOf);
    // A copy, so that the missing path and the user of one case do not reach the next.
    TollanInstallerRegistrationEnvironment environment = environment_;
    environment.user = c.user;
    if (!c.agentInstalled)
      environment.userAgentPath = (folder_ / "missing" / "TollanUserAgent").string();
    TollanInstallerRegistrationSection section(environment);
    EXPECT_EQ(section.startSessionAgent(), c.result);
    runs += c.runs;
    // At least, not exactly: an unwanted start might not have written its line yet. The exact
    // comparison at the end catches it.
    EXPECT_GE(notes(runs).size(), runs);
  }
  // One start more, so that a start that should not have happened has had its time too.
  processList(std::nullopt);
  environment_.user = user;
  TollanInstallerRegistrationSection last(environment_);
  // With runs at 2, the notes must now be three equal lines. A start too many in the cases above
  // would show as a fourth.
  EXPECT_EQ(last.startSessionAgent(), InstallerAgentStart::kStarted);
  // Without arguments, with the session's environment.
  EXPECT_EQ(notes(runs + 1), std::vector<std::string>(runs + 1, "0|session-42"));
}

TEST_F(TollanInstallerRegistrationPaneTest, IsTitledAndHidesThePassword) {
  TollanInstallerRegistrationSection section(environment_);
  auto pane = makePane(section);
  EXPECT_EQ(pane->title(), "Account Details");
  EXPECT_EQ(field(*pane, "passwordField")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(pane->initialKeyView(), field(*pane, "usernameField"));
  // makePane() has shown the window, so the label is invisible because it was hidden and not
  // because its window is.
  EXPECT_FALSE(pane->contentView()->findChild<QLabel*>("signingInField")->isVisible());
}

// Both fields are filled, so going forward would sign in; the direction alone makes the
// difference.
TEST_F(TollanInstallerRegistrationPaneTest, GoingBackLeavesAtOnceWithoutSigningIn) {
  SystemLogCapture log;
  TollanInstallerRegistrationSection section(environment_);
  auto pane = makePane(section);
  field(*pane, "usernameField")->setText("ann@example.com");
  field(*pane, "passwordField")->setText("secret");
  EXPECT_TRUE(pane->shouldExitPane(InstallerDirectionBackward));
  // Not even a button was switched, which is the first thing a sign-in does.
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_TRUE(field(*pane, "usernameField")->isEnabled());
  EXPECT_FALSE(pane->contentView()->findChild<QLabel*>("signingInField")->isVisible());
  EXPECT_EQ(openWarning(), nullptr);
  EXPECT_FALSE(fs::exists(*environment_.handOverPath));
}

// One empty field is enough for the warning, whichever it is. Continue moves on once; Cancel and
// the untitled button leave the user on the page.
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
    // A new section and pane for each case; both are destroyed at the end of the round, the pane
    // first, before makePane() replaces the window.
    TollanInstallerRegistrationSection section(environment_);
    auto pane = makePane(section);
    field(*pane, "usernameField")->setText(c.email);
    field(*pane, "passwordField")->setText(c.password);
    EXPECT_FALSE(pane->shouldExitPane(InstallerDirectionForward));
    QApplication::processEvents();
    // The box opens without blocking, so shouldExitPane() has already returned and the box can be
    // examined while it is open.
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
    // "next off" is the first thing the host hears from _startSigningIn, so its absence rules out
    // a sign-in.
    EXPECT_EQ(host_.count("next off"), 0) << "no sign-in started";
    EXPECT_TRUE(field(*pane, "usernameField")->isEnabled());
    EXPECT_EQ(openWarning(), nullptr);
  }
  // Checked once after all the cases, as none of them may write the file: Continue goes on without
  // an account.
  EXPECT_FALSE(fs::exists(*environment_.handOverPath));
}

}  // namespace
}  // namespace tollan::installer::test
