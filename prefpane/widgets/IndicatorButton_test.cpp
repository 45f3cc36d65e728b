#include "prefpane/widgets/IndicatorButton.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "prefpane/widgets/SNEtchedCheckboxButtonCell.h"
#include "prefpane/widgets/SNRadioButtonCell.h"
#include "prefpane/widgets/WidgetTestSupport.h"

namespace {

const QSize kSize(120, 30);

// One kind of cell, beside the stock button of the same kind that the style draws on its own.
struct Kind {
  const char* name;
  std::function<std::unique_ptr<QAbstractButton>(QWidget*)> cell;
  std::function<std::unique_ptr<QAbstractButton>()> stock;
  QStyle::SubElement indicator;
  int etchAlpha;  // the cell's etch at its strongest, in the row below the title
};

const Kind kKinds[] = {
    {"check box",
     [](QWidget* parent) { return std::make_unique<SNEtchedCheckboxButtonCell>(parent); },
     [] { return std::make_unique<QCheckBox>(); }, QStyle::SE_CheckBoxIndicator, 255},
    {"radio button", [](QWidget* parent) { return std::make_unique<SNRadioButtonCell>(parent); },
     [] { return std::make_unique<QRadioButton>(); }, QStyle::SE_RadioButtonIndicator,
     qRound(0.6 * 255)},
};

void setUp(QAbstractButton& button, bool checked) {
  button.setFont(QFont("DejaVu Sans", 12));
  button.setText("Il");
  button.setChecked(checked);
  button.resize(kSize);
}

QRect indicatorRect(const QAbstractButton& button, QStyle::SubElement indicator) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.text = button.text();
  return button.style()->subElementRect(indicator, &option, &button);
}

// What the cell drew right of its indicator: its title and the title's etch.
QRect titleInk(QImage image, const QRect& indicator) {
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.fillRect(QRect(0, 0, indicator.right() + 1, image.height()), Qt::transparent);
  painter.end();
  return tollan::test::inkBounds(image);
}

TEST(IndicatorButtonTest, IndicatorIsTheOneTheStyleDrawsForTheKindAndState) {
  for (const Kind& kind : kKinds) {
    for (bool checked : {false, true}) {
      const auto cell = kind.cell(nullptr);
      const auto stock = kind.stock();
      setUp(*cell, checked);
      setUp(*stock, checked);
      const QImage drawn = tollan::test::render(*cell, kSize);
      const QImage expected = tollan::test::render(*stock, kSize);
      const QRect indicator = indicatorRect(*cell, kind.indicator);
      ASSERT_FALSE(indicator.isEmpty()) << kind.name;
      EXPECT_EQ(drawn.copy(indicator), expected.copy(indicator)) << kind.name << " " << checked;
    }
  }
}

TEST(IndicatorButtonTest, TitleCarriesTheCellsOwnEtch) {
  for (const Kind& kind : kKinds) {
    const auto cell = kind.cell(nullptr);
    setUp(*cell, false);
    const QImage image = tollan::test::render(*cell, kSize);
    const QRect ink = titleInk(image, indicatorRect(*cell, kind.indicator));
    ASSERT_FALSE(ink.isEmpty()) << kind.name;
    // The etch lies one row below the title, so the ink's last row is the etch alone.
    int strongest = 0;
    for (int x = ink.left(); x <= ink.right(); ++x)
      strongest = std::max(strongest, tollan::test::alphaAt(image, x, ink.bottom()));
    EXPECT_NEAR(strongest, kind.etchAlpha, 2) << kind.name;
  }
}

// Right of the indicator, which shows focus in its own way as the style decides.
TEST(IndicatorButtonTest, FocusFrameSurroundsTheTitleOnlyWhileFocused) {
  for (const Kind& kind : kKinds) {
    QWidget window;
    window.resize(kSize);
    const auto cell = kind.cell(&window);
    setUp(*cell, false);
    const QImage unfocused = tollan::test::render(*cell, kSize);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window)) << kind.name;
    // Tabbed to, as the style frames only keyboard focus.
    QTest::keyClick(&window, Qt::Key_Tab);
    ASSERT_TRUE(cell->hasFocus()) << kind.name;
    const QImage focused = tollan::test::render(*cell, kSize);

    const QRect indicator = indicatorRect(*cell, kind.indicator);
    QRect frame;
    for (int y = 0; y < kSize.height(); ++y)
      for (int x = indicator.right() + 1; x < kSize.width(); ++x)
        if (focused.pixel(x, y) != unfocused.pixel(x, y))
          frame |= QRect(x, y, 1, 1);
    const QRect title = titleInk(unfocused, indicator);
    ASSERT_FALSE(frame.isEmpty()) << kind.name;
    EXPECT_TRUE(frame.contains(title)) << kind.name;
    // Around the title's own width, not the button's contents, which run to its right edge.
    EXPECT_GE(frame.left(), title.left() - 6) << kind.name;
    EXPECT_LE(frame.right(), title.right() + 6) << kind.name;
  }
}

}  // namespace
