#include "prefpane/widgets/SNRecessedButtonCell.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>

namespace {

constexpr int kImageSize = 16;
constexpr int kSpacing = 4;
constexpr int kMargin = 6;

// The gradients' two stops, top first: redComps for the warning style, blackComps otherwise.
constexpr float redComps[] = {0.3f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.0f, 1.0f};
constexpr float blackComps[] = {0.0f, 0.0f, 0.0f, 1.0f, 0.25f, 0.25f, 0.25f, 1.0f};

QColor colorAt(const float* comps, int stop) {
  return QColor::fromRgbF(comps[stop * 4], comps[stop * 4 + 1], comps[stop * 4 + 2],
                          comps[stop * 4 + 3]);
}

// Paints `fill` into `target` only where `mask` covers it, at `origin`.
void fillThroughMask(QPainter* painter, const QImage& mask, QPoint origin, const QBrush& fill) {
  QImage layer(mask.size(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter p(&layer);
    p.translate(-origin);
    p.fillRect(QRect(origin, mask.size()), fill);
    p.translate(origin);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
  }
  painter->drawImage(origin, layer);
}

}  // namespace

SNRecessedButtonCell::SNRecessedButtonCell(QWidget* parent) : QPushButton(parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void SNRecessedButtonCell::setWarningStyle(bool warningStyle) {
  warningStyle_ = warningStyle;
  update();
}

void SNRecessedButtonCell::setImage(const QImage& image) {
  image_ = image;
  updateGeometry();
  update();
}

QSize SNRecessedButtonCell::sizeHint() const {
  QFontMetrics metrics(font());
  int width = kMargin * 2 + metrics.horizontalAdvance(text());
  if (!image_.isNull())
    width += kImageSize + kSpacing;
  int height = std::max(metrics.height(), kImageSize) + 6;
  return QSize(width, height);
}

void SNRecessedButtonCell::enterEvent(QEnterEvent* event) {
  QPushButton::enterEvent(event);
  recessed_ = true;
  update();
}

void SNRecessedButtonCell::leaveEvent(QEvent* event) {
  QPushButton::leaveEvent(event);
  recessed_ = false;
  update();
}

QRect SNRecessedButtonCell::_imageRect() const {
  if (image_.isNull())
    return QRect();
  return QRect(kMargin, (height() - kImageSize) / 2, kImageSize, kImageSize);
}

QRect SNRecessedButtonCell::_titleRect() const {
  int left = kMargin + (image_.isNull() ? 0 : kImageSize + kSpacing);
  return QRect(left, 0, width() - left - kMargin, height());
}

bool SNRecessedButtonCell::_windowHasSheet() const {
  QWidget* modal = QApplication::activeModalWidget();
  return modal && modal != window() && modal->windowModality() == Qt::WindowModal &&
         modal->parentWidget() && modal->parentWidget()->window() == window();
}

QImage SNRecessedButtonCell::_maskFromImage(const QImage& image, QSize size) {
  QImage mask(size.width(), size.height(), QImage::Format_Alpha8);
  mask.fill(0);
  QPainter painter(&mask);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRect(QPoint(0, 0), size), image);
  return mask;
}

void SNRecessedButtonCell::_drawStylizedMask(QPainter* painter,
                                             const QImage& mask,
                                             QPoint point,
                                             bool warning,
                                             bool highlighted) {
  painter->save();
  QColor etch = highlighted ? QColor::fromRgbF(0, 0, 0, 0.5) : QColor::fromRgbF(1, 1, 1, 0.5);
  fillThroughMask(painter, mask, point + QPoint(0, 1), etch);
  if (highlighted) {
    fillThroughMask(painter, mask, point, Qt::white);
  } else {
    const float* comps = warning ? redComps : blackComps;
    // From the top edge down to 70% of the height, extended beyond both ends.
    QLinearGradient gradient(0, point.y(), 0, point.y() + 0.7 * mask.height());
    gradient.setSpread(QGradient::PadSpread);
    gradient.setColorAt(0, colorAt(comps, 0));
    gradient.setColorAt(1, colorAt(comps, 1));
    fillThroughMask(painter, mask, point, gradient);
  }
  painter->restore();
}

void SNRecessedButtonCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  bool highlighted = recessed_ && !_windowHasSheet();
  if (highlighted || isDown()) {
    // The recessed bezel: a soft dark pill behind the glyph and title.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, isDown() ? 0.45 : 0.3));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0,
                            height() / 2.0);
  }

  QRect imageRect = _imageRect();
  if (!imageRect.isEmpty())
    _drawStylizedMask(&painter, _maskFromImage(image_, imageRect.size()), imageRect.topLeft(),
                      warningStyle_, highlighted);

  QColor title;
  if (recessed_ || !warningStyle_)
    title = highlighted ? QColor(Qt::white) : palette().color(QPalette::ButtonText);
  else
    title = QColor::fromRgbF(0.4, 0.0, 0.0, 1.0);
  if (!isEnabled())
    title.setAlphaF(0.5);
  painter.setPen(title);
  painter.setFont(font());
  painter.drawText(_titleRect(), Qt::AlignVCenter | Qt::AlignLeft, text());
}
