#include "prefpane/widgets/SNRadioButtonCell.h"

#include <QStyleOptionButton>

#include "prefpane/widgets/IndicatorButton.h"

SNRadioButtonCell::SNRadioButtonCell(QWidget* parent) : QRadioButton(parent) {}

SNRadioButtonCell::SNRadioButtonCell(const QString& title, QWidget* parent)
    : QRadioButton(title, parent) {}

QRectF SNRadioButtonCell::drawTitle(QPainter* painter,
                                    const tollan::AttributedString& title,
                                    const QRectF& frame,
                                    bool cellEnabled) {
  QTextCharFormat etch;
  etch.setForeground(QColor::fromRgbF(1, 1, 1, cellEnabled ? 0.6f : 0.35f));
  title.withFirstRunAttributes(etch).drawAtPoint(painter, QPointF(frame.x(), frame.y() + 1));
  title.draw(painter, frame, Qt::AlignLeft | Qt::AlignTop);
  return frame;
}

void SNRadioButtonCell::paintEvent(QPaintEvent*) {
  QStyleOptionButton option;
  initStyleOption(&option);
  tollan::paintIndicatorButton(*this, option, tollan::kRadioButtonParts, &drawTitle);
}
