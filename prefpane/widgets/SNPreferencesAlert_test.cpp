#include "prefpane/widgets/SNPreferencesAlert.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "prefpane/widgets/ImageExtensions.h"

namespace {

// Which button answers which code, for a sheet on a window.
TEST(SNPreferencesAlertTest, ButtonsAnswerTheirReturnCodes) {
  struct Case {
    const char* click;
    int code;
  } cases[] = {{"Include", 1}, {"Don't Include", 0}, {"Later", -1}};
  for (const Case& c : cases) {
    QWidget window;
    window.show();
    auto* alert = SNPreferencesAlert::alertWithMessageText(
        &window, "Do you want to include diagnostic messages?", "Include", "Don't Include", "Later",
        "informative");
    int answered = 99;
    alert->beginSheet([&](int code) { answered = code; });
    EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(alert->isVisible());
    QAbstractButton* button = nullptr;
    for (QAbstractButton* b : alert->buttons()) {
      if (b->text() == c.click)
        button = b;
    }
    ASSERT_NE(button, nullptr) << c.click;
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(answered, c.code) << c.click;
  }
}

TEST(SNPreferencesAlertTest, CarriesTheProductIconAndOnlyTheButtonsGiven) {
  QWidget window;
  auto* alert =
      SNPreferencesAlert::alertWithMessageText(&window, "Could not sign in", "OK", {}, {}, "text");
  EXPECT_EQ(alert->buttons().size(), 1);
  EXPECT_EQ(alert->text(), "Could not sign in");
  EXPECT_EQ(alert->informativeText(), "text");
  QImage icon = alert->iconPixmap().toImage();
  QImage expected = bundleImageNamed("tollan_64");
  ASSERT_EQ(icon.size(), expected.size());
  for (QPoint p : {QPoint(32, 30), QPoint(10, 40), QPoint(1, 1)})
    EXPECT_EQ(icon.pixelColor(p).rgba(), expected.pixelColor(p).rgba()) << p.x() << "," << p.y();
  delete alert;
}

}  // namespace
