#include "prefpane/widgets/SNRadioButtonCell.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/EtchTestSupport.h"

namespace {

// The etch is white at alpha 0.6 (enabled) or 0.35 (disabled), one pixel below the title.
TEST(SNRadioButtonCellTest, EtchIsTranslucentWhiteInTheFirstCharactersAttributes) {
  QTextCharFormat black;
  black.setFont(QFont("DejaVu Sans", 12));
  black.setForeground(Qt::black);
  const QRectF frame(2, 2, 40, 20);
  struct Case {
    bool enabled;
    int alpha;
  } cases[] = {{true, qRound(0.6 * 255)}, {false, qRound(0.35 * 255)}};
  for (const Case& c : cases) {
    const tollan::AttributedString title("Il", black);
    const QImage both = tollan::test::draw(QSize(50, 30), [&](QPainter* p) {
      EXPECT_EQ(SNRadioButtonCell::drawTitle(p, title, frame, c.enabled), frame);
    });
    const QImage alone = tollan::test::draw(
        QSize(50, 30), [&](QPainter* p) { title.draw(p, frame, Qt::AlignLeft | Qt::AlignTop); });
    const tollan::test::EtchRow etch = tollan::test::etchBelow(both, alone);
    EXPECT_NEAR(etch.strongestAlpha, c.alpha, 2) << c.enabled;
    EXPECT_NEAR(etch.grey, 1.0, 0.02) << c.enabled;
  }
}

}  // namespace
