// Shared entry point of the test programs: a Qt application object exists for every
// test, so that timers, event processing and widgets work as in the programs.
#include <QCoreApplication>
#ifdef KESTO_TEST_WIDGETS
#include <QApplication>
#endif
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef KESTO_TEST_WIDGETS
  // Widget tests draw offscreen unless a platform is named (also when the build lists them).
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  return RUN_ALL_TESTS();
}
