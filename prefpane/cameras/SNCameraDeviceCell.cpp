#include "prefpane/cameras/SNCameraDeviceCell.h"

#include <QPainter>

namespace {

constexpr qreal kTextMargin = 6;

tollan::AttributedString titleOf(const QStyleOptionViewItem& option, const QModelIndex& index) {
  QTextCharFormat format;
  format.setFont(option.font);
  format.setForeground(option.palette.color(
      option.state & QStyle::State_Enabled ? QPalette::Active : QPalette::Disabled,
      QPalette::Text));
  return tollan::AttributedString(index.data(Qt::DisplayRole).toString(), format);
}

}  // namespace

QRectF SNCameraDeviceCell::titleRectForBounds(const QRectF& bounds,
                                              const tollan::AttributedString& title) {
  QRectF rect = bounds.adjusted(kTextMargin, 0, -kTextMargin, 0);
  rect.moveTop(bounds.y() + (bounds.height() - title.size().height()) * 0.5);
  return rect;
}

void SNCameraDeviceCell::drawInteriorWithFrame(QPainter* painter,
                                               const QRectF& frame,
                                               const tollan::AttributedString& title) {
  const QRectF rect = titleRectForBounds(frame, title);
  painter->save();
  painter->setClipRect(frame);
  title.drawAtPoint(painter, rect.topLeft());
  painter->restore();
}

void SNCameraDeviceCell::paint(QPainter* painter,
                               const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
  drawInteriorWithFrame(painter, option.rect, titleOf(option, index));
}

QSize SNCameraDeviceCell::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
  const QSizeF text = titleOf(option, index).size();
  return QSize(int(text.width() + 2 * kTextMargin + 1), int(text.height()));
}
