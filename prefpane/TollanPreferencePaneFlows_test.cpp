// The pane's support and uninstall flows driven through their real alerts and sheets under Qt's
// offscreen platform: a private bus that hears what the pane posts, a polkit stand-in that
// answers as told, a pkexec stand-in that records the tool it was asked to start, a process
// list the test writes, a log collection the test finishes, and a stub mail composer that
// writes down its argument vector.
#include "platform/authorization/testing/FakeAuthority.h"
#include "prefpane/TollanPreferencePane.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogFetcher.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/authorization/testing/FakePkexec.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/qtloop/RunLoopQt.h"
#include "platform/runloop/RunLoop.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/ProcessList.h"
#include "prefpane/testing/PaneFixture.h"
#include "prefpane/widgets/SNFileImageView.h"
#include "prefpane/widgets/SNPreferencesAlert.h"
#include "prefpane/widgets/SNRecessedButtonCell.h"
#include "testing/agent/TestAgent.h"
#include "testing/files/TestFolder.h"

namespace {

using json = nlohmann::json;
using tollan::TestFolder;
using namespace std::chrono_literals;
using tollan::waitAWhile;
using tollan::waitUntil;

// polkit: answers as told and records what it was asked.
class NoCaptureDevices : public tollan::CaptureSystem {
 public:
  std::vector<tollan::CaptureDeviceInfo> videoDevices() override { return {}; }
  std::shared_ptr<tollan::VideoCaptureDevice> videoDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::vector<tollan::CaptureDeviceInfo> soundInputDevices() override { return {}; }
  std::shared_ptr<tollan::SoundCaptureDevice> soundDeviceWithUniqueID(const std::string&) override {
    return nullptr;
  }
  std::shared_ptr<tollan::SoundCaptureDevice> defaultSoundInputDevice() override { return nullptr; }
};

std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  return parts;
}

// The body as support reads it, spelled out.
std::string supportBody(int components, int daemon) {
  return "Hi,\n"
         "\n"
         "I'm having trouble with Tollan. \n"
         "\n"
         "-------------\n"
         "\n"
         "Please describe your situation:\n"
         "- What version of Mac OS are you using?\n"
         "- If you have connection problems, can you tell us anything about your network?\n"
         "- Did the problem always occur or only recently?\n"
         "\n"
         "-------------\n"
         "\n"
         "\n"
         "The following information is for our support team.\n"
         "\n"
         "Status code: " +
         std::to_string(components) + ", " + std::to_string(daemon) +
         "\n"
         "Tollan version: 1.0.0 (100)\n"
         "\n";
}

class TollanPreferencePaneTest : public tollan::test::PaneFixture {
 protected:
  explicit TollanPreferencePaneTest(bool virtualTime = false) : PaneFixture(virtualTime) {}

  void SetUp() override {
    PaneFixture::SetUp();
    if (HasFatalFailure())
      return;
    KVLogSelectDeliverable(KVLogPaneDeliverable());
    connection().addObserver("SNUserAgentUnloadNotification",
                             [this](const tollan::DistributedNotification& n) {
                               EXPECT_TRUE(n.userInfo.empty());
                               ++unloadPosts_;
                             });
    SNSensorDefaults::systemDefaults().setValuesForKeys(
        {{SNUserDefaultsTokenKey, "t"}, {SNUserDefaultsServerSensorIDKey, 5}});
    composer_ = folder_ / "xdg-email";
    composerStatus(0);
    uninstaller_ = folder_ / "TollanUninstaller";
    uninstallerStatus(0);
  }

  // The stub uninstaller notes each run, with the user pkexec names as the one who asked and
  // its argument count, and ends with `status`. Like the installed one it is root's alone to
  // change, as the privileged start demands; a negative status makes it group-writable instead.
  void uninstallerStatus(int status) {
    ::unlink((folder_ / "uninstalled").c_str());
    TestFolder::write(uninstaller_, "#!/bin/sh\necho \"run for $PKEXEC_UID $#\" >>" +
                                        (folder_ / "uninstalled") + "\nexit " +
                                        std::to_string(std::max(status, 0)) + "\n");
    ::chmod(uninstaller_.c_str(), status < 0 ? 0775 : 0755);
  }
  std::vector<std::string> uninstallerRuns() {
    std::vector<std::string> runs;
    std::string text = TestFolder::read(folder_ / "uninstalled");
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      runs.push_back(text.substr(start, end - start));
    return runs;
  }

  void TearDown() override {
    waitForComposers();
    PaneFixture::TearDown();
    KVLogSetLevel("*", KVLogLevelOff);
  }

  // The pane leaves a running composer alone; a test waits until each one it started has ended
  // and the pane's process object has seen it end, so that nothing outlives the test.
  void waitForComposers() {
    std::string pids = TestFolder::read(folder_ / "composers");
    for (size_t start = 0, end; (end = pids.find('\n', start)) != std::string::npos;
         start = end + 1) {
      pid_t pid = std::stoi(pids.substr(start, end - start));
      EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
          << "composer " << pid << " still runs";
    }
    QCoreApplication::processEvents();
  }

  // The stub composer notes its process ID, writes its arguments, each ended by a NUL, and ends
  // with `status`.
  void composerStatus(int status) {
    ::unlink((folder_ / "mail").c_str());
    TestFolder::write(composer_, "#!/bin/sh\necho $$ >>" + (folder_ / "composers") +
                                     "\nprintf '%s\\0' \"$@\" >" + (folder_ / "mail.part") +
                                     "\nmv " + (folder_ / "mail.part") + " " + (folder_ / "mail") +
                                     "\nexit " + std::to_string(status) + "\n");
    ::chmod(composer_.c_str(), 0755);
  }
  std::vector<std::string> mailArguments() {
    if (!waitUntil([&] { return ::access((folder_ / "mail").c_str(), F_OK) == 0; }))
      return {};
    return splitAtNul(TestFolder::read(folder_ / "mail"));
  }
  static std::vector<std::string> expectedMail(int components,
                                               int daemon,
                                               const std::string& attachment) {
    std::vector<std::string> argv = {"--utf8", "--subject", "[Tollan] Support Request", "--body",
                                     supportBody(components, daemon)};
    if (!attachment.empty()) {
      argv.push_back("--attach");
      argv.push_back(attachment);
    }
    argv.push_back("support@tollan.example");
    return argv;
  }

  TollanPreferencePaneServices services() {
    TollanPreferencePaneServices s;
    s.authority = authority_;
    s.urlOpener = "/bin/true";
    s.componentsStatus = [] { return SNSensorComponentsStatusRunning; };
    s.cameraList = [](QWidget*) { return nullptr; };
    s.mailComposer = QString::fromStdString(composer_);
    s.fetchLogs = [this](std::vector<KVLogProducer> clients,
                         std::function<void(const std::string&)> handler) {
      collections_.push_back(std::move(clients));
      pendingCollection_ = std::move(handler);
    };
    s.processCommands = [this] {
      ++listings_;
      std::vector<std::string> commands = {"systemd", "bash", "Xorg"};
      if (agentListings_ < 0 || listings_ <= agentListings_)
        commands.push_back("tollanuseragent --session");
      if (duringAgentWait_)
        duringAgentWait_(listings_);
      // Each pass's slice of the loop's time goes by at once.
      if (virtualTime_)
        loop_.post([this] { loop_.advance(100ms); });
      return commands;
    };
    s.uninstallerPath = uninstaller_;
    s.terminate = [this] { ++terminated_; };
    return s;
  }

  void load() { PaneFixture::load(services()); }

  // The one alert shown on the pane's window, or null.
  SNPreferencesAlert* shownAlert() {
    SNPreferencesAlert* shown = nullptr;
    for (SNPreferencesAlert* alert : window_->findChildren<SNPreferencesAlert*>()) {
      if (alert->isVisible()) {
        EXPECT_EQ(shown, nullptr) << "two alerts at once";
        shown = alert;
      }
    }
    return shown;
  }
  SNPreferencesAlert* waitForAlert() {
    waitUntil([&] { return shownAlert() != nullptr; }, 2000ms);
    return shownAlert();
  }
  static std::vector<std::string> buttonTitles(SNPreferencesAlert* alert) {
    std::vector<std::string> titles;
    for (QAbstractButton* b : {alert->defaultButton_, alert->alternateButton_, alert->otherButton_})
      titles.push_back(b ? b->text().toStdString() : "");
    return titles;
  }
  // Clicks the button and lets its sheet close; what the answer opens next may already show.
  void answer(QAbstractButton* button) {
    ASSERT_NE(button, nullptr);
    QPointer<QWidget> sheet = button->window();
    button->click();
    EXPECT_TRUE(waitUntil([&] { return !sheet || !sheet->isVisible(); }, 500ms));
  }

  // Finishes the collection in flight, as the collector does on the main loop.
  void finishCollection(const std::string& archivePath) {
    ASSERT_TRUE(pendingCollection_);
    auto handler = std::move(pendingCollection_);
    pendingCollection_ = nullptr;
    handler(archivePath);
  }

  NoCaptureDevices capture_;
  tollan::ScopedOverride<tollan::CaptureSystem> useCapture_{tollan::CaptureSystem::processDefault(),
                                                            capture_};
  // Tools start through the stand-in pkexec that asks no one.
  std::shared_ptr<tollan::FakeAuthority> authority_ = [] {
    auto authority = std::make_shared<tollan::FakeAuthority>();
    authority->pkexec = tollan::fakePkexecPath();
    return authority;
  }();
  std::string composer_;
  std::string uninstaller_;
  std::vector<std::vector<KVLogProducer>> collections_;
  std::function<void(const std::string&)> pendingCollection_;
  int listings_ = 0;
  int agentListings_ = 0;  // how many listings still show an agent; -1 for all of them
  std::function<void(int listing)> duringAgentWait_;  // runs in each pass, given its listing
  int terminated_ = 0;
  std::atomic<int> unloadPosts_{0};
};

// --- Status alert ---

TEST_F(TollanPreferencePaneTest, TheStatusAlertExplainsEachPairAndOffersSupportUnlessConnected) {
  const std::string component = "Tollan cannot start a required component.";
  const std::string restart =
      "Please restart your Mac.  If the problem persists, run the Tollan installer again.";
  struct Texts {
    std::string title, text;
  };
  // By daemon status, when the components run (or report something unknown).
  auto byDaemon = [](int daemon) -> Texts {
    switch (daemon) {
      case 1:
        return {"Tollan is connecting...",
                "Please dismiss this message, and check back in a few seconds."};
      case 2:
        return {"Tollan is connected.",
                "Your Mac is available in your Tollan account and can be activated remotely."};
      case 3:
        return {"No Internet connection is available.",
                "Please make sure you have a working internet connection."};
      case 4:
        return {"Tollan cannot reach the server.",
                "The server may be unavailable for a very short amount of time."};
      case 5:
        return {"Tollan cannot reach the server.",
                "Please make sure you have a working internet connection."};
      case 6:
        return {"Tollan cannot be used because it has no associated account.",
                "Please sign out and in again."};
      default:
        return {"UNKNOWN STATUS", "UNKNOWN STATUS"};
    }
  };
  load();
  for (int components : {1, 4, 5, 0}) {
    for (int daemon : {0, 1, 2, 3, 4, 5, 6, 7, -1}) {
      SCOPED_TRACE("components " + std::to_string(components) + ", daemon " +
                   std::to_string(daemon));
      Texts expected =
          components == 4 || components == 5 ? Texts{component, restart} : byDaemon(daemon);
      probe().showStatus({components, daemon});
      pane_->showStatusAlertSheet(find<SNRecessedButtonCell>("statusButton"));
      SNPreferencesAlert* alert = waitForAlert();
      ASSERT_NE(alert, nullptr);
      EXPECT_EQ(alert->text().toStdString(), expected.title);
      EXPECT_EQ(alert->informativeText().toStdString(), expected.text);
      bool offersSupport = !(components == 1 && daemon == 2);
      EXPECT_EQ(buttonTitles(alert),
                (std::vector<std::string>{"OK", offersSupport ? "Contact Support" : "", ""}));
      EXPECT_EQ(probe().diagnosticStatus(), (SNSensorSystemStatus{components, daemon}));
      answer(alert->defaultButton_);
      EXPECT_EQ(shownAlert(), nullptr) << "OK asks nothing more";
    }
  }
}

// Only the button asks for support; Escape or closing the alert just dismisses it.
TEST_F(TollanPreferencePaneTest, EscapeOrClosingTheStatusAlertAsksNothingMore) {
  load();
  probe().showStatus({4, 1});
  for (const char* how : {"escape", "close"}) {
    SCOPED_TRACE(how);
    pane_->showStatusAlertSheet(nullptr);
    SNPreferencesAlert* alert = waitForAlert();
    ASSERT_NE(alert, nullptr);
    if (std::string(how) == "escape")
      QTest::keyClick(alert, Qt::Key_Escape);
    else
      alert->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(shownAlert(), nullptr);
  }
}

TEST_F(TollanPreferencePaneTest, ContactSupportAsksWhetherToIncludeTheDiagnosticMessages) {
  load();
  struct Case {
    const char* how;
    std::function<void()> start;
  } cases[] = {
      {"from the status alert",
       [&] {
         probe().showStatus({5, 3});
         QTest::mouseClick(find<SNRecessedButtonCell>("statusButton"), Qt::LeftButton);
         SNPreferencesAlert* status = waitForAlert();
         ASSERT_NE(status, nullptr);
         answer(status->alternateButton_);
       }},
      {"from the link", [&] { find<QAbstractButton>("contactSupportButton")->click(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    c.start();
    SNPreferencesAlert* question = waitForAlert();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), "Do you want to include diagnostic messages?");
    EXPECT_EQ(question->informativeText(),
              "If you send diagnostic information along with your email message, our support "
              "team will be able to help you more quickly.");
    EXPECT_EQ(buttonTitles(question), (std::vector<std::string>{"Include", "Don't Include", ""}));
    answer(question->alternateButton_);
    EXPECT_FALSE(mailArguments().empty());
    composerStatus(0);
  }
}

// --- Support mail ---

TEST_F(TollanPreferencePaneTest, TheSupportMailCarriesTheCopiedStatusAndTheArchiveOnlyWhenMade) {
  struct Case {
    const char* what;
    bool throughStatusAlert;  // otherwise Contact Support comes first
    bool include;
    std::string archive;  // what the collection hands over; empty: it failed
    int components, daemon;
  } cases[] = {
      {"Don't Include, before any status alert", false, false, "", 0, 0},
      {"Include, before any status alert", false, true, "/var/tmp/tollan_logs.zip", 0, 0},
      {"Include from the status alert", true, true, "/var/tmp/tollan_logs.zip", 4, 3},
      {"Don't Include from the status alert", true, false, "", 1, 6},
      {"Include, but the collection failed", true, true, "", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load();
    collections_.clear();
    composerStatus(0);
    if (c.throughStatusAlert) {
      probe().showStatus({c.components, c.daemon});
      pane_->showStatusAlertSheet(find<SNRecessedButtonCell>("statusButton"));
      answer(waitForAlert()->alternateButton_);
      // A later status does not change what the mail reports.
      probe().showStatus({1, 2});
    } else {
      probe().showStatus({5, 4});
      pane_->contactSupport(find<QAbstractButton>("contactSupportButton"));
    }
    SNPreferencesAlert* question = waitForAlert();
    ASSERT_NE(question, nullptr);
    answer(c.include ? question->defaultButton_ : question->alternateButton_);
    if (c.include) {
      ASSERT_EQ(collections_.size(), 1u);
      std::vector<std::pair<std::string, bool>> sources;
      for (const KVLogProducer& p : collections_[0])
        sources.emplace_back(p.appIdentifier(), p.userDomain());
      EXPECT_EQ(
          sources,
          (std::vector<std::pair<std::string, bool>>{
              {"tolland", false}, {"TollanUserAgent", true}, {"TollanPreferencePane", true}}));
      waitAWhile(50ms);
      EXPECT_NE(::access((folder_ / "mail").c_str(), F_OK), 0) << "sent before the logs";
      finishCollection(c.archive);
    } else {
      EXPECT_TRUE(collections_.empty());
    }
    EXPECT_EQ(mailArguments(), expectedMail(c.components, c.daemon, c.archive));
    pane_.reset();
    window_.reset();
  }
}

// The archive that the foundation's collector really makes is what the mail attaches.
TEST_F(TollanPreferencePaneTest, IncludedLogsAreTheCollectorsArchive) {
  TestFolder logs;
  ::mkdir((logs / "local").c_str(), 0755);
  ::mkdir((logs / "user").c_str(), 0755);
  ::mkdir((logs / "tmp").c_str(), 0755);
  TollanPreferencePaneServices s = services();
  s.fetchLogs = [&](std::vector<KVLogProducer> clients,
                    std::function<void(const std::string&)> handler) {
    KVLogFetcher::fetchLogsFromClients(std::move(clients), std::move(handler),
                                       {logs / "local", logs / "user", logs / "tmp"});
  };
  window_ = std::make_unique<QMainWindow>();
  pane_ = std::make_unique<TollanPreferencePane>(s);
  window_->setCentralWidget(pane_->assignMainView());
  pane_->mainViewDidLoad();
  window_->show();
  pane_->contactSupport(nullptr);
  answer(waitForAlert()->defaultButton_);
  std::vector<std::string> argv = mailArguments();
  EXPECT_EQ(argv, expectedMail(0, 0, logs / "tmp/tollan_logs.zip"));
  EXPECT_EQ(TestFolder::read(logs / "tmp/tollan_logs.zip").substr(0, 2), "PK");
}

TEST_F(TollanPreferencePaneTest, AComposerThatFailsLeavesThePaneAsItWas) {
  composerStatus(3);
  load();
  pane_->contactSupport(nullptr);
  answer(waitForAlert()->alternateButton_);
  EXPECT_FALSE(mailArguments().empty());
  waitAWhile(100ms);
  EXPECT_EQ(shownAlert(), nullptr);

  // A composer that is not there at all.
  TollanPreferencePaneServices s = services();
  s.mailComposer = QString::fromStdString(folder_ / "no-such-composer");
  pane_ = std::make_unique<TollanPreferencePane>(s);
  window_->setCentralWidget(pane_->assignMainView());
  pane_->mainViewDidLoad();
  pane_->contactSupport(nullptr);
  answer(waitForAlert()->alternateButton_);
  waitAWhile(100ms);
  EXPECT_EQ(shownAlert(), nullptr);
}

// --- Logs sheet ---

TEST_F(TollanPreferencePaneTest, TheLogsSheetShowsTheSpinnerWhileCollectingThenTheFile) {
  TestFolder made;
  const std::string archive = made / "tollan_logs.zip";
  TestFolder::write(archive, "PK\x05\x06");
  struct Case {
    std::string handed;
  } cases[] = {{archive}, {""}};
  load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handed);
    QTest::mouseClick(find<QAbstractButton>("fetchLogsButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return find<QDialog>("logFileSheet")->isVisible(); }));
    EXPECT_EQ(find<QDialog>("logFileSheet")->parentWidget()->window(), window_.get());
    EXPECT_EQ(find<QStackedWidget>("logFileTabView")->currentIndex(), 1);
    EXPECT_TRUE(find<QProgressBar>("logFileProgressIndicator")->isVisible());
    EXPECT_EQ(find<QProgressBar>("logFileProgressIndicator")->maximum(), 0) << "the spinner runs";
    ASSERT_EQ(collections_.size(), 1u);
    EXPECT_EQ(collections_[0].size(), 3u);

    finishCollection(c.handed);
    EXPECT_EQ(find<QStackedWidget>("logFileTabView")->currentIndex(), 0);
    EXPECT_NE(find<QProgressBar>("logFileProgressIndicator")->maximum(), 0)
        << "the spinner stopped";
    EXPECT_EQ(find<SNFileImageView>("logFileImageView")->file().toStdString(), c.handed);
    EXPECT_EQ(find<SNFileImageView>("logFileImageView")->pixmap().isNull(), c.handed.empty());
    EXPECT_TRUE(find<QDialog>("logFileSheet")->isVisible());

    QTest::mouseClick(
        find<QDialog>("logFileSheet")->findChild<QAbstractButton*>("dismissLogsSheetButton"),
        Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !find<QDialog>("logFileSheet")->isVisible(); }));
    collections_.clear();
  }
}

TEST_F(TollanPreferencePaneTest, ACollectionOutlivingItsSheetOrThePaneIsHarmless) {
  load();
  // Dismissed while collecting: the result still lands on the hidden sheet.
  pane_->fetchLogs(nullptr);
  pane_->dismissLogsSheet(nullptr);
  EXPECT_FALSE(find<QDialog>("logFileSheet")->isVisible());
  finishCollection("/var/tmp/tollan_logs.zip");
  EXPECT_EQ(find<QStackedWidget>("logFileTabView")->currentIndex(), 0);

  // The sheet goes with the pane's window before the collection ends.
  pane_->fetchLogs(nullptr);
  window_.reset();
  finishCollection("/var/tmp/tollan_logs.zip");

  // The pane itself goes.
  load();
  pane_->fetchLogs(nullptr);
  pane_.reset();
  finishCollection("/var/tmp/tollan_logs.zip");
  QCoreApplication::processEvents();
}

// The collection's files have fixed names: a request while one runs shares that one.
TEST_F(TollanPreferencePaneTest, OneCollectionAtATimeServesEveryRequest) {
  load();
  pane_->fetchLogs(nullptr);
  pane_->dismissLogsSheet(nullptr);
  pane_->contactSupport(nullptr);
  answer(waitForAlert()->defaultButton_);
  pane_->fetchLogs(nullptr);
  EXPECT_EQ(collections_.size(), 1u);

  finishCollection("/var/tmp/tollan_logs.zip");
  EXPECT_EQ(find<SNFileImageView>("logFileImageView")->file(), "/var/tmp/tollan_logs.zip");
  EXPECT_EQ(mailArguments(), expectedMail(0, 0, "/var/tmp/tollan_logs.zip"));

  // Once it has ended, the next request collects afresh.
  pane_->dismissLogsSheet(nullptr);
  pane_->fetchLogs(nullptr);
  EXPECT_EQ(collections_.size(), 2u);
  finishCollection("/var/tmp/tollan_logs.zip");
}

// --- Uninstall ---

// The agent wait's slices of 0.1 s pass on the loop's virtual clock.
class TollanPreferencePaneUninstallTest : public TollanPreferencePaneTest {
 protected:
  TollanPreferencePaneUninstallTest() : TollanPreferencePaneTest(true) {}
};

TEST_F(TollanPreferencePaneUninstallTest, UninstallConfirmsTestsTheRightWaitsForAgentsAndReports) {
  const std::string succeeded =
      "To complete the uninstallation, please empty the Trash.\n\nSystem Preferences will now "
      "quit.\nIf you want to install again, run the Tollan installer.";
  const std::string failed = "An error occurred while uninstalling.  Please try again.";
  auto waits = [](int passes) {
    std::vector<std::string> lines;
    for (int i = 0; i < passes; ++i)
      lines.push_back("Waiting for TollanUserAgent processes to terminate (" + std::to_string(i) +
                      ")");
    return lines;
  };
  struct Case {
    const char* what;
    bool confirm = true;
    tollan::AuthorizationStatus polkit = tollan::AuthorizationStatusAuthorized;
    int agentListings = 0;  // listings that show an agent; -1: all
    int uninstallerStatus = 0;
    int posts = 0;  // "SNUserAgentUnloadNotification"
    bool uninstallerRun = false;
    std::vector<std::string> log = {};  // empty: "Uninstalling..." and the agent waits
    std::string alert = {};             // "" none
  } cases[] = {
      {.what = "Cancel", .confirm = false},
      {.what = "authorization refused",
       .polkit = tollan::AuthorizationStatusDenied,
       .log = {"Uninstalling...", "Authorization error during uninstall test: 1"},
       .alert = "Tollan could not be uninstalled"},
      {.what = "authorization dismissed",
       .polkit = tollan::AuthorizationStatusDismissed,
       .log = {"Uninstalling...", "Authorization error during uninstall test: 2"},
       .alert = "Tollan could not be uninstalled"},
      {.what = "no agents",
       .posts = 1,
       .uninstallerRun = true,
       .log = {"Uninstalling..."},
       .alert = "Tollan has been uninstalled"},
      {.what = "agents that quit after two passes",
       .agentListings = 2,
       .posts = 3,
       .uninstallerRun = true,
       .alert = "Tollan has been uninstalled"},
      {.what = "agents that never quit",
       .agentListings = -1,
       .posts = 10,
       .uninstallerRun = true,
       .alert = "Tollan has been uninstalled"},
      {.what = "the uninstaller fails",
       .uninstallerStatus = 1,
       .posts = 1,
       .uninstallerRun = true,
       .log = {"Uninstalling...", "Uninstaller ended with status 1"},
       .alert = "Tollan could not be uninstalled"},
      {.what = "pkexec refuses the start",
       .uninstallerStatus = 126,
       .posts = 1,
       .uninstallerRun = true,
       .log = {"Uninstalling...", "Authorization error: 126"},
       .alert = "Tollan could not be uninstalled"},
      {.what = "pkexec cannot start the tool",
       .uninstallerStatus = 127,
       .posts = 1,
       .uninstallerRun = true,
       .log = {"Uninstalling...", "Authorization error: 127"},
       .alert = "Tollan could not be uninstalled"},
      {.what = "an uninstaller that others could change is not started",
       .uninstallerStatus = -1,
       .posts = 1,
       .log = {"Uninstalling...", "Authorization error: -2"},
       .alert = "Tollan could not be uninstalled"},
  };
  for (Case& c : cases) {
    if (c.log.empty() && c.confirm) {
      c.log = {"Uninstalling..."};
      for (const std::string& line : waits(c.agentListings < 0 ? 10 : c.agentListings))
        c.log.push_back(line);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    authority_->answerFor("com.kelvane.tollan.uninstaller", c.polkit);
    agentListings_ = c.agentListings;
    listings_ = 0;
    uninstallerStatus(c.uninstallerStatus);
    terminated_ = 0;
    pane_.reset();
    window_.reset();
    load();
    waitAWhile(50ms);
    unloadPosts_ = 0;
    size_t checksBefore = authority_->checksOf("com.kelvane.tollan.uninstaller").size();
    tollan::SystemLogCapture log;

    QTest::mouseClick(find<QPushButton>("prefsUninstallButton"), Qt::LeftButton);
    SNPreferencesAlert* confirmation = waitForAlert();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), "Are you sure you want to uninstall Tollan?");
    EXPECT_EQ(confirmation->informativeText(), "This cannot be undone.");
    EXPECT_EQ(buttonTitles(confirmation), (std::vector<std::string>{"Uninstall", "Cancel", ""}));
    answer(c.confirm ? confirmation->defaultButton_ : confirmation->alternateButton_);

    // A cancelled uninstall ends in its end handler, so no result can come later.
    SNPreferencesAlert* result = c.alert.empty() ? shownAlert() : waitForAlert();
    ASSERT_TRUE(flushBus());
    tollan::systemLogFlush();
    EXPECT_EQ(unloadPosts_, c.posts);
    EXPECT_EQ(log.lines(), c.log);
    auto checks = authority_->checksOf("com.kelvane.tollan.uninstaller");
    ASSERT_EQ(checks.size() - checksBefore, c.confirm ? 1u : 0u);
    if (c.confirm) {
      EXPECT_TRUE(checks.back().allowInteraction);
    }
    // Started once, through pkexec, without arguments.
    EXPECT_EQ(uninstallerRuns(),
              c.uninstallerRun
                  ? std::vector<std::string>{"run for " + std::to_string(::getuid()) + " 0"}
                  : std::vector<std::string>{});
    if (c.alert.empty()) {
      EXPECT_EQ(result, nullptr);
      continue;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->text().toStdString(), c.alert);
    bool success = c.alert == "Tollan has been uninstalled";
    EXPECT_EQ(result->informativeText().toStdString(), success ? succeeded : failed);
    EXPECT_EQ(buttonTitles(result), (std::vector<std::string>{"Quit", "", ""}));
    answer(result->defaultButton_);
    // Only a successful uninstall ends the host; after a failure the pane stays usable.
    EXPECT_EQ(terminated_, success ? 1 : 0);
    EXPECT_EQ(shownAlert(), nullptr);
  }
}

// The agent wait lets clicks through; while the flow runs, neither view's uninstall button nor
// the action starts another, so there is one uninstaller run and one result.
TEST_F(TollanPreferencePaneUninstallTest, AClickDuringTheAgentWaitStartsNoSecondUninstall) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the run fails" : "the run succeeds");
    agentListings_ = -1;
    listings_ = 0;
    uninstallerStatus(fails ? 1 : 0);
    pane_.reset();
    window_.reset();
    load();
    int alertsOpened = 0;
    duringAgentWait_ = [&](int listing) {
      EXPECT_FALSE(find<QPushButton>("prefsUninstallButton")->isEnabled());
      EXPECT_FALSE(find<QPushButton>("notSignedInUninstallButton")->isEnabled());
      if (listing == 2) {
        QTest::mouseClick(find<QPushButton>("prefsUninstallButton"), Qt::LeftButton);
        pane_->uninstall(nullptr);
      }
      // Whatever a click opened is answered as the user would.
      if (SNPreferencesAlert* alert = shownAlert()) {
        ++alertsOpened;
        alert->defaultButton_->click();
      }
    };
    pane_->uninstall(nullptr);
    answer(waitForAlert()->defaultButton_);
    SNPreferencesAlert* result = waitForAlert();
    duringAgentWait_ = nullptr;
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(alertsOpened, 0);
    EXPECT_EQ(listings_, 10);
    EXPECT_EQ(uninstallerRuns().size(), 1u);
    EXPECT_EQ(result->text().toStdString(),
              fails ? "Tollan could not be uninstalled" : "Tollan has been uninstalled");
    answer(result->defaultButton_);
    EXPECT_EQ(shownAlert(), nullptr) << "a second result";
    // After a failure another try may start; after a success there is nothing left to remove.
    EXPECT_EQ(find<QPushButton>("prefsUninstallButton")->isEnabled(), fails);
    EXPECT_EQ(find<QPushButton>("notSignedInUninstallButton")->isEnabled(), fails);
  }
}

// A real agent quits when asked, and the wait ends with it.
TEST_F(TollanPreferencePaneTest, UninstallWaitsOnlyUntilTheRunningAgentHasQuit) {
  tollan::TestAgent agent(loop_);
  ASSERT_TRUE(agent.isReady()) << agent.error();
  const pid_t agentPid = agent.pid();
  TollanPreferencePaneServices s = services();
  // Only this agent: others of the machine's sessions are not the test's.
  s.processCommands = [agentPid] {
    std::vector<std::string> commands;
    for (const tollan::ProcessCommand& p : tollan::processes())
      if (p.pid == agentPid)
        commands.push_back(p.command);
    return commands;
  };
  ASSERT_TRUE(tollan::commandsContain(s.processCommands(), "TollanUserAgent"));
  window_ = std::make_unique<QMainWindow>();
  pane_ = std::make_unique<TollanPreferencePane>(s);
  window_->setCentralWidget(pane_->assignMainView());
  pane_->mainViewDidLoad();
  window_->show();
  pane_->didSelect();
  waitAWhile(50ms);
  unloadPosts_ = 0;
  tollan::SystemLogCapture log;

  pane_->uninstall(nullptr);
  answer(waitForAlert()->defaultButton_);
  EXPECT_TRUE(agent.waitFor("unloading"));
  SNPreferencesAlert* result = waitForAlert();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->text(), "Tollan has been uninstalled");
  EXPECT_GE(unloadPosts_, 1);
  EXPECT_LT(unloadPosts_, 10);
  tollan::systemLogFlush();
  EXPECT_EQ(log.count("Waiting for TollanUserAgent processes to terminate (9)"), 0u);
  EXPECT_EQ(uninstallerRuns().size(), 1u);
}

// --- Process list ---

// Agents of other sessions may run on the machine too, so each child is looked for by its pid.
TEST(ProcessListTest, FindsAProcessThatNamedItselfAndMatchesCommandsIgnoringCase) {
  auto commandsOf = [](pid_t pid) {
    std::vector<std::string> commands;
    for (const tollan::ProcessCommand& p : tollan::processes())
      if (p.pid == pid)
        commands.push_back(p.command);
    return commands;
  };
  struct Child {
    const char* what;
    std::function<void()> become;
  } children[] = {
      // A process that renamed itself: the kernel name is what it set.
      {"renamed",
       [] {
         ::prctl(PR_SET_NAME, "TollanUserAgent");
         ::pause();
       }},
      // The kernel name is cut at 15 bytes; the first argument still names the agent.
      {"started under a longer name",
       [] { ::execl("/bin/sleep", "/opt/tollan/bin/TollanUserAgentLauncher", "30", nullptr); }},
  };
  for (const Child& c : children) {
    SCOPED_TRACE(c.what);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.become();
      ::_exit(0);
    }
    const bool found = waitUntil(
        [&] { return tollan::commandsContain(commandsOf(child), "TollanUserAgent"); }, 2000ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(found);
    EXPECT_TRUE(commandsOf(child).empty());
  }
  EXPECT_TRUE(tollan::commandsContain(tollan::processCommands(), "prefpane_flows_test"));

  struct Case {
    std::vector<std::string> commands;
    bool found;
  } cases[] = {
      {{"TollanUserAgent"}, true},
      {{"bash", "tollanuseragent"}, true},
      {{"MyTOLLANUSERAGENTcopy"}, true},
      {{"TollanUser", "Agent"}, false},
      {{}, false},
      {{"tolland", "TollanPreferencePane"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tollan::commandsContain(c.commands, "TollanUserAgent"), c.found) << c.commands.size();
}

}  // namespace
