// The camera list's name cell: the camera's name, centred vertically in the row (rows are 40
// high, text about 16), and nothing else; no selection highlight or focus frame.
#pragma once

#include <QStyledItemDelegate>

#include "prefpane/widgets/AttributedString.h"

class SNCameraDeviceCell : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The text cell's own title rectangle (the bounds less a small margin at each side) with its
  // y moved so that `title` sits in the middle; x, width and height stay.
  static QRectF titleRectForBounds(const QRectF& bounds, const tollan::AttributedString& title);
  // Draws `title` into the title rectangle of `frame`.
  static void drawInteriorWithFrame(QPainter* painter,
                                    const QRectF& frame,
                                    const tollan::AttributedString& title);

  void paint(QPainter* painter,
             const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
