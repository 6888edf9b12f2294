#pragma once
// The desktop's idle time: the X screen-saver extension where X11 runs (Xvfb included), else GNOME's idle
// monitor over the session bus (Wayland under GNOME). Neither: nothing, and the vault does not lock by
// idleness (logged once).
//
// Main thread only.
#include "shell/ShellServices.h"

class ShellDesktopIdleSource : public ShellIdleSource {
 public:
  // Each answer asks the desktop afresh: nothing to start.
  void setupIdleTimer() override {}
  std::optional<double> secondsSinceLastInput() override;

 private:
  bool reportedUnavailable_ = false;
};
