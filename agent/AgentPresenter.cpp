#include "agent/AgentPresenter.h"

#include <canberra.h>
#include <signal.h>
#include <string.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "agent/DesktopNotifications.h"
#include "foundation/logging/KVLog.h"
#include "foundation/settings/SNSensorDefaults.h"
#include "platform/process/Process.h"
#include "platform/runloop/RunLoop.h"

#ifndef TOLLAN_PREFERENCES_PATH
#define TOLLAN_PREFERENCES_PATH "/usr/local/bin/tollan-preferences"
#endif

namespace tollan::agent {
namespace {

bool flag(SNSensorDefaults& store, const char* key) {
  nlohmann::json v = store.valueForKey(key);
  return v.is_boolean() ? v.get<bool>() : v.is_number() && v.get<double>() != 0;
}

// The status item's icon: a ring when idle, an amber dot while arming, a red dot while watching.
QIcon stateIcon(UserAgent::State state) {
  QPixmap pixmap(44, 44);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QColor color = state == UserAgent::State::kWatching ? QColor(0xd0, 0x21, 0x1b)
                 : state == UserAgent::State::kArming ? QColor(0xe8, 0x9a, 0x12)
                                                      : QColor(0x80, 0x80, 0x80);
  p.setPen(QPen(color, 5));
  p.setBrush(state == UserAgent::State::kIdle ? QBrush(Qt::NoBrush) : QBrush(color));
  p.drawEllipse(QRectF(6, 6, 32, 32));
  p.end();
  return QIcon(pixmap);
}

class LockScreen : public QWidget {
 public:
  LockScreen() {
    setWindowTitle("Tollan");
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0x16, 0x1a, 0x20));
    palette.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    auto* logo = new QLabel(this);
    logo->setPixmap(QPixmap(":/agent/tollan_64.png")
                        .scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    logo->setAlignment(Qt::AlignHCenter);
    column->addWidget(logo);
    column->addSpacing(24);
    auto* line = new QLabel("This computer is being watched by Tollan.", this);
    QFont font = line->font();
    font.setPixelSize(28);
    font.setBold(true);
    line->setFont(font);
    line->setAlignment(Qt::AlignHCenter);
    column->addWidget(line);
    auto* note = new QLabel("Surveillance is on.", this);
    QFont small = note->font();
    small.setPixelSize(16);
    note->setFont(small);
    note->setAlignment(Qt::AlignHCenter);
    column->addWidget(note);
    column->addStretch(2);
  }
};

}  // namespace

struct AgentPresenter::Impl : SNSensorDefaultsObserver {
  Impl(AgentPresenter* o, UserAgent& a, DesktopNotifications* n)
      : owner(o), agent(a), notifications(n), countdownTimer(RunLoop::main()) {}

  void sensorDefaultsDidChangeValueForKey(SNSensorDefaults*, const std::string& key) override {
    if (key == SNUserDefaultsShouldShowStatusItemKey)
      updateStatusItem();
  }

  void build() {
    menu = std::make_unique<QMenu>();
    stateLine = menu->addAction("Surveillance is off");
    stateLine->setEnabled(false);
    menu->addSeparator();
    startAction = menu->addAction("Start Surveillance");
    stopAction = menu->addAction("Stop Surveillance");
    menu->addSeparator();
    QAction* preferences = menu->addAction("Tollan Preferences...");
    QObject::connect(startAction, &QAction::triggered, [this] { owner->startSurveillance(); });
    QObject::connect(stopAction, &QAction::triggered, [this] { owner->stopSurveillance(); });
    QObject::connect(preferences, &QAction::triggered, [this] { owner->openPreferences(); });
    if (notifications) {
      notifications->setActionHandler([this](uint32_t id, const std::string& action) {
        if (action == "cancel" && id != 0 && id == countdownId) {
          KVLogInfo(TDCtl, "Countdown cancelled from its notification");
          agent.cancelArming();
        }
      });
    }
    observation = SNSensorDefaults::currentUserDefaults().addObserver(this);
    update();
  }

  static void startPreferences() {
    const char* path = TOLLAN_PREFERENCES_PATH;
    int r =
        process::start({path}, {.environment = process::callerEnvironment(), .newSession = true});
    if (r != 0)
      KVLogError(TDCtl, "Cannot start %s: %s", path, strerror(r));
  }

  void update() {
    UserAgent::State state = agent.state();
    const char* text = state == UserAgent::State::kWatching ? "Surveillance is on"
                       : state == UserAgent::State::kArming ? "Surveillance starts soon"
                       : agent.hasDaemon()                  ? "Surveillance is off"
                                                            : "Tollan is not running";
    stateLine->setText(text);
    startAction->setEnabled(agent.hasDaemon() && state == UserAgent::State::kIdle);
    stopAction->setEnabled(agent.hasDaemon() && state != UserAgent::State::kIdle);
    if (tray) {
      tray->setIcon(stateIcon(state));
      tray->setToolTip(QString("Tollan: ") + text);
    }
    updateStatusItem();
  }

  void updateStatusItem() {
    bool wanted =
        flag(SNSensorDefaults::currentUserDefaults(), SNUserDefaultsShouldShowStatusItemKey);
    if (wanted && !tray && QSystemTrayIcon::isSystemTrayAvailable()) {
      tray = std::make_unique<QSystemTrayIcon>();
      tray->setContextMenu(menu.get());
      tray->setIcon(stateIcon(agent.state()));
      tray->setToolTip("Tollan");
    }
    if (tray)
      tray->setVisible(wanted);
    if (wanted != statusItemWanted)
      KVLogInfo(TDCtl, "Status item %s%s", wanted ? "on" : "off",
                wanted && !tray ? " (no status area in this session)" : "");
    statusItemWanted = wanted;
  }

  void notify(const std::string& summary, const std::string& body) {
    if (!notifications)
      return;
    DesktopNotification n;
    n.summary = summary;
    n.body = body;
    notifications->notify(n);
  }

  void showCountdown(int left) {
    if (!notifications)
      return;
    DesktopNotification n;
    n.summary = countdownText(left);
    n.body = "Tollan will watch this computer.";
    n.actions = {{"cancel", "Cancel"}};
    n.replaces = countdownId;
    n.timeout = 0;
    n.critical = true;
    uint64_t generation = countdownGeneration;
    notifications->notify(n, [this, generation](uint32_t id) {
      if (generation != countdownGeneration) {
        notifications->close(id);  // the countdown ended while this one was on its way
        return;
      }
      countdownId = id;
    });
  }

  void endCountdown() {
    countdownTimer.invalidate();
    ++countdownGeneration;
    if (notifications && countdownId)
      notifications->close(countdownId);
    countdownId = 0;
  }

  void showLockScreen() {
    if (!lockWindows.empty())
      return;
    for (QScreen* screen : QGuiApplication::screens()) {
      auto window = std::make_unique<LockScreen>();
      window->setScreen(screen);
      window->setGeometry(screen->geometry());
      window->showFullScreen();
      window->raise();
      lockWindows.push_back(std::move(window));
    }
    KVLogInfo(TDCtl, "Lock screen shown on %zu screen(s)", lockWindows.size());
  }

  void hideLockScreen() {
    if (lockWindows.empty())
      return;
    lockWindows.clear();
    KVLogInfo(TDCtl, "Lock screen hidden");
  }

  void play(const char* event, const char* description) {
    if (!flag(SNSensorDefaults::systemDefaults(), SNUserDefaultsShouldPlayUISoundsKey))
      return;
    if (!sounds && ca_context_create(&sounds) != CA_SUCCESS) {
      sounds = nullptr;
      return;
    }
    int r = ca_context_play(sounds, 0, CA_PROP_EVENT_ID, event, CA_PROP_EVENT_DESCRIPTION,
                            description, nullptr);
    if (r != CA_SUCCESS)
      KVLogDebug(TDCtl, "Sound %s not played: %s", event, ca_strerror(r));
  }

  AgentPresenter* owner;
  UserAgent& agent;
  DesktopNotifications* notifications;
  std::unique_ptr<QMenu> menu;
  QAction* stateLine = nullptr;
  QAction* startAction = nullptr;
  QAction* stopAction = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray;
  bool statusItemWanted = false;
  UserAgent::State shown = UserAgent::State::kIdle;  // what the user was last shown
  ScopedObservation observation;
  std::vector<std::unique_ptr<LockScreen>> lockWindows;
  Timer countdownTimer;
  int countdownLeft = 0;
  uint32_t countdownId = 0;
  uint64_t countdownGeneration = 0;
  ca_context* sounds = nullptr;
};

AgentPresenter::AgentPresenter(UserAgent& agent, DesktopNotifications* notifications)
    : impl_(std::make_unique<Impl>(this, agent, notifications)) {
  impl_->build();
}

AgentPresenter::~AgentPresenter() {
  impl_->endCountdown();
  impl_->hideLockScreen();
  if (impl_->sounds)
    ca_context_destroy(impl_->sounds);
}

std::string AgentPresenter::countdownText(int seconds) {
  return "Surveillance starts in " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

void AgentPresenter::userAgentWillStartSurveillance(double seconds) {
  impl_->endCountdown();
  impl_->shown = UserAgent::State::kArming;
  impl_->countdownLeft = static_cast<int>(seconds + 0.999);
  impl_->showCountdown(impl_->countdownLeft);
  impl_->countdownTimer.startRepeating(tollan::seconds(1), [this] {
    if (--impl_->countdownLeft <= 0) {
      impl_->countdownTimer.invalidate();
      return;
    }
    if (impl_->countdownId)
      impl_->showCountdown(impl_->countdownLeft);
  });
  impl_->update();
}

void AgentPresenter::userAgentDidStartSurveillance() {
  impl_->endCountdown();
  bool wasWatching = impl_->shown == UserAgent::State::kWatching;
  impl_->shown = UserAgent::State::kWatching;
  impl_->update();
  SNSensorDefaults& system = SNSensorDefaults::systemDefaults();
  if (!wasWatching) {
    impl_->notify("Surveillance started", "Tollan is watching this computer.");
    impl_->play("service-login", "Surveillance started");
  }
  if (!flag(system, SNUserDefaultsShouldHideLockScreenKey))
    impl_->showLockScreen();
  else
    impl_->hideLockScreen();
  if (!wasWatching && flag(system, SNUserDefaultsShouldShowOSXLockScreenKey))
    impl_->agent.lockSession();
}

void AgentPresenter::userAgentDidStopSurveillance() {
  UserAgent::State was = impl_->shown;
  impl_->shown = UserAgent::State::kIdle;
  impl_->endCountdown();
  impl_->hideLockScreen();
  impl_->update();
  if (was == UserAgent::State::kArming) {
    impl_->notify("Surveillance start cancelled", "Tollan does not watch this computer.");
  } else if (was == UserAgent::State::kWatching) {
    impl_->notify("Surveillance stopped", "Tollan no longer watches this computer.");
    impl_->play("service-logout", "Surveillance stopped");
  }
}

void AgentPresenter::startSurveillance() {
  impl_->agent.requestStart(true);
}

void AgentPresenter::stopSurveillance() {
  if (impl_->agent.state() == UserAgent::State::kArming)
    impl_->agent.cancelArming();
  else
    impl_->agent.requestStop();
}

void AgentPresenter::openPreferences() {
  Impl::startPreferences();
}

void AgentPresenter::userAgentDaemonDidChange(bool) {
  impl_->update();
}

void AgentPresenter::userAgentShouldQuit() {
  impl_->hideLockScreen();
  QCoreApplication::quit();
}

QMenu* AgentPresenter::menu() const {
  return impl_->menu.get();
}

bool AgentPresenter::wantsStatusItem() const {
  return impl_->statusItemWanted;
}

bool AgentPresenter::isStatusItemVisible() const {
  return impl_->tray && impl_->tray->isVisible();
}

std::vector<QWidget*> AgentPresenter::lockScreens() const {
  std::vector<QWidget*> out;
  for (const auto& w : impl_->lockWindows)
    out.push_back(w.get());
  return out;
}

std::unique_ptr<QWidget> AgentPresenter::makeLockScreen() {
  return std::make_unique<LockScreen>();
}

}  // namespace tollan::agent
