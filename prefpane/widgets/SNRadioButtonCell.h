// A radio button whose title carries a faint white etch: a copy of the title in the attributes of
// its first character, white at alpha 0.6 (0.35 while disabled), drawn one point below the title,
// and then the title as it is. The pane's choice matrices use it; in Qt the cell and its control
// are one widget.
#pragma once

#include <QRadioButton>

#include "prefpane/widgets/AttributedString.h"

class SNRadioButtonCell : public QRadioButton {
  Q_OBJECT

 public:
  explicit SNRadioButtonCell(QWidget* parent = nullptr);
  explicit SNRadioButtonCell(const QString& title, QWidget* parent = nullptr);

  // `frame` is the title's own rectangle; answers it.
  static QRectF drawTitle(QPainter* painter,
                          const tollan::AttributedString& title,
                          const QRectF& frame,
                          bool cellEnabled);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
