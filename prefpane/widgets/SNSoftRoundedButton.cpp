#include "prefpane/widgets/SNSoftRoundedButton.h"

#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionFocusRect>

#include <cmath>

#include "prefpane/widgets/ImageExtensions.h"
#include "prefpane/widgets/WidgetGeometry.h"

namespace {

constexpr int kBezelInset = 5;     // the slices sit this far inside the frame's bottom
constexpr int kTitlePadding = 14;  // between a cap and the title, for the size hint

QString prefixFor(SNSoftRoundedButtonCell::State state) {
  if (state.highlighted)
    return QStringLiteral("soft_button_highlighted_");
  return state.enabled ? QStringLiteral("soft_button_normal_")
                       : QStringLiteral("soft_button_disabled_");
}

}  // namespace

void SNSoftRoundedButtonCell::drawBezelWithFrame(QPainter* painter,
                                                 const QRectF& frame,
                                                 State state) {
  const QString prefix = prefixFor(state);
  drawBezelSlices(painter, frame, QPixmap::fromImage(bundleImageNamed(prefix + "l")),
                  QPixmap::fromImage(bundleImageNamed(prefix + "m")),
                  QPixmap::fromImage(bundleImageNamed(prefix + "r")));
}

void SNSoftRoundedButtonCell::drawBezelSlices(QPainter* painter,
                                              const QRectF& frame,
                                              const QPixmap& left,
                                              const QPixmap& middle,
                                              const QPixmap& right) {
  const qreal x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
  // Positions in the mirrored system, where v runs upwards from the frame's bottom edge.
  const qreal top = std::floor(y + kBezelInset);
  const qreal leftX = std::floor(x);
  const qreal rightX = std::floor(x + std::floor(w) - right.width());
  const qreal middleX = std::floor(std::floor(x) + left.width());
  const qreal middleHeight = std::floor(qreal(left.height()));
  // The mirror (u, v) -> (u, 2y + h - v) turns a slice at v = top, upright, into Qt's rectangle
  // whose bottom edge is at 2y + h - top.
  auto mirrored = [&](qreal u, qreal v, qreal width, qreal height) {
    return QRectF(u, 2 * y + h - v - height, width, height);
  };

  painter->save();
  painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
  if (!left.isNull())
    painter->drawPixmap(mirrored(leftX, top, left.width(), left.height()), left, left.rect());
  if (!right.isNull())
    painter->drawPixmap(mirrored(rightX, top, right.width(), right.height()), right, right.rect());
  if (!middle.isNull() && rightX > middleX)
    painter->drawPixmap(mirrored(middleX, top, rightX - middleX, middleHeight), middle,
                        middle.rect());
  painter->restore();
}

QRectF SNSoftRoundedButtonCell::drawTitle(QPainter* painter,
                                          const tollan::AttributedString& title,
                                          const QRectF& frame) {
  // The copy keeps every run's own attributes but its colour.
  tollan::AttributedString copy;
  for (const tollan::TextRun& run : title.runs()) {
    QTextCharFormat f = run.format;
    f.setForeground(QColor::fromRgbF(1, 1, 1, 0.8f));
    copy.append({run.text, f});
  }
  copy.draw(painter, frame.translated(0, 1), Qt::AlignCenter);
  return title.draw(painter, frame, Qt::AlignCenter);
}

SNSoftRoundedButton::SNSoftRoundedButton(QWidget* parent) : QPushButton(parent) {}

SNSoftRoundedButton::SNSoftRoundedButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent) {}

tollan::AttributedString SNSoftRoundedButton::attributedTitle() const {
  QTextCharFormat format;
  format.setFont(font());
  format.setForeground(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  return tollan::AttributedString(text(), format);
}

QSize SNSoftRoundedButton::sizeHint() const {
  const QPixmap left = QPixmap::fromImage(bundleImageNamed("soft_button_normal_l"));
  const QPixmap right = QPixmap::fromImage(bundleImageNamed("soft_button_normal_r"));
  const QSizeF title = attributedTitle().size();
  const int width =
      left.width() + right.width() + 2 * kTitlePadding + int(std::ceil(title.width()));
  return QSize(std::max(width, 72), left.height() + 2 * kBezelInset);
}

QSize SNSoftRoundedButton::minimumSizeHint() const {
  return sizeHint();
}

void SNSoftRoundedButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF frame = rect();
  SNSoftRoundedButtonCell::drawBezelWithFrame(&painter, frame, {isDown(), isEnabled()});
  // The title sits on the bezel, which lies five points above the frame's bottom.
  const int bezelHeight = bundleImageNamed("soft_button_normal_m").height();
  const QRectF titleFrame(frame.x(), frame.y() + frame.height() - kBezelInset - bezelHeight,
                          frame.width(), bezelHeight);
  SNSoftRoundedButtonCell::drawTitle(&painter, attributedTitle(), titleFrame);
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = titleFrame.toAlignedRect().adjusted(2, -1, -2, 1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
  }
}
