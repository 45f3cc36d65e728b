#include "prefpane/widgets/SNRadioButtonCell.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "prefpane/widgets/SNButtonTitles.h"

SNRadioButtonCell::SNRadioButtonCell(QWidget* parent) : QRadioButton(parent) {}

SNRadioButtonCell::SNRadioButtonCell(const QString& title, QWidget* parent)
    : QRadioButton(title, parent) {}

QRectF SNRadioButtonCell::drawTitle(QPainter* painter,
                                    const SNAttributedString& title,
                                    const QRectF& frame,
                                    bool cellEnabled) {
  QTextCharFormat etch;
  etch.setForeground(QColor::fromRgbF(1, 1, 1, cellEnabled ? 0.6f : 0.35f));
  title.withFirstRunAttributes(etch).drawAtPoint(painter, QPointF(frame.x(), frame.y() + 1));
  title.draw(painter, frame, Qt::AlignLeft | Qt::AlignTop);
  return frame;
}

void SNRadioButtonCell::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  QStyleOptionButton indicator = option;
  indicator.rect = style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, this);
  painter.drawPrimitive(QStyle::PE_IndicatorRadioButton, indicator);

  const SNAttributedString title = sn::buttonTitle(*this, QPalette::WindowText);
  const QRectF contents = style()->subElementRect(QStyle::SE_RadioButtonContents, &option, this);
  const QRectF frame = sn::titleFrame(contents.adjusted(2, 0, 0, 0), title);
  drawTitle(&painter, title, frame, isEnabled());
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = frame.toAlignedRect().adjusted(-2, -1, 2, 2);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}
