#include <QApplication>

#include <gtest/gtest.h>

// Every test runs with a QApplication (offscreen under ctest), so widgets, timers and
// queued calls work as in the app.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
