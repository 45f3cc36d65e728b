// What the pane's check box, radio button and link share: a title taken from a button's text,
// font and palette, and the rectangle a one-line title takes at the left of a frame, centred
// vertically on whole pixels.
#pragma once

#include <QAbstractButton>
#include <QRectF>

#include "prefpane/widgets/AttributedString.h"

namespace tollan {

tollan::AttributedString buttonTitle(const QAbstractButton& button, QPalette::ColorRole role);
QRectF titleFrame(const QRectF& contents, const tollan::AttributedString& title);

}  // namespace tollan
