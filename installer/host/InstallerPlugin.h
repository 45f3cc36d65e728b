// What the set-up program (installer/host, `tollan-setup`) offers the page it shows, in place of
// the macOS Installer's plug-in interfaces: a plug-in module gives one InstallerPluginFactory, its
// section says whether its pane appears, and the pane's view becomes one page of the host's
// wizard. The pane reaches the host only through the Installer operations of InstallerPane.
//
//   auto* factory = qobject_cast<InstallerPluginFactory*>(loader.instance());
//   std::unique_ptr<InstallerSection> section = factory->createSection();
//   if (section->shouldLoad()) {
//     std::unique_ptr<InstallerPane> pane = section->createPane();
//     pane->setHost(page);            // gotoNextPane, setNextEnabled, setPreviousEnabled
//     layout->addWidget(pane->contentView());
//   }
//
// Host and plug-in are built together, so C++ objects cross the module boundary as they are.
// Threading: the GUI thread only.
#pragma once

#include <QtPlugin>
#include <functional>
#include <memory>
#include <string>

class QWidget;

enum InstallerDirection : int {
  InstallerDirectionForward = 0,
  InstallerDirectionBackward = 1,
};

// What a pane left for the system's service to take when it starts.
enum class InstallerHandOver : int {
  kNothing = 0,
  kWritten = 1,
  // The pane had something to hand over and could not write it: the service starts without it.
  kFailed = 2,
};

// How starting the user's agent for the current session ended.
enum class InstallerAgentStart : int {
  // The section has no agent to start.
  kNotNeeded = 0,
  kStarted = 1,
  // One already runs for this user.
  kRunning = 2,
  // Run as root, the set-up starts none; the agent starts with the user's next login.
  kAtNextLogin = 3,
  kFailed = 4,
};

// The host's side of a pane: the wizard's buttons and its moving on.
class InstallerPaneHost {
 public:
  virtual ~InstallerPaneHost() = default;
  virtual void gotoNextPane() = 0;
  virtual void setNextEnabled(bool enabled) = 0;
  virtual void setPreviousEnabled(bool enabled) = 0;
};

class InstallerPane {
 public:
  virtual ~InstallerPane() = default;

  virtual std::string title() const = 0;
  // The pane's widgets, built once; the host puts them into its page, which then owns them.
  virtual QWidget* contentView() = 0;
  // Asked before the host leaves the pane in `direction`; NO keeps the pane on screen.
  virtual bool shouldExitPane(InstallerDirection direction) {
    (void)direction;
    return true;
  }

  // Asked on the last page: whether the pane's hand-over file was written.
  virtual InstallerHandOver handOver() const { return InstallerHandOver::kNothing; }

  // The control that has the keyboard focus when the pane appears; its window carries the pane's
  // sheets.
  QWidget* initialKeyView() const { return initialKeyView_; }

  // Not owned; the host clears it before it goes away.
  void setHost(InstallerPaneHost* host) { host_ = host; }

 protected:
  void setInitialKeyView(QWidget* view) { initialKeyView_ = view; }
  void gotoNextPane() {
    if (host_)
      host_->gotoNextPane();
  }
  void setNextEnabled(bool enabled) {
    if (host_)
      host_->setNextEnabled(enabled);
  }
  void setPreviousEnabled(bool enabled) {
    if (host_)
      host_->setPreviousEnabled(enabled);
  }

 private:
  InstallerPaneHost* host_ = nullptr;
  QWidget* initialKeyView_ = nullptr;
};

class InstallerSection {
 public:
  virtual ~InstallerSection() = default;
  // Whether the section's pane appears at all.
  virtual bool shouldLoad() { return true; }
  // After shouldLoad() answered NO: what the user must be told because the set-up cannot do its
  // work as this user; empty when the pane is simply not needed.
  virtual std::string loadRefusal() const { return {}; }
  virtual std::unique_ptr<InstallerPane> createPane() = 0;
  // Starts the product's per-user agent for the current session unless one runs already; asked
  // once, on the last page, after the service's start has ended.
  virtual InstallerAgentStart startSessionAgent() { return InstallerAgentStart::kNotNeeded; }
};

// How starting the system's service ended.
struct InstallerServiceResult {
  enum Kind : int {
    kStarted = 0,
    // No service manager answers on the system bus.
    kNoServiceManager = 1,
    kFailed = 2,
  };
  Kind kind = kFailed;
  // For kFailed: the service manager's reason.
  std::string detail;
};

// A start under way; destroying it drops the report.
class InstallerServiceStart {
 public:
  virtual ~InstallerServiceStart() = default;
};

class InstallerPluginFactory {
 public:
  virtual ~InstallerPluginFactory() = default;
  virtual std::unique_ptr<InstallerSection> createSection() = 0;
  // Starts (or restarts) the system's service, so that it takes over what the section handed
  // over; `done` runs once, on the GUI thread, unless the start is destroyed first.
  virtual std::unique_ptr<InstallerServiceStart> startService(
      std::function<void(const InstallerServiceResult&)> done) = 0;
};

#define InstallerPluginFactory_iid "com.kelvane.tollan.InstallerPluginFactory/1"
Q_DECLARE_INTERFACE(InstallerPluginFactory, InstallerPluginFactory_iid)
