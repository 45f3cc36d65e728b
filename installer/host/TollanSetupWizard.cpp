#include "installer/host/TollanSetupWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPluginLoader>
#include <QVBoxLayout>
#include <QWizardPage>

#include "installer/InstallerPlugin.h"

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
    if (QAbstractButton* back = wizard()->button(QWizard::BackButton); back && !previousEnabled_)
      back->setEnabled(false);
  }

  std::unique_ptr<InstallerPane> pane_;
  bool leavingByPane_ = false;
  bool nextEnabled_ = true;
  bool previousEnabled_ = true;
};

QString startText(const InstallerServiceResult& result) {
  switch (result.kind) {
    case InstallerServiceResult::kStarted:
      return "The Tollan daemon has been started.  You can change the account, the cameras and "
             "the options in the Tollan preferences.";
    case InstallerServiceResult::kNoServiceManager:
      return "systemd is not running on this computer, so the Tollan daemon could not be "
             "started for you.  Start it as root and keep it running:\n"
             "/usr/local/tollan/tolland";
    case InstallerServiceResult::kFailed:
      break;
  }
  return "The Tollan daemon could not be started (" + QString::fromStdString(result.detail) +
         ").  Start it as root with:\nsystemctl restart com.kelvane.tolland.service";
}

class StartPage : public QWizardPage {
 public:
  explicit StartPage(InstallerPluginFactory* factory) : factory_(factory) {
    setTitle("Starting Tollan");
    auto* layout = new QVBoxLayout(this);
    text_ = wrappingLabel("Starting the Tollan daemon...", "startText");
    layout->addWidget(text_);
    // Lets the label take the height its wrapped text needs.
    layout->addStretch();
    setFinalPage(true);
  }
  void initializePage() override {
    done_ = false;
    text_->setText("Starting the Tollan daemon...");
    start_ = factory_->startService([this](const InstallerServiceResult& result) {
      text_->setText(startText(result));
      done_ = true;
      emit completeChanged();
    });
  }
  void cleanupPage() override { start_.reset(); }
  bool isComplete() const override { return done_; }

 private:
  InstallerPluginFactory* factory_;
  QLabel* text_;
  std::unique_ptr<InstallerServiceStart> start_;
  bool done_ = false;
};

}  // namespace

TollanSetupWizard::TollanSetupWizard(InstallerPluginFactory* factory,
                                     const QString& loadError,
                                     QWidget* parent)
    : QWizard(parent) {
  setWindowTitle("Tollan Set-up");
  setObjectName("TollanSetupWizard");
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
  if (load)
    setPage(kAccountPage, new PanePage(section_->createPane()));
  setPage(kStartPage, new StartPage(factory));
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
  QPluginLoader loader(pluginPath);
  auto* factory = qobject_cast<InstallerPluginFactory*>(loader.instance());
  TollanSetupWizard wizard(factory, factory ? QString() : loader.errorString());
  wizard.show();
  return app.exec();
}
