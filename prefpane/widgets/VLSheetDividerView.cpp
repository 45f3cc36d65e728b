#include "prefpane/widgets/VLSheetDividerView.h"

#include <QPainter>

#include "prefpane/widgets/ImageExtensions.h"

namespace {

const QPixmap& SheetDividerImage() {
  static const QPixmap* image = new QPixmap(QPixmap::fromImage(bundleImageNamed("sheet_divider")));
  return *image;
}

const QPixmap& SheetFooterImage() {
  static const QPixmap* image = new QPixmap(QPixmap::fromImage(bundleImageNamed("sheet_footer")));
  return *image;
}

void stretch(QWidget* view, const QPixmap& image) {
  if (image.isNull())
    return;
  QPainter painter(view);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(view->rect(), image);
}

}  // namespace

VLSheetDividerView::VLSheetDividerView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize VLSheetDividerView::sizeHint() const {
  return QSize(SheetDividerImage().width(), SheetDividerImage().height());
}

void VLSheetDividerView::paintEvent(QPaintEvent*) {
  stretch(this, SheetDividerImage());
}

VLSheetFooterView::VLSheetFooterView(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize VLSheetFooterView::sizeHint() const {
  return QSize(SheetFooterImage().width(), SheetFooterImage().height());
}

void VLSheetFooterView::paintEvent(QPaintEvent*) {
  stretch(this, SheetFooterImage());
}
