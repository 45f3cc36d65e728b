#include "prefpane/widgets/SNEtchedCheckboxButtonCell.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "prefpane/widgets/SNButtonTitles.h"

SNEtchedCheckboxButtonCell::SNEtchedCheckboxButtonCell(QWidget* parent) : QCheckBox(parent) {}

SNEtchedCheckboxButtonCell::SNEtchedCheckboxButtonCell(const QString& title, QWidget* parent)
    : QCheckBox(title, parent) {}

QRectF SNEtchedCheckboxButtonCell::drawTitle(QPainter* painter,
                                             const SNAttributedString& title,
                                             const QRectF& frame,
                                             bool controlEnabled) {
  const float white = controlEnabled ? 1.0f : 0.9f;
  SNAttributedString etch;
  for (const SNTextRun& run : title.runs()) {
    QTextCharFormat format = run.format;
    format.setForeground(QColor::fromRgbF(white, white, white, 1.0f));
    etch.append({run.text, format});
  }
  etch.draw(painter, frame.translated(0, 1), Qt::AlignLeft | Qt::AlignTop);
  title.draw(painter, frame, Qt::AlignLeft | Qt::AlignTop);
  return frame;
}

void SNEtchedCheckboxButtonCell::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  initStyleOption(&option);
  QStyleOptionButton indicator = option;
  indicator.rect = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
  painter.drawPrimitive(QStyle::PE_IndicatorCheckBox, indicator);

  const SNAttributedString title = sn::buttonTitle(*this, QPalette::WindowText);
  const QRectF contents = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
  const QRectF frame = sn::titleFrame(contents.adjusted(2, 0, 0, 0), title);
  drawTitle(&painter, title, frame, isEnabled());
  if (hasFocus()) {
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = frame.toAlignedRect().adjusted(-2, -1, 2, 2);
    painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
  }
}
