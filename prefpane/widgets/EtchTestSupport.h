// For the etched titles' tests: how the etch shows in the row just below a title's last row of
// ink, where the title itself draws nothing.
#pragma once

#include <QImage>

#include <algorithm>

#include "prefpane/widgets/WidgetTestSupport.h"

namespace tollan::test {

struct EtchRow {
  int strongestAlpha = 0;
  // Grey level of the etch's colour (unpremultiplied) at its strongest pixel.
  double grey = 0;
};

// `both` holds the title with its etch, `titleAlone` the title only.
inline EtchRow etchBelow(const QImage& both, const QImage& titleAlone) {
  const QRect ink = inkBounds(titleAlone);
  EtchRow row;
  for (int x = ink.left(); x <= ink.right(); ++x) {
    const QRgb p = storedAt(both, x, ink.bottom() + 1);
    if (qAlpha(p) > row.strongestAlpha) {
      row.strongestAlpha = qAlpha(p);
      row.grey = double(qRed(p)) / qAlpha(p);
    }
  }
  return row;
}

}  // namespace tollan::test
