#include "prefpane/widgets/VLEtchedText.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStyle>

#include <functional>
#include <vector>

namespace {

// A blur of radius 1: a [1 2 1] kernel across and down, on a premultiplied image.
QImage blurredByOne(const QImage& source) {
  QImage in = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const int w = in.width(), h = in.height();
  QImage across(w, h, QImage::Format_ARGB32_Premultiplied);
  QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
  auto channel = [](QRgb p, int c) { return int((p >> (8 * c)) & 0xff); };
  auto blur = [&](const QImage& from, QImage* to, int dx, int dy) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto at = [&](int xx, int yy) -> QRgb {
          if (xx < 0 || yy < 0 || xx >= w || yy >= h)
            return 0;
          return reinterpret_cast<const QRgb*>(from.constScanLine(yy))[xx];
        };
        QRgb a = at(x - dx, y - dy), b = at(x, y), c = at(x + dx, y + dy);
        QRgb result = 0;
        for (int ch = 0; ch < 4; ++ch)
          result |= QRgb((channel(a, ch) + 2 * channel(b, ch) + channel(c, ch) + 2) / 4)
                    << (8 * ch);
        reinterpret_cast<QRgb*>(to->scanLine(y))[x] = result;
      }
    }
  };
  blur(in, &across, 1, 0);
  blur(across, &out, 0, 1);
  return out;
}

}  // namespace

QColor VLEtchedTextCell::disabledControlTextColor() {
  return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
}

QColor VLEtchedTextCell::shadowColor(const QColor& textColor) {
  const bool disabled = textColor == disabledControlTextColor();
  return QColor::fromRgbF(disabled ? 0.95f : 1.0f, disabled ? 0.95f : 1.0f, disabled ? 0.95f : 1.0f,
                          1.0f);
}

void VLEtchedTextCell::drawInteriorWithFrame(QPainter* painter,
                                             const QRect& frame,
                                             const QColor& textColor,
                                             const std::function<void(QPainter*)>& drawInterior) {
  painter->save();
  // The interior alone, in the shadow's colour, blurred and put one pixel down.
  QImage shape(frame.size() + QSize(2, 2), QImage::Format_ARGB32_Premultiplied);
  shape.fill(Qt::transparent);
  {
    QPainter p(&shape);
    // A painter on an image starts with the application's font, not the widget's.
    p.setFont(painter->font());
    p.setPen(painter->pen());
    p.translate(1 - frame.x(), 1 - frame.y());
    drawInterior(&p);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRect(frame.topLeft() - QPoint(1, 1), shape.size()), shadowColor(textColor));
  }
  painter->drawImage(frame.topLeft() + QPoint(-1, -1 + 1), blurredByOne(shape));
  drawInterior(painter);
  painter->restore();
}

VLEtchedText::VLEtchedText(QWidget* parent) : QLabel(parent) {}

VLEtchedText::VLEtchedText(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void VLEtchedText::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  VLEtchedTextCell::drawInteriorWithFrame(
      &painter, rect(), palette().color(foregroundRole()), [&](QPainter* p) {
        const int flags = int(QStyle::visualAlignment(layoutDirection(), alignment())) |
                          (wordWrap() ? int(Qt::TextWordWrap) : 0);
        style()->drawItemText(p, contentsRect(), flags, palette(), true, text(), foregroundRole());
      });
  (void)event;
}
