// What the user sees of the agent, driven through the real widgets under the offscreen platform:
// the agent on a private system bus with a stand-in for the daemon's server (which records the
// agent's calls and calls it back), and a fake notification service on a private session bus.
// Pictures of the menu, the countdown notification and the lock screen go to
// TOLLAN_AGENT_PICTURES_DIR.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/AgentPresenter.h"
#include "agent/AgentSupport.h"
#include "agent/DesktopNotifications.h"
#include "agent/UserAgent.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "foundation/settings/SNSensorDefaultsInFolder.h"
#include "foundation/settings/SNSensorUserDefaults.h"
#include "platform/bus/BusCall.h"
#include "platform/bus/BusNative.h"
#include "platform/inject/ProcessDefault.h"
#include "platform/qtloop/RunLoopQt.h"
#include "testing/bus/PrivateBus.h"
#include "testing/bus/ScopedSystemBus.h"
#include "testing/notifications/FakeNotifications.h"
#include "testing/qt/Wait.h"

namespace tollan::agent {
namespace {

using tollan::waitUntil;

// The daemon's server as far as an agent sees it: it owns the name, records every call, answers
// each at once, and calls the agent's client object on request.
class FakeDaemonServer {
 public:
  explicit FakeDaemonServer(RunLoop& loop) : bus_(std::make_unique<BusConnection>(loop)) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("registerClient", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("unregisterClient", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("clientDidBecomeActive", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("clientDidResignActive", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("startSurveillanceForClient", "b", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("stopSurveillanceForClient", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("clientDidExecuteSurveillanceStart", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("clientDidExecuteSurveillanceStop", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_METHOD("clientDidCancelSurveillanceStart", "", "", &FakeDaemonServer::_onCall, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* raw = sdBus(*bus_);
    sd_bus_add_object_vtable(raw, &slot_, "/com/kelvane/tollan/SNDaemonServer",
                             "com.kelvane.tollan.SNDaemonServer", vtable, this);
    owned_ = sd_bus_request_name(raw, kDaemonServerName, 0) >= 0;
    bus_->processSoon();
  }
  ~FakeDaemonServer() { sd_bus_slot_unref(slot_); }

  bool owned() const { return owned_; }
  // Leaves the bus, as a daemon that ends does.
  void leave() { bus_.reset(); }

  size_t count(const std::string& call) const {
    size_t n = 0;
    for (const auto& c : calls_)
      n += c == call;
    return n;
  }
  bool waitFor(const std::string& call, size_t n = 1) {
    return waitUntil([&] { return count(call) >= n; });
  }

  // The daemon asks the agent to show a start or a stop.
  void tell(const std::string& agent, const char* member, std::optional<bool> flag = {}) {
    call_ = std::make_unique<BusCall>();
    auto done = [](BusMessage) {};
    if (flag)
      call_->start(*bus_, agent.c_str(), "/com/kelvane/tollan/SNDaemonClient",
                   "com.kelvane.tollan.SNDaemonClient", member, seconds(5), done, "b",
                   *flag ? 1 : 0);
    else
      call_->start(*bus_, agent.c_str(), "/com/kelvane/tollan/SNDaemonClient",
                   "com.kelvane.tollan.SNDaemonClient", member, seconds(5), done);
  }

 private:
  static int _onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeDaemonServer*>(userdata);
    std::string call = sd_bus_message_get_member(m);
    int flag = 0;
    if (call == "startSurveillanceForClient" && sd_bus_message_read(m, "b", &flag) >= 0)
      call += flag ? " 1" : " 0";
    self->calls_.push_back(call);
    if (!sd_bus_message_get_expect_reply(m))
      return 1;
    return sd_bus_reply_method_return(m, nullptr);
  }

  std::unique_ptr<BusConnection> bus_;
  sd_bus_slot* slot_ = nullptr;
  bool owned_ = false;
  std::vector<std::string> calls_;
  std::unique_ptr<BusCall> call_;
};

QString picturesFolder() {
  QString folder = TOLLAN_AGENT_PICTURES_DIR;
  QDir().mkpath(folder);
  return folder;
}

void savePicture(const QImage& image, const char* name) {
  QString path = picturesFolder() + "/" + name;
  EXPECT_TRUE(image.save(path)) << path.toStdString();
}

QImage menuPicture(QMenu* menu) {
  menu->popup(QPoint(10, 10));
  QApplication::processEvents();
  QImage image = menu->grab().toImage();
  menu->hide();
  return image;
}

// A notification as a desktop draws one: summary, body, action buttons.
QImage notificationPicture(const FakeNotifications::Shown& n) {
  QImage image(420, 124, QImage::Format_ARGB32);
  image.fill(QColor(0x2b, 0x2e, 0x33));
  QPainter p(&image);
  p.setPen(QColor(0xf0, 0xf0, 0xf0));
  QFont bold;
  bold.setPixelSize(15);
  bold.setBold(true);
  QFont small;
  small.setPixelSize(11);
  p.setFont(small);
  p.drawText(QRect(16, 8, 388, 16), Qt::AlignLeft, QString::fromStdString(n.appName));
  p.setFont(bold);
  p.drawText(QRect(16, 26, 388, 22), Qt::AlignLeft, QString::fromStdString(n.summary));
  QFont normal;
  normal.setPixelSize(13);
  p.setFont(normal);
  p.drawText(QRect(16, 50, 388, 20), Qt::AlignLeft, QString::fromStdString(n.body));
  int x = 16;
  for (const auto& [key, label] : n.actions) {
    QRect button(x, 80, 110, 30);
    p.fillRect(button, QColor(0x44, 0x48, 0x50));
    p.drawText(button, Qt::AlignCenter, QString::fromStdString(label));
    x += 120;
  }
  return image;
}

class AgentPresenterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { installQtMainLoop(); }

  void SetUp() override {
    loop = &RunLoop::main();
    systemBus_.emplace(ScopedSystemBus::kStartPrivateBus, *loop);
    ASSERT_TRUE(systemBus_->privateBus()->isRunning()) << systemBus_->privateBus()->error();
    PrivateBus::Options session;
    session.sessionBus = true;
    sessionBus_ = std::make_unique<PrivateBus>(session);
    ASSERT_TRUE(sessionBus_->isRunning()) << sessionBus_->error();

    systemStore_ = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorDefaults>>(
        stores_.path().toStdString());
    userStore_ = SNSensorDefaults::create<SNSensorDefaultsInFolder<SNSensorUserDefaults>>(
        (stores_.path() + "/user").toStdString());
    useSystem_.emplace(SNSensorDefaults::systemProcessDefault(), *systemStore_);
    useUser_.emplace(SNSensorDefaults::currentUserProcessDefault(), *userStore_);
    systemStore_->setValue(20.0, SNUserDefaultsSurveillanceDelayKey);
    systemStore_->setValue(false, SNUserDefaultsShouldPlayUISoundsKey);

    notifications = std::make_unique<FakeNotifications>(*loop);
    ASSERT_TRUE(notifications->isRunning()) << notifications->error();
    daemon = std::make_unique<FakeDaemonServer>(*loop);
    ASSERT_TRUE(daemon->owned());
    agentBus_ = std::make_unique<BusConnection>(*loop);
    agentSession_ = std::make_unique<BusConnection>(*loop, BusConnection::Kind::kSession);
    desktop_ = std::make_unique<DesktopNotifications>(*agentSession_);
    agent = std::make_unique<UserAgent>(*loop, *agentBus_, "ann");
    presenter = std::make_unique<AgentPresenter>(*agent, desktop_.get());
    agent->setView(presenter.get());
    ASSERT_TRUE(agent->start());
    ASSERT_TRUE(daemon->waitFor("registerClient"));
  }

  void TearDown() override {
    if (agent)
      agent->setView(nullptr);
    presenter.reset();
    agent.reset();
    desktop_.reset();
    agentSession_.reset();
    agentBus_.reset();
    daemon.reset();
    notifications.reset();
    useUser_.reset();
    useSystem_.reset();
    sessionBus_.reset();
    systemBus_.reset();
  }

  QAction* action(const QString& text) {
    for (QAction* a : presenter->menu()->actions())
      if (a->text() == text)
        return a;
    return nullptr;
  }

  const FakeNotifications::Shown* waitForNotification(const std::string& summary) {
    waitUntil([&] { return notifications->find(summary) != nullptr; });
    return notifications->find(summary);
  }

  std::string agentName() const { return agentBus_->uniqueName(); }

  RunLoop* loop = nullptr;
  std::unique_ptr<FakeNotifications> notifications;
  std::unique_ptr<FakeDaemonServer> daemon;
  std::unique_ptr<UserAgent> agent;
  std::unique_ptr<AgentPresenter> presenter;
  std::shared_ptr<SNSensorDefaults> systemStore_;
  std::shared_ptr<SNSensorDefaults> userStore_;

 private:
  std::optional<ScopedSystemBus> systemBus_;
  std::unique_ptr<PrivateBus> sessionBus_;
  QTemporaryDir stores_;
  std::optional<ScopedOverride<SNSensorDefaults>> useSystem_;
  std::optional<ScopedOverride<SNSensorDefaults>> useUser_;
  std::unique_ptr<BusConnection> agentBus_;
  std::unique_ptr<BusConnection> agentSession_;
  std::unique_ptr<DesktopNotifications> desktop_;
};

TEST_F(AgentPresenterTest, TheMenuAsksTheDaemonAndFollowsWhatIsShown) {
  QAction* start = action("Start Surveillance");
  QAction* stop = action("Stop Surveillance");
  ASSERT_TRUE(start && stop && action("Tollan Preferences..."));
  EXPECT_TRUE(start->isEnabled());
  EXPECT_FALSE(stop->isEnabled());
  savePicture(menuPicture(presenter->menu()), "status-item-menu.png");

  start->trigger();
  EXPECT_TRUE(daemon->waitFor("startSurveillanceForClient 1")) << "a start with the delay";

  daemon->tell(agentName(), "startSurveillanceWithDelay", false);
  ASSERT_TRUE(daemon->waitFor("clientDidExecuteSurveillanceStart"));
  EXPECT_FALSE(start->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  savePicture(menuPicture(presenter->menu()), "status-item-menu-watching.png");
  stop->trigger();
  EXPECT_TRUE(daemon->waitFor("stopSurveillanceForClient"));
}

TEST_F(AgentPresenterTest, TheCountdownNotificationCancelsTheStart) {
  daemon->tell(agentName(), "startSurveillanceWithDelay", true);
  const FakeNotifications::Shown* countdown = waitForNotification("Surveillance starts in");
  ASSERT_TRUE(countdown);
  EXPECT_EQ(countdown->summary, "Surveillance starts in 20 seconds");
  EXPECT_EQ(countdown->appName, "Tollan");
  ASSERT_EQ(countdown->actions.size(), 1u);
  EXPECT_EQ(countdown->actions[0], std::make_pair(std::string("cancel"), std::string("Cancel")));
  EXPECT_EQ(countdown->timeout, 0) << "it stays until the countdown ends";
  savePicture(notificationPicture(*countdown), "countdown-notification.png");
  EXPECT_EQ(agent->state(), UserAgent::State::kArming);
  EXPECT_FALSE(presenter->isLockScreenShown());

  // An action of some other notification is not a cancel.
  notifications->invokeAction(countdown->id + 100, "cancel");
  notifications->invokeAction(countdown->id, "cancel");
  ASSERT_TRUE(daemon->waitFor("clientDidCancelSurveillanceStart"));
  EXPECT_EQ(daemon->count("clientDidCancelSurveillanceStart"), 1u);
  EXPECT_EQ(daemon->count("clientDidExecuteSurveillanceStart"), 0u);
  EXPECT_EQ(agent->state(), UserAgent::State::kIdle);
  EXPECT_TRUE(waitForNotification("Surveillance start cancelled"));
}

TEST_F(AgentPresenterTest, TheLockScreenShowsOnlyWhileWatchingAndNeverOutlivesTheDaemon) {
  struct Case {
    const char* name;
    bool hidden;      // "shouldHideLockScreen"
    const char* end;  // how surveillance ends
  };
  const Case cases[] = {
      {"stopped", false, "stop"},
      {"daemon gone", false, "leave"},
      {"hidden by the setting", true, "stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!daemon) {
      daemon = std::make_unique<FakeDaemonServer>(*loop);
      ASSERT_TRUE(daemon->waitFor("registerClient")) << "registers again when the name is back";
    }
    systemStore_->setValue(c.hidden, SNUserDefaultsShouldHideLockScreenKey);
    daemon->tell(agentName(), "startSurveillanceWithDelay", false);
    ASSERT_TRUE(waitUntil([&] { return agent->state() == UserAgent::State::kWatching; }));
    QApplication::processEvents();
    if (c.hidden) {
      EXPECT_FALSE(presenter->isLockScreenShown());
    } else {
      ASSERT_EQ(presenter->lockScreens().size(), QGuiApplication::screens().size());
      QWidget* window = presenter->lockScreens().front();
      EXPECT_TRUE(window->isVisible());
      EXPECT_TRUE(window->isFullScreen());
      if (c.end == std::string("stop"))
        savePicture(window->grab().toImage(), "lock-screen.png");
    }
    if (c.end == std::string("stop")) {
      daemon->tell(agentName(), "stopSurveillance");
      EXPECT_TRUE(daemon->waitFor("clientDidExecuteSurveillanceStop"));
    } else {
      daemon->leave();
      daemon.reset();
    }
    EXPECT_TRUE(waitUntil([&] { return !presenter->isLockScreenShown(); }));
    EXPECT_EQ(agent->state(), UserAgent::State::kIdle);
  }
}

TEST_F(AgentPresenterTest, TheStatusItemFollowsItsSetting) {
  EXPECT_TRUE(presenter->wantsStatusItem()) << "on by default";
  userStore_->setValue(false, SNUserDefaultsShouldShowStatusItemKey);
  EXPECT_TRUE(waitUntil([&] { return !presenter->wantsStatusItem(); }));
  EXPECT_FALSE(presenter->isStatusItemVisible());
  userStore_->setValue(true, SNUserDefaultsShouldShowStatusItemKey);
  EXPECT_TRUE(waitUntil([&] { return presenter->wantsStatusItem(); }));
}

// Whose script files the agent runs: only a file no one but its owner, the user or root, can
// change.
TEST(AgentScriptRuleTest, RunsOnlyFilesThatNoOneElseCanChange) {
  QTemporaryDir folder;
  std::string base = folder.path().toStdString();
  std::string file = base + "/script";
  std::ofstream(file) << "#!/bin/sh\n";
  std::string link = base + "/link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
    uid_t owner;  // the file's owner (changed only as root)
    uid_t user;   // the agent's user
    bool runs;
  };
  const uid_t me = getuid();
  const Case cases[] = {
      {"own private file", file, 0700, me, me, true},
      {"readable by all", file, 0755, me, me, true},
      {"writable by the group", file, 0775, me, me, false},
      {"writable by all", file, 0757, me, me, false},
      {"root's file, for a user", file, 0755, 0, 1002, true},
      {"another user's", file, 0755, 65534, 1002, false},
      {"a link to it", link, 0700, me, me, false},
      {"a folder", base, 0700, me, me, false},
      {"a relative path", "script", 0700, me, me, false},
      {"no file", base + "/none", 0700, me, me, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != me && geteuid() != 0)
      continue;
    ASSERT_EQ(chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::string why;
    EXPECT_EQ(scriptMayRun(c.path, c.user, &why), c.runs) << why;
    if (!c.runs) {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace
}  // namespace tollan::agent
