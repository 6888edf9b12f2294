/*
 * Follows the desktop's running applications through accessibility events and keeps one
 * VTAXProcess per process id, to which it passes activation, focus, move and exit. setupIfGranted
 * starts the listener, whose events enter at handleEvent on the accessibility queue. The process
 * list belongs to that queue, while the setup flag and the last activated application sit behind a
 * mutex so other threads can read them. setApplication should come before setup, because each
 * process is handed the application installed when it is created.
 */
#include "autofill/VTMAXManager.h"

#include <unistd.h>

#include <algorithm>

#include "autofill/VTAXApplication.h"
#include "kit/QNDebugger.h"
#include "kit/QNLogger.h"
#include "platform/ax/Accessibility.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/ThreadAnnotations.h"
#include "vault/VTItemDisplay.h"

namespace {
constexpr const char* kModule = "VTMAXManager";

orv::Guarded<std::shared_ptr<VTAXApplication>>& installedApplication() {
  static orv::Guarded<std::shared_ptr<VTAXApplication>> installed;
  return installed;
}
}  // namespace

VTMAXManager& VTMAXManager::sharedInstance() {
  static VTMAXManager* manager = new VTMAXManager(orv::ax::Accessibility::atspi());  // lives with the process
  return *manager;
}

void VTMAXManager::setApplication(std::shared_ptr<VTAXApplication> application) {
  auto& installed = installedApplication();
  orv::LockGuard lock(installed.mutex);
  installed.value = std::move(application);
}

// Returns its own shared reference, so the object outlives a concurrent setApplication; null until
// one is installed.
std::shared_ptr<VTAXApplication> VTMAXManager::application() {
  auto& installed = installedApplication();
  orv::LockGuard lock(installed.mutex);
  return installed.value;
}

VTMAXManager::VTMAXManager(std::shared_ptr<orv::ax::Accessibility> accessibility)
    : accessibility_(std::move(accessibility)) {}

VTMAXManager::~VTMAXManager() {
  // Ended first, so callbacks and queued blocks that check the token do nothing once teardown
  // begins.
  lifetime_.end();
  observers_.clear();
}

bool VTMAXManager::setupCompleted() const {
  orv::LockGuard lock(mutex_);
  return setupCompleted_;
}

std::optional<VTAXRunningApplication> VTMAXManager::lastActivatedApplication() const {
  orv::LockGuard lock(mutex_);
  return lastActivatedApplication_;
}

// Can be called repeatedly: without permission, or when the listener fails to start, the flag
// stays false and no observers are added, so a later call tries again from the beginning.
void VTMAXManager::setupIfGranted() {
  if (setupCompleted()) return;
  const bool trusted = accessibility_->isEnabled();
  QN_log(kModule, "AXIsProcessTrustedWithOptions: %d", trusted ? 1 : 0);
  if (!trusted) return;
  const auto alive = lifetime_.weak();
  if (!accessibility_->start([this, alive](const orv::ax::Event& event) {
        if (alive) handleEvent(event);
      })) {
    return;
  }
  for (const char* name : {"VTStoreDidUpdateList", "VTStoreDidUpdateItems"}) {
    observers_.push_back(orv::NotificationCenter::defaultCenter().addObserver(
        name, {}, [this, alive](const orv::Notification&) {
          if (alive) recheckProcesses();
        }));
  }
  orv::LockGuard lock(mutex_);
  setupCompleted_ = true;
}

void VTMAXManager::recheckProcesses() {
  if (!setupCompleted()) return;
  const auto alive = lifetime_.weak();
  // The notification may arrive on another thread, so the walk over the list moves to its queue.
  // The token is checked again there because the manager may be gone by the time the block runs.
  accessibility_->queue()->async([this, alive] {
    if (!alive) return;
    for (const auto& process : processes_) process->recheckMode();
  });
}

std::vector<std::shared_ptr<VTAXProcess>> VTMAXManager::processes() const {
  ORV_ASSERT_ON_QUEUE(accessibility_->queue());
  return processes_;
}

// Call on the accessibility queue; returns null for a process that is not tracked.
std::shared_ptr<VTAXProcess> VTMAXManager::processWithPid(int pid) const {
  for (const auto& process : processes_)
    if (process->pid() == pid) return process;
  return nullptr;
}

// The first event for pid 4021 appends an entry and calls recheckMode; a second finds that entry
// and calls appDidActivate, so no duplicate arises.
void VTMAXManager::addProcessWithRunningApplication(const VTAXRunningApplication& application) {
  ORV_ASSERT_ON_QUEUE(accessibility_->queue());
  if (application.isThisProcess) return;
  if (auto process = processWithPid(application.pid)) {
    process->appDidActivate();
    return;
  }
  auto process = std::make_shared<VTAXProcess>(VTAXProcess::Context{accessibility_, VTMAXManager::application()},
                                               application, VTReverseDotComponents(application.bundleIdentifier));
  processes_.push_back(process);
  process->recheckMode();
}

void VTMAXManager::handleEvent(const orv::ax::Event& event) {
  ORV_ASSERT_ON_QUEUE(accessibility_->queue());
  // Dropping our own events here keeps lastActivatedApplication_ on the last other application
  // while our window is in front.
  if (event.processId == static_cast<int>(::getpid())) return;
  switch (event.kind) {
    case orv::ax::EventKind::WindowActivated: {
      const VTAXRunningApplication application = runningApplicationSource_(event.processId);
      {
        // Held for the assignment alone, so process code called below can read
        // lastActivatedApplication() without meeting a held lock.
        orv::LockGuard lock(mutex_);
        lastActivatedApplication_ = application;
      }
      addProcessWithRunningApplication(application);
      break;
    }
    case orv::ax::EventKind::ApplicationAdded:
      addProcessWithRunningApplication(runningApplicationSource_(event.processId));
      break;
    // lastActivatedApplication_ is left as it is, here and on removal, so it may name an
    // application that is inactive or has exited.
    case orv::ax::EventKind::WindowDeactivated:
      if (auto process = processWithPid(event.processId)) process->appDidDeactivate();
      break;
    case orv::ax::EventKind::ApplicationRemoved: {
      auto it = std::find_if(processes_.begin(), processes_.end(),
                             [&](const auto& process) { return process->pid() == event.processId; });
      if (it == processes_.end()) break;
      // This copy keeps the process alive after erase drops the list's reference and invalidates
      // the iterator; appDidTerminate then runs on an entry that lookups no longer find.
      auto process = *it;
      processes_.erase(it);
      process->appDidTerminate();
      QNDebuggerCheckRelease(process);
      break;
    }
    case orv::ax::EventKind::Moved:
      // The chooser shown at a field follows the field's window.
      if (auto process = processWithPid(event.processId)) process->appDidMove();
      break;
    case orv::ax::EventKind::Focus:
      // A focus change: the application's own observation looks at it. An application whose window became
      // active before the listener started joins here.
      if (auto process = processWithPid(event.processId))
        process->observerCallback();
      else
        addProcessWithRunningApplication(runningApplicationSource_(event.processId));
      break;
  }
}
