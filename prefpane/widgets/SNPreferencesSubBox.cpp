#include "prefpane/widgets/SNPreferencesSubBox.h"

#include <QPainter>

#include "prefpane/widgets/WidgetGeometry.h"

SNPreferencesSubBox::SNPreferencesSubBox(QWidget* parent) : QWidget(parent) {}

void SNPreferencesSubBox::paintEvent(QPaintEvent*) {
  const QRectF b = rect();
  const QRectF r(b.x() + 0.5, b.y() + 1.5, b.width() - 1, b.height() - 2);
  // Cuts the left and right four points away, so only the top and bottom hairlines remain.
  const QRectF c(r.x() + 4, r.y() - 2, r.width() - 8, r.height() + 4);

  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setClipRect(tollan::fromUnflipped(c, b.height()));
  const QRectF outline = tollan::fromUnflipped(r, b.height());
  painter.fillRect(outline, QColor::fromRgbF(0, 0, 0, 2.0 / 79.0));
  QPen pen(QColor::fromRgbF(0, 0, 0, 10.0 / 79.0));
  pen.setWidthF(1.0);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(outline);
}
