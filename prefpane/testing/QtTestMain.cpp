// The main of the pane's test programs: the widgets need a QApplication, made once before the
// tests run (the platform comes from QT_QPA_PLATFORM, offscreen in the tests' settings). Listing
// the tests, as ctest's discovery does without that setting, needs no application.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
