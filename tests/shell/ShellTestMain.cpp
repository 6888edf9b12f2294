// Entry point of the window tests: one QApplication on the offscreen platform, HOME and the XDG folders in a
// private temporary folder, and a private 0700 runtime folder.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"

int main(int argc, char** argv) {
  orv::test::isolateHome();
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    const std::string runtime = std::string(std::getenv("HOME")) + "/runtime";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  }
  // Listing the tests happens outside ctest's environment: offscreen unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
