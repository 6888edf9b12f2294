// Entry point of the window tests: one QApplication on the offscreen platform, HOME and the XDG folders in a
// private temporary folder, and a private 0700 runtime folder of the process's own.
#include <gtest/gtest.h>

#include <QApplication>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"

int main(int argc, char** argv) {
  orv::test::isolateHome();
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  // A runtime folder of this process alone, short enough for socket paths: the tests run side by side, and
  // what one starts there (the agent's sockets, which it clears at start) must not meet another's.
  char runtimeTemplate[] = "/tmp/orvalo-ui-XXXXXX";
  const char* runtime = ::mkdtemp(runtimeTemplate);
  if (runtime) setenv("XDG_RUNTIME_DIR", runtime, 1);
  // Listing the tests happens outside ctest's environment: offscreen unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int result = 0;
  {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  if (runtime) std::filesystem::remove_all(runtime, ignored);
  return result;
}
