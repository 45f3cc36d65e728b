/*
 * Makes one-run titles from a button's current state and places them; nothing is stored between
 * calls.
 */
#include "prefpane/widgets/ButtonTitles.h"

#include <cmath>

namespace tollan {

tollan::AttributedString buttonTitle(const QAbstractButton& button, QPalette::ColorRole role) {
  QTextCharFormat format;
  format.setFont(button.font());
  format.setForeground(
      button.palette().color(button.isEnabled() ? QPalette::Active : QPalette::Disabled, role));
  return tollan::AttributedString(button.text(), format);
}

QRectF titleFrame(const QRectF& contents, const tollan::AttributedString& title) {
  const QSizeF size = title.size();
  // Contents 30 high from y 0 with a title 17 high give 6.5, rounded to 7. The size stays
  // unrounded.
  const qreal y = std::round(contents.y() + (contents.height() - size.height()) / 2);
  return QRectF(std::round(contents.x()), y, size.width(), size.height());
}

}  // namespace tollan
