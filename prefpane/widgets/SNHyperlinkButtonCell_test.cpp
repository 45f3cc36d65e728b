#include "prefpane/widgets/SNHyperlinkButtonCell.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

QTextCharFormat format(int points, bool bold, QColor colour) {
  QTextCharFormat f;
  QFont font("DejaVu Sans", points);
  font.setBold(bold);
  f.setFont(font);
  f.setForeground(colour);
  return f;
}

QImage renderLink(const tollan::AttributedString& title, bool down) {
  SNHyperlinkButtonCell link;
  link.setAttributedTitle(title);
  link.setDown(down);
  return tollan::test::render(link, QSize(220, 40));
}

// A title of differently styled runs is drawn with the first run's attributes throughout: the
// picture is the one of the whole text in the first run's style, and the second run's red and
// size appear nowhere.
TEST(SNHyperlinkButtonCellTest, DrawsTheFirstRunsAttributesOverTheWholeTitle) {
  const QTextCharFormat first = format(11, false, Qt::darkGreen);
  const tollan::AttributedString mixed{{"Visit ", first},
                                       {"our website", format(18, true, Qt::red)}};
  const tollan::AttributedString single("Visit our website", first);
  for (bool down : {false, true}) {
    const QImage drawn = renderLink(mixed, down);
    EXPECT_EQ(drawn, renderLink(single, down)) << down;
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x)
        ASSERT_EQ(qRed(drawn.pixel(x, y)), qGreen(drawn.pixel(x, y)))
            << "coloured at " << x << "," << y;
  }
}

// Black while up, grey 0.7 while pressed, and underlined along the whole title in that colour.
TEST(SNHyperlinkButtonCellTest, IsUnderlinedInItsStateColour) {
  const tollan::AttributedString title("Visit our website", format(11, false, Qt::darkGreen));
  struct Case {
    bool down;
    int grey;
  } cases[] = {{false, 0}, {true, qRound(0.7 * 255)}};
  for (const Case& c : cases) {
    const QImage drawn = renderLink(title, c.down);
    const QRect ink = tollan::test::inkBounds(drawn);
    ASSERT_FALSE(ink.isEmpty());
    // The underline: the lowest row that is opaque across nearly the whole title.
    int underlineRow = -1;
    for (int y = ink.bottom(); y >= ink.top() && underlineRow < 0; --y) {
      int opaque = 0;
      for (int x = ink.left(); x <= ink.right(); ++x)
        opaque += qAlpha(drawn.pixel(x, y)) == 255;
      if (opaque >= ink.width() * 9 / 10)
        underlineRow = y;
    }
    ASSERT_GE(underlineRow, 0) << c.down;
    const QRgb mid = drawn.pixel(ink.center().x(), underlineRow);
    EXPECT_NEAR(qRed(mid), c.grey, 1) << c.down;
    EXPECT_EQ(qRed(mid), qGreen(mid)) << c.down;
  }
}

TEST(SNHyperlinkButtonCellTest, ClicksLikeAButtonAndDrawsNoBezel) {
  SNHyperlinkButtonCell link("FAQ");
  int clicks = 0;
  QObject::connect(&link, &QAbstractButton::clicked, [&] { ++clicks; });
  link.click();
  EXPECT_EQ(clicks, 1);
  const QImage drawn = tollan::test::render(link, link.sizeHint());
  // Nothing at the corners: there is no bezel around the text.
  EXPECT_EQ(tollan::test::alphaAt(drawn, 0, 0), 0);
  EXPECT_EQ(tollan::test::alphaAt(drawn, drawn.width() - 1, drawn.height() - 1), 0);
}

}  // namespace
