// The pane's alerts and sheets: a message box with the product's icon whose buttons answer the
// return codes the pane's flows read (default 1, alternate 0, other -1). Shown on the pane's
// window as a window-modal sheet with beginSheet(), or application-modal with runModal().
//
//   auto* alert = SNPreferencesAlert::alertWithMessageText(window, "Could not sign in", "OK", {},
//                                                          {}, text);
//   alert->beginSheet([this](int returnCode) { ... });
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

#include "prefpane/widgets/AlertReturnCode.h"

class SNPreferencesAlert : public QMessageBox {
  Q_OBJECT

 public:
  enum ReturnCode {
    DefaultReturn = tollan::kAlertDefaultReturn,
    AlternateReturn = tollan::kAlertAlternateReturn,
    OtherReturn = tollan::kAlertOtherReturn
  };

  explicit SNPreferencesAlert(QWidget* parent = nullptr);

  // An alert with up to three buttons; an empty title leaves that button out. The alert deletes
  // itself once it has been answered.
  static SNPreferencesAlert* alertWithMessageText(QWidget* parent,
                                                  const QString& message,
                                                  const QString& defaultButton,
                                                  const QString& alternateButton,
                                                  const QString& otherButton,
                                                  const QString& informativeText);

  // Shows the alert as a sheet on its parent's window; `didEnd` gets the return code.
  void beginSheet(std::function<void(int returnCode)> didEnd);
  // Shows it application-modal and answers the return code.
  int runModal();

  QAbstractButton* defaultButton_ = nullptr;
  QAbstractButton* alternateButton_ = nullptr;
  QAbstractButton* otherButton_ = nullptr;

 private:
  int _returnCode() const;
};
