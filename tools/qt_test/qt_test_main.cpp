// The main of every Qt widget test program: one QApplication for all its tests, on the
// offscreen platform unless the environment names another (test discovery runs offscreen too).
// LeakSanitizer needs no suppressions here: Qt and fontconfig free what the offscreen
// platform, message boxes, file and print dialogs allocate.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
