/*
 * Lays the runs out as a single unwrapped line, then measures or paints that line. Measuring and
 * painting build their layout through the same helper, so the size used to align a text matches
 * what is painted. Aligned drawing measures first, works out a top-left corner and passes it on to
 * the point-based drawing. No layout is kept between calls.
 */
#include "prefpane/widgets/AttributedString.h"

#include <QPainter>
#include <QTextLayout>

#include <memory>

namespace tollan {
namespace {

// One line of the runs, laid out with each run's format over the first run's font.
std::unique_ptr<QTextLayout> layOut(const QList<TextRun>& runs) {
  QString text;
  QList<QTextLayout::FormatRange> ranges;
  for (const TextRun& run : runs) {
    // The range starts at the length gathered so far, so it is recorded before the run's text is
    // added: runs "I" and "III" give start 0, length 1 and start 1, length 3.
    ranges.append({int(text.size()), int(run.text.size()), run.format});
    text += run.text;
  }
  QFont base = runs.isEmpty() ? QFont() : runs.front().format.font();
  auto layout = std::make_unique<QTextLayout>(text, base);
  layout->setFormats(ranges);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout->setTextOption(option);
  layout->beginLayout();
  QTextLine line = layout->createLine();
  if (line.isValid()) {
    // The line gets far more width than a title needs, which is why size() reads the natural text
    // width and not the line's width.
    line.setLineWidth(1e6);
    line.setPosition(QPointF(0, 0));
  }
  layout->endLayout();
  return layout;
}

}  // namespace

AttributedString::AttributedString(const QString& text, const QTextCharFormat& format) {
  runs_.append({text, format});
}

QString AttributedString::string() const {
  QString all;
  for (const TextRun& run : runs_)
    all += run.text;
  return all;
}

QTextCharFormat AttributedString::firstRunAttributes() const {
  for (const TextRun& run : runs_)
    if (!run.text.isEmpty())
      return run.format;
  return {};
}

AttributedString AttributedString::withFirstRunAttributes(const QTextCharFormat& overrides) const {
  QTextCharFormat format = firstRunAttributes();
  // The merge replaces only properties that the overrides set; a lone foreground leaves the run's
  // font as it was.
  format.merge(overrides);
  return AttributedString(string(), format);
}

QSizeF AttributedString::size() const {
  auto layout = layOut(runs_);
  if (layout->lineCount() == 0)
    return {};
  QTextLine line = layout->lineAt(0);
  return QSizeF(line.naturalTextWidth(), line.height());
}

QRectF AttributedString::draw(QPainter* painter,
                              const QRectF& frame,
                              Qt::Alignment alignment) const {
  const QSizeF s = size();
  qreal x = frame.x();
  // With no horizontal or vertical flag the text stays at the left or top. A text 30 wide, centred
  // in a frame at x 10 and 101 wide, starts at 45.5, rounded to 46 below.
  if (alignment & Qt::AlignHCenter)
    x = frame.x() + (frame.width() - s.width()) / 2;
  else if (alignment & Qt::AlignRight)
    x = frame.right() - s.width();
  qreal y = frame.y();
  if (alignment & Qt::AlignVCenter)
    y = frame.y() + (frame.height() - s.height()) / 2;
  else if (alignment & Qt::AlignBottom)
    y = frame.bottom() - s.height();
  // Whole pixels keep the two passes of an etched title exactly one pixel apart.
  const QPointF at(qRound(x), qRound(y));
  drawAtPoint(painter, at);
  return QRectF(at, s);
}

void AttributedString::drawAtPoint(QPainter* painter, const QPointF& point) const {
  auto layout = layOut(runs_);
  layout->draw(painter, point);
}

}  // namespace tollan
