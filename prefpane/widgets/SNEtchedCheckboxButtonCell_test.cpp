/*
 * Checks the etch's shade in both enabled states by drawing the title directly, then checks that
 * the finished widget toggles and paints.
 */
#include "prefpane/widgets/SNEtchedCheckboxButtonCell.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/EtchTestSupport.h"

namespace {

TEST(SNEtchedCheckboxButtonCellTest, EtchIsWhiteWhileEnabledAndLightGreyWhileNot) {
  QTextCharFormat black;
  black.setFont(QFont("DejaVu Sans", 12));
  black.setForeground(Qt::black);
  const tollan::AttributedString title("Il", black);
  const QRectF frame(2, 2, 40, 20);
  struct Case {
    bool enabled;
    double grey;
  } cases[] = {{true, 1.0}, {false, 0.9}};
  for (const Case& c : cases) {
    const QImage both = tollan::test::draw(QSize(50, 30), [&](QPainter* p) {
      EXPECT_EQ(SNEtchedCheckboxButtonCell::drawTitle(p, title, frame, c.enabled), frame);
    });
    // The title drawn alone shows where its ink ends. The row below that holds nothing but etch,
    // so its colour can be read there without the black title mixed in.
    const QImage alone = tollan::test::draw(
        QSize(50, 30), [&](QPainter* p) { title.draw(p, frame, Qt::AlignLeft | Qt::AlignTop); });
    const tollan::test::EtchRow etch = tollan::test::etchBelow(both, alone);
    EXPECT_EQ(etch.strongestAlpha, 255) << c.enabled;  // opaque where a stem ends
    // One step of an 8-bit colour is about 0.004, so this tolerance absorbs rounding yet still
    // tells 0.9 from 1.0.
    EXPECT_NEAR(etch.grey, c.grey, 0.01) << c.enabled;
  }
}

TEST(SNEtchedCheckboxButtonCellTest, TogglesLikeAnyCheckBox) {
  SNEtchedCheckboxButtonCell box("Play sounds");
  box.resize(box.sizeHint());
  // A new check box starts unchecked, so one click has to leave it checked.
  box.click();
  EXPECT_TRUE(box.isChecked());
  const QImage image = tollan::test::render(box, box.sizeHint());
  EXPECT_FALSE(tollan::test::inkBounds(image).isEmpty());
}

}  // namespace
