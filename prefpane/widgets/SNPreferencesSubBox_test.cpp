#include "prefpane/widgets/SNPreferencesSubBox.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

using tollan::test::alphaAt;

// A box of (0, 0, 100, 50) outlines (0.5, 1.5, 99, 48) in its unflipped bounds: Qt rows 0.5 to
// 48.5, so the hairlines cover rows 0 and 48 and row 49 stays empty; the clip (4.5, -0.5, 91, 52)
// keeps only columns 5 to 94 whole.
TEST(SNPreferencesSubBoxTest, FillsAndStrokesTheOutlineWithItsSidesClippedAway) {
  SNPreferencesSubBox box;
  const QImage image = tollan::test::render(box, QSize(100, 50));

  const int fill = qRound(255 * 2.0 / 79.0);
  const int stroke = qRound(255 * 10.0 / 79.0);
  const int strokeOverFill = qRound(255 * (10.0 / 79.0 + (2.0 / 79.0) * (1 - 10.0 / 79.0)));
  struct Case {
    const char* what;
    QPoint at;
    int low, high;
  } cases[] = {
      {"inside", {50, 25}, fill - 1, fill + 1},
      {"inside, near the left clip", {5, 25}, fill - 1, fill + 1},
      {"inside, near the right clip", {94, 25}, fill - 1, fill + 1},
      {"top hairline", {50, 0}, stroke - 1, strokeOverFill + 1},
      {"bottom hairline", {50, 48}, stroke - 1, strokeOverFill + 1},
      {"below the outline", {50, 49}, 0, 0},
      {"left hairline, clipped", {0, 25}, 0, 0},
      {"left of the clip", {3, 25}, 0, 0},
      {"left end of the top hairline", {2, 0}, 0, 0},
      {"right hairline, clipped", {99, 25}, 0, 0},
      {"right of the clip", {96, 25}, 0, 0},
      {"right end of the bottom hairline", {98, 48}, 0, 0},
  };
  for (const Case& c : cases) {
    const int alpha = alphaAt(image, c.at.x(), c.at.y());
    EXPECT_GE(alpha, c.low) << c.what;
    EXPECT_LE(alpha, c.high) << c.what;
    // Black at some alpha: nothing but the alpha differs from transparent.
    const QRgb stored = tollan::test::storedAt(image, c.at.x(), c.at.y());
    EXPECT_EQ(qRed(stored) | qGreen(stored) | qBlue(stored), 0) << c.what;
  }
}

}  // namespace
