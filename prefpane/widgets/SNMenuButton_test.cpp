#include "prefpane/widgets/SNMenuButton.h"

#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace {

TEST(SNMenuButtonTest, AClickOpensTheMenuAtTheButtonsBottomLeftCorner) {
  QWidget window;
  window.resize(300, 200);
  SNMenuButton button("Actions", &window);
  button.setGeometry(40, 30, 120, 32);
  QMenu menu(&window);
  menu.addAction("Send Logs");
  button.setButtonMenu(&menu);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QTest::mouseClick(&button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }));
  EXPECT_EQ(menu.pos(), window.mapToGlobal(QPoint(40, 62)));
  menu.close();
}

TEST(SNMenuButtonTest, WithoutAMenuAClickOpensNothing) {
  SNMenuButton button("Actions");
  button.click();  // nothing to open, nothing to fail
  EXPECT_EQ(button.buttonMenu(), nullptr);
}

}  // namespace
