// Helpers of the widgets' pixel tests: render a widget, or a painter's drawing, into a transparent
// premultiplied image of a fixed size, and read what was drawn where.
#pragma once

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <functional>

namespace tollan::test {

inline QImage transparentImage(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// The widget at `size`, drawn by its own paintEvent with nothing behind it.
inline QImage render(QWidget& widget, QSize size) {
  widget.resize(size);
  QImage image = transparentImage(size);
  widget.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  return image;
}

inline QImage draw(QSize size, const std::function<void(QPainter*)>& paint) {
  QImage image = transparentImage(size);
  QPainter painter(&image);
  paint(&painter);
  return image;
}

inline int alphaAt(const QImage& image, int x, int y) {
  return qAlpha(image.pixel(x, y));
}

// The premultiplied pixel as stored (QImage::pixel() answers it unpremultiplied).
inline QRgb storedAt(const QImage& image, int x, int y) {
  return reinterpret_cast<const QRgb*>(image.constScanLine(y))[x];
}

// Bounds of every pixel with some alpha; empty for a blank image.
inline QRect inkBounds(const QImage& image) {
  QRect bounds;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (alphaAt(image, x, y) > 0)
        bounds |= QRect(x, y, 1, 1);
  return bounds;
}

}  // namespace tollan::test
