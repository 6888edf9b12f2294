#pragma once
// The crash reporter: reports stay on this computer, in the folder "CrashReports" beside the logs (0700,
// each report 0600); nothing is sent anywhere. start() catches fatal signals and uncaught C++ exceptions
// (each writes a report, then the process ends as it would have); notify() writes a report of an
// exception the application reports and goes on.
//
// start() and notify() on the main thread; the handlers run wherever the crash happens.
#include <string>

#include "shell/ShellServices.h"

class ShellLocalCrashReporter : public ShellCrashReporter {
 public:
  // folder: where reports go (empty: beside the logs). installHandlers: catch signals and terminate (the
  // application); tests may leave them out.
  explicit ShellLocalCrashReporter(std::string folder = {}, bool installHandlers = true);
  void start() override;
  void notify(const std::string& description) override;
  bool started() const override { return started_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  bool installHandlers_;
  bool started_ = false;
};
