/*
 * Checks restyling by comparing rendered images, and aligned drawing by comparing the rectangles
 * it returns with positions worked out from the measured size.
 */
#include "prefpane/widgets/AttributedString.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

TEST(AttributedStringTest, FirstRunAttributesCoverTheWholeText) {
  QTextCharFormat small;
  small.setFont(QFont("DejaVu Sans", 10));
  small.setForeground(Qt::black);
  QTextCharFormat large = small;
  large.setFont(QFont("DejaVu Sans", 20));
  const tollan::AttributedString mixed{{"I", small}, {"III", large}};
  QTextCharFormat etch;
  // Only a foreground is overridden, so the 10-point font has to come from the first run and
  // replace the 20-point font of "III". The result must equal "IIII" drawn as one small run.
  etch.setForeground(QColor::fromRgbF(1, 1, 1, 0.6f));
  const QImage copy = tollan::test::draw(QSize(80, 40), [&](QPainter* p) {
    mixed.withFirstRunAttributes(etch).drawAtPoint(p, {0, 1});
  });
  const QImage expected = tollan::test::draw(QSize(80, 40), [&](QPainter* p) {
    QTextCharFormat f = small;
    f.setForeground(QColor::fromRgbF(1, 1, 1, 0.6f));
    tollan::AttributedString("IIII", f).drawAtPoint(p, {0, 1});
  });
  EXPECT_EQ(copy, expected);
}

TEST(AttributedStringTest, DrawsAlignedInItsFrameOnWholePixels) {
  QTextCharFormat f;
  f.setFont(QFont("DejaVu Sans", 12));
  const tollan::AttributedString text("Cam", f);
  const QSizeF size = text.size();
  // A QRectF ends at position plus size, so this frame's right edge is 111 and its bottom edge 51,
  // the numbers used in the last case.
  const QRectF frame(10, 10, 101, 41);
  struct Case {
    Qt::Alignment alignment;
    QPointF origin;
  } cases[] = {
      {Qt::AlignLeft | Qt::AlignTop, {10, 10}},
      {Qt::AlignCenter,
       {qreal(qRound(10 + (101 - size.width()) / 2)),
        qreal(qRound(10 + (41 - size.height()) / 2))}},
      {Qt::AlignRight | Qt::AlignBottom,
       {qreal(qRound(111 - size.width())), qreal(qRound(51 - size.height()))}},
  };
  for (const Case& c : cases) {
    QImage image = tollan::test::transparentImage({130, 60});
    QPainter painter(&image);
    // Only the origin is rounded; the size comes back as measured, fractions included.
    EXPECT_EQ(text.draw(&painter, frame, c.alignment), QRectF(c.origin, size));
  }
}

}  // namespace
