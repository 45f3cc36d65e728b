// The return codes of the user side's alerts, as their end handlers read them: the default
// button answers 1, the alternate button 0, the other button -1. An alert closed without a
// button (or by its escape button) answers as the alternate button.
//
// The pane and the set-up's account page share one form for what answers their controls and
// sheets: a control's action takes the control that sent it, `void visitFAQ(QObject* sender)`;
// a sheet's end handler takes the return code alone, `void signInFailAlertDidEnd(int
// returnCode)` (the sheet is the one the handler's flow opened, and no context is passed).
#pragma once

#include <QAbstractButton>

namespace tollan {

enum AlertReturnCode { kAlertDefaultReturn = 1, kAlertAlternateReturn = 0, kAlertOtherReturn = -1 };

inline int alertReturnCode(const QAbstractButton* clicked,
                           const QAbstractButton* defaultButton,
                           const QAbstractButton* otherButton) {
  if (clicked && clicked == defaultButton)
    return kAlertDefaultReturn;
  if (clicked && clicked == otherButton)
    return kAlertOtherReturn;
  return kAlertAlternateReturn;
}

}  // namespace tollan
