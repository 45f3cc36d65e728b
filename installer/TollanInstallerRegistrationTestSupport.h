// What the account page's tests share: one QApplication on the offscreen platform, a host that
// records the Installer operations the page asks for, and helpers that find the page's warning
// sheet and press its buttons as a user would.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <string>
#include <vector>

#include "installer/host/InstallerPlugin.h"

namespace tollan::installer::test {

struct RecordingHost : InstallerPaneHost {
  void gotoNextPane() override { calls.push_back("next pane"); }
  void setNextEnabled(bool enabled) override { calls.push_back(enabled ? "next on" : "next off"); }
  void setPreviousEnabled(bool enabled) override {
    calls.push_back(enabled ? "previous on" : "previous off");
  }
  int count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls)
      n += c == call;
    return n;
  }
  std::vector<std::string> calls;
};

// The page's open warning sheet, if there is one.
inline QMessageBox* openWarning() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
      return box;
  for (QWidget* w : QApplication::allWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
      return box;
  return nullptr;
}

inline std::vector<std::string> buttonTitles(QMessageBox* box) {
  std::vector<std::string> titles;
  for (QAbstractButton* b : box->buttons())
    titles.push_back(b->text().toStdString());
  return titles;
}

inline bool clickButton(QMessageBox* box, const std::string& title) {
  for (QAbstractButton* b : box->buttons()) {
    if (b->text().toStdString() == title) {
      b->click();
      QApplication::processEvents();
      return true;
    }
  }
  return false;
}

inline constexpr const char* kWarningInformativeText =
    "Do you want to continue the installation?\nYou can enter your account details in the Tollan "
    "preference pane after the installation completes.";

}  // namespace tollan::installer::test
