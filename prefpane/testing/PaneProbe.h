// What the pane's tests and pictures reach that no control of the pane shows: the status pair
// the daemon and the components check gave, the pair copied for support, the sign-in under way
// and the lock's handle. Everything a user sees or presses is found by its object name instead
// (paneWidget()).
//
//   TollanPreferencePaneProbe(*pane).showStatus({SNSensorComponentsStatusRunning, 2});
//   auto* field = paneWidget<QLineEdit>(window, "usernameField");
#pragma once

#include <QString>
#include <QWidget>

#include "prefpane/TollanPreferencePane.h"

// The widget of that object name in the pane's window, its sheets and its alerts.
template <class T = QWidget>
T* paneWidget(const QObject* window, const char* name) {
  return window ? window->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

class TollanPreferencePaneProbe {
 public:
  explicit TollanPreferencePaneProbe(TollanPreferencePane& pane) : pane_(pane) {}

  // The pair the status button shows, and the pair the support mail reports.
  SNSensorSystemStatus status() const { return pane_.status_; }
  SNSensorSystemStatus diagnosticStatus() const { return pane_.diagnosticStatus_; }
  // Shows a pair as a report of the daemon and the components check would.
  void showStatus(SNSensorSystemStatus status) { pane_._setSensorSystemStatus(status); }

  // A sign-in under way, as Sign In starts one but without its request: the form waits, and the
  // requests' reports, given to the pane as its delegate, end it.
  void beginSignIn(const QString& username, const QString& token = {}) {
    pane_._setUIIsSigningIn(true);
    pane_.signIn_.username = username;
    pane_.signIn_.token = token;
  }
  void endSigningIn() { pane_._setUIIsSigningIn(false); }
  bool signInHeld() const {
    return pane_.signIn_.tokenRequest || pane_.signIn_.sensorRegistration ||
           !pane_.signIn_.username.isEmpty() || !pane_.signIn_.token.isEmpty();
  }
  bool tokenRequestRuns() const { return pane_.signIn_.tokenRequest != nullptr; }
  QString signInUsername() const { return pane_.signIn_.username; }
  // Makes `registration` the sign-in's, as the token's arrival does.
  void useRegistration(std::shared_ptr<SNSensorRegistration> registration) {
    pane_.signIn_.sensorRegistration = std::move(registration);
  }

  // The lock's handle, as the pane handed it to the store.
  const tollan::Authorization* authorization() const { return pane_.authorization_; }
  // Reads the stores into the controls, as the pane does after a change of its own.
  void reloadControls() { pane_._loadCurrentDefaultsIntoUI(); }

 private:
  TollanPreferencePane& pane_;
};
