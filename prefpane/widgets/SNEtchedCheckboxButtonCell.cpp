/*
 * Supplies the title drawing of an etched check box and hands it to the shared indicator painting,
 * which calls it back with the title's frame and the enabled state.
 */
#include "prefpane/widgets/SNEtchedCheckboxButtonCell.h"

#include <QStyleOptionButton>

#include "prefpane/widgets/IndicatorButton.h"

SNEtchedCheckboxButtonCell::SNEtchedCheckboxButtonCell(QWidget* parent) : QCheckBox(parent) {}

SNEtchedCheckboxButtonCell::SNEtchedCheckboxButtonCell(const QString& title, QWidget* parent)
    : QCheckBox(title, parent) {}

QRectF SNEtchedCheckboxButtonCell::drawTitle(QPainter* painter,
                                             const tollan::AttributedString& title,
                                             const QRectF& frame,
                                             bool controlEnabled) {
  const float white = controlEnabled ? 1.0f : 0.9f;
  tollan::AttributedString etch;
  // The copy is made run by run so that each run keeps its own font and the etch's glyphs line up
  // with the title's; only the colour differs.
  for (const tollan::TextRun& run : title.runs()) {
    QTextCharFormat format = run.format;
    format.setForeground(QColor::fromRgbF(white, white, white, 1.0f));
    etch.append({run.text, format});
  }
  // The etch goes first so that the title covers it where they overlap: a title at y 7 has its
  // etch at y 8.
  etch.draw(painter, frame.translated(0, 1), Qt::AlignLeft | Qt::AlignTop);
  title.draw(painter, frame, Qt::AlignLeft | Qt::AlignTop);
  return frame;
}

void SNEtchedCheckboxButtonCell::paintEvent(QPaintEvent*) {
  QStyleOptionButton option;
  initStyleOption(&option);
  tollan::paintIndicatorButton(*this, option, tollan::kCheckBoxParts, &drawTitle);
}
