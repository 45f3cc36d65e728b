#include "prefpane/widgets/SNRecessedButtonCell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMessageBox>
#include <QPainter>

namespace {

// A solid square glyph makes the image's colours easy to read.
QImage square() {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::black);
  return image;
}

QImage render(QWidget& widget) {
  QImage shot(widget.size(), QImage::Format_ARGB32);
  shot.fill(Qt::white);
  widget.render(&shot);
  return shot;
}

bool isDarkRed(QColor c) {
  return c.red() > 60 && c.red() < 140 && c.green() < 40 && c.blue() < 40;
}

// The darkest pixel of the title's area, where the glyphs are.
QColor inkOfTitle(const QImage& shot, int fromX) {
  QColor ink = Qt::white;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = fromX; x < shot.width(); ++x) {
      QColor c = shot.pixelColor(x, y);
      if (c.lightness() < ink.lightness())
        ink = c;
    }
  }
  return ink;
}

class SNRecessedButtonCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    button_.setText("Not connected");
    button_.setImage(square());
    button_.adjustSize();
  }
  void enter() {
    QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(&button_, &event);
  }
  // The glyph's middle, well inside the square.
  QColor glyph(const QImage& shot) { return shot.pixelColor(6 + 8, shot.height() / 2); }

  SNRecessedButtonCell button_;
};

TEST_F(SNRecessedButtonCellTest, TheWarningStyleIsDarkRedUntilTheMouseEnters) {
  button_.setWarningStyle(true);
  EXPECT_TRUE(button_.warningStyle());
  QImage shot = render(button_);
  EXPECT_TRUE(isDarkRed(glyph(shot))) << glyph(shot).name().toStdString();
  QColor ink = inkOfTitle(shot, 26);
  EXPECT_TRUE(isDarkRed(ink)) << ink.name().toStdString();

  enter();
  EXPECT_TRUE(button_.isRecessed());
  shot = render(button_);
  EXPECT_EQ(glyph(shot), QColor(Qt::white));
  EXPECT_FALSE(isDarkRed(inkOfTitle(shot, 26)));
}

TEST_F(SNRecessedButtonCellTest, WithoutTheWarningStyleTheGlyphIsGrey) {
  QImage shot = render(button_);
  QColor c = glyph(shot);
  EXPECT_EQ(c.red(), c.green());
  EXPECT_EQ(c.green(), c.blue());
  EXPECT_LT(c.red(), 70);
  EXPECT_FALSE(isDarkRed(inkOfTitle(shot, 26)));
}

// Top to bottom the gradient lightens up to 70% of the height and stays there below.
TEST_F(SNRecessedButtonCellTest, TheGradientRunsDownToSeventyPercent) {
  QImage mask = SNRecessedButtonCell::_maskFromImage(square(), QSize(16, 20));
  EXPECT_EQ(mask.format(), QImage::Format_Alpha8);
  QImage out(16, 22, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  SNRecessedButtonCell::_drawStylizedMask(&painter, mask, QPoint(0, 0), true, false);
  painter.end();
  EXPECT_NEAR(out.pixelColor(8, 0).redF(), 0.3, 0.03);
  EXPECT_NEAR(out.pixelColor(8, 14).redF(), 0.5, 0.03);
  EXPECT_NEAR(out.pixelColor(8, 19).redF(), 0.5, 0.03);
  // The etch shows one pixel below the glyph, white at half strength.
  EXPECT_EQ(out.pixelColor(8, 20).rgb(), QColor(Qt::white).rgb());
  EXPECT_NEAR(out.pixelColor(8, 20).alphaF(), 0.5, 0.01);
  EXPECT_EQ(out.pixelColor(8, 21).alpha(), 0);
}

TEST_F(SNRecessedButtonCellTest, ASheetOnTheWindowKeepsTheGlyphUnhighlighted) {
  QWidget window;
  button_.setParent(&window);
  button_.setWarningStyle(true);
  window.show();
  QMessageBox sheet(&window);
  sheet.setWindowModality(Qt::WindowModal);
  sheet.open();
  QApplication::processEvents();
  enter();
  QImage shot = render(button_);
  EXPECT_TRUE(isDarkRed(glyph(shot)) || glyph(shot) != QColor(Qt::white));
  EXPECT_NE(glyph(shot), QColor(Qt::white));
  sheet.close();
  button_.setParent(nullptr);
}

}  // namespace
