#include "prefpane/widgets/VLEtchedText.h"

#include <gtest/gtest.h>

#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

// The shadow falls below the text: white, or white 0.95 while the label shows the platform's
// disabled text colour (the colour the pane's lock gives the text it disables).
TEST(VLEtchedTextTest, ShadowBelowTheTextIsWhiteUnlessTheTextIsDisabled) {
  struct Case {
    const char* what;
    bool disabledColour;
    double grey;
  } cases[] = {{"normal text", false, 1.0}, {"disabled text colour", true, 0.95}};
  for (const Case& c : cases) {
    VLEtchedText label("Il");
    label.setFont(QFont("DejaVu Sans", 12));
    QPalette palette = label.palette();
    const QColor text =
        c.disabledColour ? VLEtchedTextCell::disabledControlTextColor() : QColor(Qt::black);
    palette.setColor(QPalette::Active, QPalette::WindowText, text);
    palette.setColor(QPalette::Inactive, QPalette::WindowText, text);
    label.setPalette(palette);
    EXPECT_EQ(VLEtchedTextCell::shadowColor(text), QColor::fromRgbF(c.grey, c.grey, c.grey, 1.0))
        << c.what;

    const QImage drawn = tollan::test::render(label, QSize(40, 30));
    // Where the text alone ends, its shadow goes on for a row or two, in the shadow's colour.
    QLabel plain("Il");
    plain.setFont(label.font());
    plain.setPalette(palette);
    const QRect ink = tollan::test::inkBounds(tollan::test::render(plain, QSize(40, 30)));
    ASSERT_FALSE(ink.isEmpty()) << c.what;
    int strongest = 0;
    QRgb at = 0;
    for (int x = ink.left(); x <= ink.right(); ++x) {
      const QRgb p = tollan::test::storedAt(drawn, x, ink.bottom() + 1);
      if (qAlpha(p) > strongest) {
        strongest = qAlpha(p);
        at = p;
      }
    }
    EXPECT_GT(strongest, 64) << c.what;
    EXPECT_NEAR(double(qRed(at)) / qAlpha(at), c.grey, 0.03) << c.what;
    // The shadow is one pixel low: nothing of it shows above the text.
    EXPECT_EQ(tollan::test::inkBounds(drawn).top(), ink.top()) << c.what;
  }
}

}  // namespace
