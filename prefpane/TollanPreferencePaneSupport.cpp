// The pane's way to support: the status alert that explains the status button, the question
// whether to attach the logs, the support message handed to the session's mail composer, and
// the logs sheet that collects the log files into an archive the user can drag away.
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "foundation/logging/KVLog.h"
#include "foundation/logging/KVLogFetcher.h"
#include "platform/syslog/SystemLog.h"
#include "prefpane/ProcessList.h"
#include "prefpane/TollanPreferencePane.h"
#include "prefpane/widgets/SNFileImageView.h"
#include "prefpane/widgets/SNHyperlinkButtonCell.h"
#include "prefpane/widgets/SNPreferencesAlert.h"
#include "prefpane/widgets/SNSoftRoundedButton.h"
#include "prefpane/widgets/VLEtchedText.h"
#include "prefpane/widgets/VLSheetDividerView.h"

namespace {

constexpr const char* kSupportSubject = "[Tollan] Support Request";
constexpr const char* kSupportBodyText =
    "Hi,\n\nI'm having trouble with Tollan. \n\n-------------\n\nPlease describe your situation:\n"
    "- What version of Mac OS are you using?\n"
    "- If you have connection problems, can you tell us anything about your network?\n"
    "- Did the problem always occur or only recently?\n\n-------------\n\n\n"
    "The following information is for our support team.\n\n";

// The log files that support reads: the daemon's, this user's agent's and the pane's own.
std::vector<KVLogProducer> logSources() {
  return {{"tolland", false}, {"TollanUserAgent", true}, {"TollanPreferencePane", true}};
}

// Plain text keeps a character such as "<" in a caption from being read as markup. The parent owns
// the label, so callers need not keep the pointer.
QLabel* sheetLabel(const QString& text, QWidget* parent) {
  auto* label = new VLEtchedText(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Needs the two buttons and placeholderView_ to exist already: it connects to the former and makes
// the sheet a child of the latter. The sheet is built once and stays hidden; fetchLogs and
// dismissLogsSheet then open and close this same dialog.
void TollanPreferencePane::_buildSupportInterface() {
  connect(contactSupportButton_, &QAbstractButton::clicked, this,
          [this] { contactSupport(contactSupportButton_); });
  connect(fetchLogsButton_, &QAbstractButton::clicked, this,
          [this] { fetchLogs(fetchLogsButton_); });

  auto* sheet = new QDialog(placeholderView_);
  sheet->setObjectName("logFileSheet");
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setWindowTitle("Diagnostic Messages");
  sheet->setFixedSize(400, 372);
  auto* outer = new QVBoxLayout(sheet);
  outer->setContentsMargins(0, 20, 0, 0);
  outer->setSpacing(0);
  QLabel* title = sheetLabel("Diagnostic Messages", sheet);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(15);
  title->setFont(titleFont);
  outer->addWidget(title);

  auto* tabs = new QStackedWidget(sheet);
  tabs->setObjectName("logFileTabView");
  // The page has no parent until the stack takes it over below.
  auto* fileTab = new QWidget;
  auto* fileColumn = new QVBoxLayout(fileTab);
  fileColumn->setContentsMargins(24, 0, 24, 12);
  logFileImageView_ = new SNFileImageView(fileTab);
  logFileImageView_->setObjectName("logFileImageView");
  logFileImageView_->setFixedSize(logFileImageView_->sizeHint());
  fileColumn->addWidget(logFileImageView_, 0, Qt::AlignHCenter);
  logFileCaption_ = sheetLabel(QString(), fileTab);
  logFileCaption_->setObjectName("logFileCaption");
  fileColumn->addWidget(logFileCaption_);
  fileColumn->addStretch();
  auto* progressTab = new QWidget;
  auto* progressColumn = new QVBoxLayout(progressTab);
  progressColumn->setContentsMargins(24, 0, 24, 12);
  progressColumn->addStretch();
  logFileProgressIndicator_ = new QProgressBar(progressTab);
  logFileProgressIndicator_->setObjectName("logFileProgressIndicator");
  logFileProgressIndicator_->setTextVisible(false);
  logFileProgressIndicator_->setFixedWidth(160);
  // A range of 0 to 1 leaves the bar at rest; fetchLogs sets 0 to 0, which Qt draws as a busy bar
  // with no known end.
  logFileProgressIndicator_->setRange(0, 1);
  progressColumn->addWidget(logFileProgressIndicator_, 0, Qt::AlignHCenter);
  progressColumn->addWidget(sheetLabel("Collecting diagnostic messages...", progressTab));
  progressColumn->addStretch();
  // The order fixes the page numbers that fetchLogs uses: 1 while collecting, 0 for the result.
  tabs->addWidget(fileTab);
  tabs->addWidget(progressTab);
  logFileTabView_ = tabs;
  outer->addWidget(tabs, 1);

  auto* footer = new VLSheetFooterView(sheet);
  auto* buttons = new QHBoxLayout(footer);
  buttons->setContentsMargins(18, 6, 14, 6);
  buttons->addStretch();
  auto* done = new SNSoftRoundedButton("Done", footer);
  done->setObjectName("dismissLogsSheetButton");
  done->setDefault(true);
  buttons->addWidget(done);
  outer->addWidget(footer);
  connect(done, &QPushButton::clicked, this, [this, done] { dismissLogsSheet(done); });
  // Escape closes the sheet as Done does.
  connect(sheet, &QDialog::rejected, this, [this, sheet] { dismissLogsSheet(sheet); });
  logFileSheet_ = sheet;
}

// --- Status alert ---

void TollanPreferencePane::showStatusAlertSheet(QObject*) {
  // Keeps the status the user is being shown. status_ may change while the alert is open, but the
  // support message reports this copy, so the two agree.
  diagnosticStatus_ = status_;
  // Both halves must be well. A running system whose daemon is not connected still gets the
  // "Contact Support" button.
  bool connected = status_.componentsStatus == SNSensorComponentsStatusRunning &&
                   status_.daemonStatus == SNSensorDaemonStatusConnected;
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), _titleForSystemStatus(status_), "OK", connected ? QString() : "Contact Support",
      QString(), _descriptiveTextForSystemStatus(status_));
  alert->setObjectName("statusAlert");
  // Escape, or closing the alert, only dismisses it: support is asked for by its button alone.
  alert->setEscapeButton(alert->defaultButton_);
  // The alert may end after the pane has gone, so its handler asks the watch before it touches a
  // member.
  tollan::Lifetime::Watch watch = lifetime_.watch();
  alert->beginSheet([this, watch, alert](int returnCode) {
    if (!watch.alive())
      return;
    // The code alone does not decide: unless the alternate button itself was clicked, the answer
    // is turned into DefaultReturn, for which statusAlertDidEnd does nothing.
    bool clicked = alert->clickedButton() && alert->clickedButton() == alert->alternateButton_;
    statusAlertDidEnd(clicked ? returnCode : SNPreferencesAlert::DefaultReturn);
  });
}

void TollanPreferencePane::statusAlertDidEnd(int returnCode) {
  if (returnCode == SNPreferencesAlert::AlternateReturn)
    showSendLogsAlertSheet(nullptr);
}

// --- Support mail ---

void TollanPreferencePane::contactSupport(QObject*) {
  showSendLogsAlertSheet(nullptr);
}

// Both ways to support meet here, the status alert's button and the pane's own. The sheet does not
// block: the work goes on in sendLogsAlertDidEnd once the user has answered.
void TollanPreferencePane::showSendLogsAlertSheet(QObject*) {
  SNPreferencesAlert* alert = SNPreferencesAlert::alertWithMessageText(
      _window(), "Do you want to include diagnostic messages?", "Include", "Don't Include",
      QString(),
      "If you send diagnostic information along with your email message, our support team will "
      "be able to help you more quickly.");
  alert->setObjectName("sendLogsAlert");
  tollan::Lifetime::Watch watch = lifetime_.watch();
  alert->beginSheet([this, watch](int returnCode) {
    if (watch.alive())
      sendLogsAlertDidEnd(returnCode);
  });
}

void TollanPreferencePane::sendLogsAlertDidEnd(int returnCode) {
  // Just the "Include" button gives DefaultReturn; with any other code the message is still
  // composed, but without the logs.
  includeLogs_ = returnCode == SNPreferencesAlert::DefaultReturn;
  _contactSupport();
}

// With logs the composer starts later, once the archive is there; without them it starts at once.
// The callback may hold a bare this, because _collectLogs checks that the pane is alive before it
// calls its waiters.
void TollanPreferencePane::_contactSupport() {
  if (includeLogs_)
    _collectLogs([this](const QString& zipPath) { _contactSupportContinue(zipPath); });
  else
    _contactSupportContinue(QString());
}

void TollanPreferencePane::_contactSupportContinue(const QString& zipPath) {
  // The two numbers are the raw status values. A components status of 1 with a daemon status of 2
  // gives the line "Status code: 1, 2".
  QString body = QString(kSupportBodyText) +
                 QString::asprintf("Status code: %i, %i\n", diagnosticStatus_.componentsStatus,
                                   diagnosticStatus_.daemonStatus) +
                 QString("Tollan version: %1 (%2)").arg(shortVersionString(), bundleVersion()) +
                 "\n\n";
  // The arguments go to the program as a list, with no shell between, so the line breaks and
  // quotes in the body need no escaping.
  QStringList arguments = {"--utf8", "--subject", kSupportSubject, "--body", body};
  // An empty path is a collection that made no archive: the message goes without one.
  if (!zipPath.isEmpty())
    arguments << "--attach" << zipPath;
  arguments << supportAddress();

  // The composer may stay until the user has dealt with the message; it is not the pane's to
  // end, so it belongs to no object of the pane.
  auto* composer = new QProcess;
  composer->setProgram(services_.mailComposer);
  composer->setArguments(arguments);
  // What the composer prints goes to the output of the process that hosts the pane, so nobody has
  // to read a pipe here.
  composer->setProcessChannelMode(QProcess::ForwardedChannels);
  // The process object is its own context and frees itself. It uses deleteLater, since it is still
  // emitting this signal when the handler runs.
  QObject::connect(composer, &QProcess::finished, composer,
                   [composer](int exitCode, QProcess::ExitStatus exitStatus) {
                     // The message could not be put before the user; the pane tells no one but
                     // the log, as with any other error of the mail program.
                     if (exitStatus != QProcess::NormalExit || exitCode != 0)
                       KVLogWarning(PPCtl, "Mail composer ended with status %d", exitCode);
                     composer->deleteLater();
                   });
  QObject::connect(composer, &QProcess::errorOccurred, composer,
                   [composer](QProcess::ProcessError error) {
                     // A process that never started emits no finished signal, so it must be
                     // released here. Other errors, such as a crash, are left to the handler
                     // above, which also logs them.
                     if (error == QProcess::FailedToStart) {
                       KVLogWarning(PPCtl, "Mail composer %s could not be started",
                                    composer->program().toUtf8().constData());
                       composer->deleteLater();
                     }
                   });
  // Started last, with both handlers connected, so that an immediate failure to start is not
  // missed.
  composer->start();
}

// --- Logs sheet ---

void TollanPreferencePane::fetchLogs(QObject*) {
  // The sheet is put into its collecting state before the collection is asked for. The other way
  // round, a quick answer would be covered by the progress page and never seen.
  logFileProgressIndicator_->setRange(0, 0);
  logFileProgressIndicator_->show();
  logFileTabView_->setCurrentIndex(1);
  logFileSheet_->open();
  _collectLogs([this](const QString& zipPath) {
    // The sheet goes with the pane's window; a collection that outlives it shows nothing.
    if (!logFileSheet_ || !logFileImageView_ || !logFileTabView_ || !logFileProgressIndicator_)
      return;
    // An empty path means that no archive was made. It is passed on all the same, so that the
    // image of an earlier archive does not stay beside the failure caption.
    logFileImageView_->setFile(zipPath);
    logFileCaption_->setText(zipPath.isEmpty()
                                 ? "The diagnostic messages could not be collected."
                                 : "Drag the file to save it, or to attach it to a message.");
    logFileTabView_->setCurrentIndex(0);
    logFileProgressIndicator_->setRange(0, 1);
  });
}

// Serves the Done button and the sheet's own rejected signal, and may be called when the sheet is
// already hidden or gone.
void TollanPreferencePane::dismissLogsSheet(QObject*) {
  if (!logFileSheet_)
    return;
  // done() hides the dialog and then emits rejected, which calls this method again. That second
  // call finds the sheet invisible and goes no further than hide(), so the recursion ends there.
  if (logFileSheet_->isVisible())
    logFileSheet_->done(QDialog::Rejected);
  logFileSheet_->hide();
}

// Joins requests that overlap. If the user opens the logs sheet and then asks for support while
// the first collection runs, the list grows to two, one fetch serves both, and both handlers get
// the same path in the order they asked.
void TollanPreferencePane::_collectLogs(std::function<void(const QString&)> handler) {
  logCollectionWaiters_.push_back(std::move(handler));
  // A list that already had an entry means a fetch is under way, and its answer will reach this
  // handler too.
  if (logCollectionWaiters_.size() > 1)
    return;
  tollan::Lifetime::Watch watch = lifetime_.watch();
  services_.fetchLogs(logSources(), [this, watch](const std::string& archivePath) {
    if (!watch.alive())
      return;
    // A waiter may start the next collection; it must find the list empty.
    std::vector<std::function<void(const QString&)>> waiters;
    waiters.swap(logCollectionWaiters_);
    for (auto& waiter : waiters)
      waiter(QString::fromStdString(archivePath));
  });
}
