// The return codes of the user side's alerts, as their end handlers read them: the default
// button answers 1, the alternate button 0, the other button -1. An alert closed without a
// button (or by its escape button) answers as the alternate button.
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
