// A check box whose title is etched: a white copy of the title one point below it (white 1.0
// while the box is enabled, 0.9 while it is not), then the title itself. The pane's settings
// check boxes are of this class; in Qt the cell and its control are one widget.
#pragma once

#include <QCheckBox>

#include "prefpane/widgets/AttributedString.h"

class SNEtchedCheckboxButtonCell : public QCheckBox {
  Q_OBJECT

 public:
  explicit SNEtchedCheckboxButtonCell(QWidget* parent = nullptr);
  explicit SNEtchedCheckboxButtonCell(const QString& title, QWidget* parent = nullptr);

  // Draws the etch and the title in `frame`; answers the rectangle of the title.
  static QRectF drawTitle(QPainter* painter,
                          const tollan::AttributedString& title,
                          const QRectF& frame,
                          bool controlEnabled);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
