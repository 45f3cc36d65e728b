#include "prefpane/cameras/SNCameraDeviceCell.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

// The name is centred vertically in the row: its title rectangle's top is the bounds' top plus
// half of what the text leaves free; x, width and height are the text cell's own.
TEST(SNCameraDeviceCellTest, CentresTheNameVerticallyAndDrawsNothingElse) {
  QTextCharFormat format;
  format.setFont(QFont("DejaVu Sans", 10));
  format.setForeground(Qt::black);
  const tollan::AttributedString title("Desk Cam", format);
  const qreal textHeight = title.size().height();
  struct Case {
    QRectF bounds;
  } cases[] = {{{0, 0, 200, 40}}, {{0, 40, 200, 40}}, {{10, 3, 150, 21}}};
  for (const Case& c : cases) {
    const QRectF rect = SNCameraDeviceCell::titleRectForBounds(c.bounds, title);
    EXPECT_DOUBLE_EQ(rect.y(), c.bounds.y() + (c.bounds.height() - textHeight) * 0.5);
    EXPECT_DOUBLE_EQ(rect.height(), c.bounds.height());
    EXPECT_DOUBLE_EQ(rect.x(), c.bounds.x() + 6);
    EXPECT_DOUBLE_EQ(rect.width(), c.bounds.width() - 12);
  }

  const QImage drawn = tollan::test::draw(QSize(200, 80), [&](QPainter* p) {
    SNCameraDeviceCell::drawInteriorWithFrame(p, QRectF(0, 40, 200, 40), title);
  });
  const QRect ink = tollan::test::inkBounds(drawn);
  ASSERT_FALSE(ink.isEmpty());
  // The ink lies within the row, as far from its top as from its bottom, give or take the
  // font's descent.
  EXPECT_GE(ink.top(), 40);
  EXPECT_LE(ink.bottom(), 79);
  EXPECT_NEAR((ink.top() - 40) - (79 - ink.bottom()), 0, 6);
}

}  // namespace
