// What the user of a session sees of the agent, in the desktop's own terms:
//
// - a status item (QSystemTrayIcon) while the user's "shouldShowStatusItem" is on, with an icon
//   for idle, arming and watching, and a menu to start and stop surveillance and to open the
//   settings;
// - desktop notifications: the arming countdown, with a "Cancel" action, and the start and the
//   end of surveillance;
// - the Tollan lock screen, a full-screen window on every screen, while surveillance runs,
//   unless "shouldHideLockScreen"; it goes when surveillance stops, when the daemon leaves the
//   bus, and with the presenter;
// - the session locked through logind when surveillance starts, with "shouldShowOSXLockScreen";
// - a theme sound at the start and the end of surveillance, with "shouldPlayUISounds".
//
// The menu and the lock screen are ordinary widgets, so that tests and pictures reach them also
// where no status area exists (the offscreen platform).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/UserAgent.h"

class QMenu;
class QWidget;

namespace tollan::agent {

class DesktopNotifications;

class AgentPresenter : public UserAgentView {
 public:
  // `notifications` may be null (no session bus).
  AgentPresenter(UserAgent& agent, DesktopNotifications* notifications);
  ~AgentPresenter() override;
  AgentPresenter(const AgentPresenter&) = delete;
  AgentPresenter& operator=(const AgentPresenter&) = delete;

  // UserAgentView
  void userAgentWillStartSurveillance(double seconds) override;
  void userAgentDidStartSurveillance() override;
  void userAgentDidStopSurveillance() override;
  void userAgentDaemonDidChange(bool present) override;
  void userAgentShouldQuit() override;

  // The user's requests, from the menu or the session's actions: a start with the arming delay,
  // a stop (which cancels a countdown), and the settings.
  void startSurveillance();
  void stopSurveillance();
  void openPreferences();

  // The status item's menu, kept up to date whether or not a status area shows it.
  QMenu* menu() const;
  // Whether the status item is wanted ("shouldShowStatusItem") and whether it is shown.
  bool wantsStatusItem() const;
  bool isStatusItemVisible() const;
  // The lock screen's windows, one per screen, while it is up.
  std::vector<QWidget*> lockScreens() const;
  bool isLockScreenShown() const { return !lockScreens().empty(); }
  // The countdown text for `seconds` left, as the notification shows it.
  static std::string countdownText(int seconds);

  // Builds a lock screen window that is not shown, for pictures.
  static std::unique_ptr<QWidget> makeLockScreen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tollan::agent
