/*
 * Derives a title from a button's text, font and palette, and the pixel-aligned place where it is
 * drawn.
 */
#include "prefpane/widgets/SNButtonTitles.h"

#include <cmath>

namespace sn {

SNAttributedString buttonTitle(const QAbstractButton& button, QPalette::ColorRole role) {
  QTextCharFormat format;
  format.setFont(button.font());
  // An enabled button takes the Active colour even while its window is inactive; only disabling it
  // changes the colour group.
  format.setForeground(
      button.palette().color(button.isEnabled() ? QPalette::Active : QPalette::Disabled, role));
  return SNAttributedString(button.text(), format);
}

QRectF titleFrame(const QRectF& contents, const SNAttributedString& title) {
  const QSizeF size = title.size();
  const qreal y = std::round(contents.y() + (contents.height() - size.height()) / 2);
  return QRectF(std::round(contents.x()), y, size.width(), size.height());
}

}  // namespace sn
