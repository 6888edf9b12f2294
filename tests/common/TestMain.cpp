// Shared entry point of every test program: each program runs with HOME and the XDG folders pointed at a
// private temporary folder, so no test touches the real user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/TestSupport.h"
#include "platform/dispatch/Dispatch.h"

int main(int argc, char** argv) {
  orv::test::isolateHome();
  orv::MainRunLoop::adoptCurrentThreadAsMain();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
