#pragma once
// Accessibility autofill: fills logins into other applications' password fields. Once assistive
// technologies are on for the session (the "trusted" check), one accessibility thread follows the
// applications that become active, start and end, and keeps one VTAXProcess per application seen; a
// qualifying application's focused password field gets the login chooser below it, and the chosen login's
// user name and password are written into the fields.
//
// setupIfGranted and recheckProcesses on the main thread; processes live on the accessibility thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "autofill/VTAXProcess.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ThreadAnnotations.h"

class VTMAXManager {
 public:
  // The one manager of the application, on the desktop's accessibility interface.
  static VTMAXManager& sharedInstance();
  // Installed by the application before setupIfGranted (tests install doubles).
  static void setApplication(std::shared_ptr<VTAXApplication> application);
  static std::shared_ptr<VTAXApplication> application();

  // A manager on another accessibility interface (tests).
  explicit VTMAXManager(std::shared_ptr<orv::ax::Accessibility> accessibility);
  ~VTMAXManager();

  // Sets up once, when assistive technologies are on; a later call tries again.
  void setupIfGranted();
  // Whether the accessibility thread runs. Any thread.
  bool setupCompleted() const;
  // Asks every process, on the accessibility thread, to decide its mode again.
  void recheckProcesses();
  // The last application other than this one that became active.
  std::optional<VTAXRunningApplication> lastActivatedApplication() const;

  // How a process is told apart (VTAXRunningApplicationForProcess unless a test sets another). Before set-up.
  void setRunningApplicationSource(std::function<VTAXRunningApplication(int pid)> source) {
    runningApplicationSource_ = std::move(source);
  }

  // Accessibility thread.
  void addProcessWithRunningApplication(const VTAXRunningApplication& application);
  std::vector<std::shared_ptr<VTAXProcess>> processes() const;
  std::shared_ptr<orv::ax::Accessibility> accessibility() const { return accessibility_; }

 private:
  void handleEvent(const orv::ax::Event& event);
  std::shared_ptr<VTAXProcess> processWithPid(int pid) const;

  std::shared_ptr<orv::ax::Accessibility> accessibility_;
  std::function<VTAXRunningApplication(int)> runningApplicationSource_ = VTAXRunningApplicationForProcess;
  // Accessibility thread.
  std::vector<std::shared_ptr<VTAXProcess>> processes_;
  mutable orv::Mutex mutex_;
  bool setupCompleted_ GUARDED_BY(mutex_) = false;
  std::optional<VTAXRunningApplication> lastActivatedApplication_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<orv::NotificationCenter::Token>> observers_;
  orv::LifetimeToken lifetime_;
};
