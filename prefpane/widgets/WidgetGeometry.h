// The pane's drawn widgets take their geometry from AppKit views, some flipped (controls and
// their cells: y grows downwards from the top) and some not (boxes and plain views: y grows
// upwards from the bottom). Qt's origin is the top-left corner with y growing downwards, so there
// is one mapping, applied here and nowhere else:
//
//   flipped view    (x, y)          -> (x, y)                 unchanged
//   unflipped view  (x, y)          -> (x, H - y)             H: the view's height
//   unflipped rect  (x, y, w, h)    -> (x, H - y - h, w, h)
//
// An offset of (0, +1) given for a flipped control therefore moves one pixel down in Qt, and a
// shadow offset of (0, -1) (shadows are offset in unflipped terms) also falls one pixel down.
#pragma once

#include <QRectF>

namespace tollan {

// A rectangle of an unflipped view of height `viewHeight` in the widget's Qt coordinates.
inline QRectF fromUnflipped(const QRectF& r, qreal viewHeight) {
  return QRectF(r.x(), viewHeight - r.y() - r.height(), r.width(), r.height());
}

// A rectangle of a flipped view (a control or a cell) in the widget's Qt coordinates.
inline QRectF fromFlipped(const QRectF& r) {
  return r;
}

}  // namespace tollan
