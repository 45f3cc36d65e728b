#include "prefpane/widgets/SNSoftRoundedButton.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/ImageExtensions.h"
#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

QPixmap solid(QSize size, QColor colour) {
  QPixmap pixmap(size);
  pixmap.fill(colour);
  return pixmap;
}

// Which slice covers each pixel: 'l', 'm', 'r' or '.'.
char sliceAt(const QImage& image, int x, int y) {
  const QRgb p = tollan::test::storedAt(image, x, y);
  if (qAlpha(p) == 0)
    return '.';
  if (qRed(p) == 255 && qGreen(p) == 0)
    return 'l';
  if (qGreen(p) == 255 && qRed(p) == 0)
    return 'm';
  if (qBlue(p) == 255 && qRed(p) == 0)
    return 'r';
  return '?';
}

// Caps of 8 x 22 and a middle of 1 x 22 in three colours, so each pixel tells its slice. The
// slices' bottom edge sits 5 above the frame's bottom (the mirror of "top = y + 5"), and the
// middle fills exactly the gap between the caps.
TEST(SNSoftRoundedButtonTest, PlacesTheCapsAndStretchesTheMiddleBetweenThem) {
  const QPixmap left = solid({8, 22}, Qt::red);
  const QPixmap middle = solid({1, 22}, Qt::green);
  const QPixmap right = solid({8, 22}, Qt::blue);
  struct Case {
    const char* what;
    QRectF frame;
    int leftX, middleX, rightX, endX;  // first column of each part, one past the right cap
    int topRow, bottomRow;             // first and last row covered
  } cases[] = {
      {"100 wide, 32 high", {0, 0, 100, 32}, 0, 8, 92, 100, 5, 26},
      {"100 wide in a taller frame", {0, 0, 100, 40}, 0, 8, 92, 100, 13, 34},
      {"fractional origin and width", {10.6, 0, 100.7, 32}, 10, 18, 102, 110, 5, 26},
      {"moved down", {0, 4, 60, 32}, 0, 8, 52, 60, 9, 30},
  };
  for (const Case& c : cases) {
    const QImage image = tollan::test::draw(QSize(120, 48), [&](QPainter* p) {
      SNSoftRoundedButtonCell::drawBezelSlices(p, c.frame, left, middle, right);
    });
    const int row = (c.topRow + c.bottomRow) / 2;
    std::string line;
    for (int x = 0; x < 120; ++x)
      line += sliceAt(image, x, row);
    const std::string expected = std::string(c.leftX, '.') + std::string(c.middleX - c.leftX, 'l') +
                                 std::string(c.rightX - c.middleX, 'm') +
                                 std::string(c.endX - c.rightX, 'r') +
                                 std::string(120 - c.endX, '.');
    EXPECT_EQ(line, expected) << c.what;
    EXPECT_EQ(sliceAt(image, c.middleX + 1, c.topRow), 'm') << c.what;
    EXPECT_EQ(sliceAt(image, c.middleX + 1, c.bottomRow), 'm') << c.what;
    EXPECT_EQ(sliceAt(image, c.middleX + 1, c.topRow - 1), '.') << c.what;
    EXPECT_EQ(sliceAt(image, c.middleX + 1, c.bottomRow + 1), '.') << c.what;
  }
}

// The button picks the slices of its state; its middle column shows the state's middle image.
TEST(SNSoftRoundedButtonTest, DrawsTheSlicesOfItsState) {
  struct Case {
    const char* what;
    bool down, enabled;
    const char* middle;
  } cases[] = {
      {"normal", false, true, "soft_button_normal_m"},
      {"pressed", true, true, "soft_button_highlighted_m"},
      {"disabled", false, false, "soft_button_disabled_m"},
  };
  for (const Case& c : cases) {
    SNSoftRoundedButton button;  // no title, so the middle shows the slice alone
    button.setDown(c.down);
    button.setEnabled(c.enabled);
    const QImage image = tollan::test::render(button, QSize(100, 32));
    const QImage slice =
        bundleImageNamed(c.middle).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(slice.isNull()) << c.what;
    // Frame 32 high, slices 22 high: the slice's row r is the button's row 5 + r.
    for (int r = 0; r < slice.height(); ++r)
      EXPECT_EQ(tollan::test::storedAt(image, 50, 5 + r), tollan::test::storedAt(slice, 0, r))
          << c.what << " row " << r;
  }
}

// The title's etch is a copy in white at alpha 0.8 one pixel below the title.
TEST(SNSoftRoundedButtonTest, EtchesTheTitleOnePixelBelow) {
  QTextCharFormat black;
  black.setFont(QFont("DejaVu Sans", 12));
  black.setForeground(Qt::black);
  const tollan::AttributedString title("Il", black);
  const QRectF frame(0, 0, 60, 30);
  const QImage both = tollan::test::draw(
      QSize(60, 30), [&](QPainter* p) { SNSoftRoundedButtonCell::drawTitle(p, title, frame); });
  const QImage alone = tollan::test::draw(
      QSize(60, 30), [&](QPainter* p) { title.draw(p, frame, Qt::AlignCenter); });
  const QRect ink = tollan::test::inkBounds(alone);
  ASSERT_FALSE(ink.isEmpty());
  // Below the title's last row only the etch shows.
  int strongest = 0;
  for (int x = ink.left(); x <= ink.right(); ++x) {
    const QRgb p = tollan::test::storedAt(both, x, ink.bottom() + 1);
    EXPECT_EQ(qRed(p), qAlpha(p)) << x;  // white, premultiplied
    strongest = std::max(strongest, qAlpha(p));
  }
  EXPECT_NEAR(strongest, qRound(0.8 * 255), 2);
  EXPECT_EQ(tollan::test::alphaAt(both, ink.left(), ink.bottom() + 2), 0);
}

}  // namespace
