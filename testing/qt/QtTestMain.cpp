// The main of the user side's Qt test programs: the widgets need a QApplication, made once before
// the tests run (the platform comes from QT_QPA_PLATFORM, offscreen in the tests' settings).
// Listing the tests, as ctest's discovery does without that setting, needs no application.
#include <gtest/gtest.h>

#include <QApplication>

// LeakSanitizer's list of leaks that are not ours: fontconfig keeps its configuration for the
// life of a process that Qt made load it.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
