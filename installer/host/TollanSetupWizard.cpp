#include "installer/host/TollanSetupWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPluginLoader>
#include <QVBoxLayout>
#include <QWizardPage>

#include "installer/host/InstallerPlugin.h"

namespace {

QLabel* wrappingLabel(const QString& text, const char* name) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

class WelcomePage : public QWizardPage {
 public:
  // A non-empty `stop` is all the page says, and the wizard ends there.
  explicit WelcomePage(const QString& stop) : stop_(stop) {
    setTitle("Welcome to Tollan");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappingLabel(
        "This set-up signs this computer in to your Tollan account and starts the Tollan daemon, "
        "which keeps this computer in touch with your alarm system.",
        "welcomeText"));
    if (!stop_.isEmpty())
      layout->addWidget(wrappingLabel(stop_, "stopText"));
    layout->addStretch();
    setFinalPage(!stop_.isEmpty());
  }
  int nextId() const override { return stop_.isEmpty() ? QWizardPage::nextId() : -1; }

 private:
  QString stop_;
};

// The plug-in's pane as a wizard page. The wizard asks validatePage() on every Next, also on the
// one the pane itself asks for with gotoNextPane(); that one must not count as the user's, or the
// pane would start a second sign-in.
class PanePage : public QWizardPage, public InstallerPaneHost {
 public:
  explicit PanePage(std::unique_ptr<InstallerPane> pane) : pane_(std::move(pane)) {
    setTitle(QString::fromStdString(pane_->title()));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pane_->contentView());
    pane_->setHost(this);
  }
  ~PanePage() override { pane_->setHost(nullptr); }

  void initializePage() override {
    if (QWidget* key = pane_->initialKeyView())
      key->setFocus();
  }
  bool validatePage() override {
    if (leavingByPane_)
      return true;
    return pane_->shouldExitPane(InstallerDirectionForward);
  }
  // Going back cannot be refused here; the pane hears of it all the same.
  void cleanupPage() override { pane_->shouldExitPane(InstallerDirectionBackward); }
  bool isComplete() const override { return nextEnabled_; }

  const InstallerPane* pane() const { return pane_.get(); }

  void gotoNextPane() override {
    if (!wizard() || wizard()->currentPage() != this)
      return;
    leavingByPane_ = true;
    wizard()->next();
    leavingByPane_ = false;
  }
  void setNextEnabled(bool enabled) override {
    nextEnabled_ = enabled;
    emit completeChanged();
    // The wizard resets the Back button whenever it updates its buttons.
    _applyPreviousEnabled();
  }
  void setPreviousEnabled(bool enabled) override {
    previousEnabled_ = enabled;
    _applyPreviousEnabled();
  }

 private:
  void _applyPreviousEnabled() {
    if (!wizard() || wizard()->currentPage() != this)
      return;
    // Enabling gives the wizard's own rule back (a page to go back to), which the pane's
    // disabling had overridden.
    if (QAbstractButton* back = wizard()->button(QWizard::BackButton))
      back->setEnabled(previousEnabled_ && wizard()->visitedIds().size() > 1);
  }

  std::unique_ptr<InstallerPane> pane_;
  bool leavingByPane_ = false;
  bool nextEnabled_ = true;
  bool previousEnabled_ = true;
};

QString serviceText(const InstallerServiceResult& result, bool accountLost) {
  switch (result.kind) {
    case InstallerServiceResult::kStarted:
      if (accountLost)
        return "The Tollan daemon is running, without an account.";
      return "The Tollan daemon has been started.  You can change the account, the cameras and "
             "the options in the Tollan preferences.";
    case InstallerServiceResult::kNoServiceManager:
      return "systemd is not running on this computer, so the set-up could not start the Tollan "
             "daemon.  Start it as root now, or restart it if it already runs: it reads what the "
             "set-up handed over only when it starts.\n"
             "/usr/local/tollan/tolland";
    case InstallerServiceResult::kFailed:
      break;
  }
  return "The Tollan daemon could not be started (" + QString::fromStdString(result.detail) +
         ").  Start it as root with:\nsystemctl restart com.kelvane.tolland.service";
}

QString agentText(InstallerAgentStart agent) {
  switch (agent) {
    case InstallerAgentStart::kAtNextLogin:
      return "The set-up ran as root, so no Tollan agent runs for you yet: the agent starts at "
             "the next login.";
    case InstallerAgentStart::kFailed:
      return "The Tollan agent could not be started for this session; it starts at the next "
             "login.";
    case InstallerAgentStart::kNotNeeded:
    case InstallerAgentStart::kStarted:
    case InstallerAgentStart::kRunning:
      break;
  }
  return {};
}

QString startText(const InstallerServiceResult& result,
                  InstallerHandOver handOver,
                  InstallerAgentStart agent) {
  QString text;
  bool accountLost = handOver == InstallerHandOver::kFailed;
  if (accountLost)
    text =
        "Your account could not be handed to the Tollan daemon, so this computer is not "
        "signed in yet.  You can sign in from the Tollan preferences.\n\n";
  text += serviceText(result, accountLost);
  if (QString more = agentText(agent); !more.isEmpty())
    text += "\n\n" + more;
  return text;
}

// The last page. Once the daemon's start has been asked for there is no way back (a second pass
// would sign in, hand over and restart once more) and nothing to cancel: Finish is its only
// button, and it takes the focus as soon as it can be pressed.
class StartPage : public QWizardPage {
 public:
  StartPage(InstallerPluginFactory* factory, InstallerSection* section, const InstallerPane* pane)
      : factory_(factory), section_(section), pane_(pane) {
    setTitle("Starting Tollan");
    auto* layout = new QVBoxLayout(this);
    text_ = wrappingLabel("Starting the Tollan daemon...", "startText");
    layout->addWidget(text_);
    // Lets the label take the height its wrapped text needs.
    layout->addStretch();
    setFinalPage(true);
  }
  void initializePage() override {
    if (start_ || done_)
      return;
    text_->setText("Starting the Tollan daemon...");
    start_ = factory_->startService([this](const InstallerServiceResult& result) {
      // After the service: the agent then finds the daemon at once.
      InstallerAgentStart agent = section_->startSessionAgent();
      text_->setText(
          startText(result, pane_ ? pane_->handOver() : InstallerHandOver::kNothing, agent));
      done_ = true;
      emit completeChanged();
      if (wizard() && wizard()->currentPage() == this)
        wizard()->button(QWizard::FinishButton)->setFocus();
    });
  }
  bool isComplete() const override { return done_; }

 private:
  InstallerPluginFactory* factory_;
  InstallerSection* section_;
  const InstallerPane* pane_;
  QLabel* text_;
  std::unique_ptr<InstallerServiceStart> start_;
  bool done_ = false;
};

}  // namespace

TollanSetupWizard::TollanSetupWizard(InstallerPluginFactory* factory,
                                     const QString& loadError,
                                     QWidget* parent)
    : QWizard(parent) {
  setWindowTitle(TollanSetupTitle);
  setObjectName("TollanSetupWizard");
  // The last page ends the set-up: Finish only (see StartPage).
  setOptions(options() | QWizard::NoBackButtonOnLastPage | QWizard::NoCancelButtonOnLastPage);
  // After the wizard's own handling of the switch, which may leave the focus on a button of a
  // page that has gone.
  connect(
      this, &QWizard::currentIdChanged, this, [this] { _focusDefaultControl(); },
      Qt::QueuedConnection);
  if (!factory) {
    setPage(kWelcomePage,
            new WelcomePage("The set-up could not load its account page: " + loadError));
    return;
  }
  section_ = factory->createSection();
  bool load = section_->shouldLoad();
  QString refusal = QString::fromStdString(section_->loadRefusal());
  setPage(kWelcomePage, new WelcomePage(refusal));
  if (!refusal.isEmpty())
    return;
  const InstallerPane* pane = nullptr;
  if (load) {
    auto* page = new PanePage(section_->createPane());
    pane = page->pane();
    setPage(kAccountPage, page);
  }
  setPage(kStartPage, new StartPage(factory, section_.get(), pane));
}

// Each page's own control takes the focus when the page appears, so that Enter does what the
// page offers: Next on the welcome page, the e-mail field on the account page, and Finish on the
// last page once it can be pressed (until then the wizard itself, where Enter does nothing).
void TollanSetupWizard::_focusDefaultControl() {
  QWizardPage* current = currentPage();
  if (!current)
    return;
  if (auto* panePage = dynamic_cast<PanePage*>(current)) {
    if (QWidget* key = panePage->pane()->initialKeyView(); key && key->isEnabled()) {
      key->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  QAbstractButton* target =
      button(current->isFinalPage() ? QWizard::FinishButton : QWizard::NextButton);
  if (target && target->isVisible() && target->isEnabled())
    target->setFocus(Qt::OtherFocusReason);
  else
    setFocus(Qt::OtherFocusReason);
}

TollanSetupWizard::~TollanSetupWizard() {
  // The pages hold the pane, which the section made: they go first.
  const QList<int> ids = pageIds();
  for (int id : ids) {
    QWizardPage* p = page(id);
    removePage(id);
    delete p;
  }
}

int tollanSetupMain(int argc, char** argv, const QString& pluginPath) {
  QApplication app(argc, argv);
  // Windows without a title of their own (the account page's warnings) carry this one instead of
  // the program's file name.
  QApplication::setApplicationDisplayName(TollanSetupTitle);
  QPluginLoader loader(pluginPath);
  auto* factory = qobject_cast<InstallerPluginFactory*>(loader.instance());
  TollanSetupWizard wizard(factory, factory ? QString() : loader.errorString());
  wizard.show();
  return app.exec();
}
