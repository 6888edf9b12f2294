#pragma once
// Runs a program and hands back everything it printed. The arguments are passed to the program as a list
// (posix_spawn), never through a shell.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"

class QNProcess {
 public:
  static constexpr const char* kErrorDomain = "QNProcess";
  static constexpr long kErrorCodeLaunchFailed = 1;

  // (standard output and standard error in the order written, no error, the exit status) once the program
  // ended — or (nothing, an error of domain "QNProcess" code 1, -1) at once when it could not be started.
  // The exit status is the program's exit code, or 128 plus the signal number when a signal ended it.
  using CompletionHandler =
      std::function<void(std::optional<orv::Bytes> output, std::optional<orv::Error> error, int exitStatus)>;

  // Starts the program at the path with the arguments (argv[0] is the path itself) in the temporary
  // folder, with standard input from /dev/null, and returns at once. The completion runs on a worker
  // thread, not the main thread. A program that exits with an error status still delivers its output and
  // no error.
  static void runAndGetOutputWithLaunchPath(const std::string& launchPath,
                                            const std::optional<std::vector<std::string>>& arguments,
                                            CompletionHandler completionHandler);

  // Programs started and not yet ended.
  static std::size_t runningTaskCount();
};
