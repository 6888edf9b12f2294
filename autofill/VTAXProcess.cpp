#include "autofill/VTAXProcess.h"

#include <algorithm>

#include "autofill/VTAXApplication.h"
#include "kit/QNLogger.h"
#include "platform/ax/Accessibility.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainThread.h"
#include "vault/VTItemKinds.h"
#include "vault/VTStore.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr const char* kModule = "VTAXProcess";
constexpr int kMaxNotificationRetries = 9;
constexpr auto kNotificationRetryDelay = std::chrono::milliseconds(500);
constexpr auto kChooserFollowInterval = std::chrono::milliseconds(250);

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A field's place on the screen, nothing when it has none: a field whose window is hidden or whose program is
// ending reads as no size at 0,0, or far off any screen (GTK gives the smallest integer); a chooser moved there
// would be pushed into the screen's top-left corner by the window manager.
std::optional<orv::ax::Rect> placeOnScreen(const std::optional<orv::ax::Rect>& frame) {
  constexpr double kFarOff = -1e6;
  if (!frame || frame->width <= 0 || frame->height <= 0 || frame->x < kFarOff || frame->y < kFarOff)
    return std::nullopt;
  return frame;
}

// Whether the user excluded the application (by its desktop entry or its executable).
bool isExcluded(const VTAXRunningApplication& app) {
  const orv::Value list = VTUserDefaults::sharedDefaults()->appAutoFillExpectionList();
  if (!list.isArray()) return false;
  for (const orv::Value& entry : list.array()) {
    if (!entry.isString()) continue;
    const std::string& path = entry.string();
    if (!path.empty() && (path == app.bundlePath || path == app.executablePath)) return true;
  }
  return false;
}
}  // namespace

VTAXProcess::VTAXProcess(Context context, VTAXRunningApplication runningApplication, std::string domain)
    : context_(std::move(context)), runningApplication_(std::move(runningApplication)), domain_(std::move(domain)) {}

VTAXProcess::~VTAXProcess() {
  // The chooser lives on the main thread; it goes there to close.
  if (auto chooser = std::move(chooser_)) orv::runOnMain([chooser] { chooser->close(); });
}

void VTAXProcess::assertOnThread() const { ORV_ASSERT_ON_QUEUE(context_.accessibility->queue()); }

std::int64_t VTAXProcess::mode() const {
  assertOnThread();
  return mode_;
}

bool VTAXProcess::observed() const {
  assertOnThread();
  return observer_;
}

void VTAXProcess::recheckMode() {
  assertOnThread();
  if (observer_) return;  // once observed, the mode stays
  std::shared_ptr<VTStore> store = context_.application ? context_.application->currentStore() : nullptr;
  if (store && store->state() == VTStoreStateUnlocked && !store->loginItemsForDomain(domain_).empty())
    mode_ = kVTAXProcessModeThirdParty;
  const std::string& identifier = runningApplication_.bundleIdentifier;
  if (runningApplication_.isThisProcess || identifier == "com.apple.finder" || startsWith(identifier, "com.mathworks.") ||
      startsWith(identifier, "com.google.Chrome") || identifier == "com.microsoft.edgemac")
    mode_ = kVTAXProcessModeNone;
  if (isExcluded(runningApplication_)) {
    mode_ = kVTAXProcessModeNone;
    return;
  }
  if (mode_ != kVTAXProcessModeThirdParty || !VTUserDefaults::sharedDefaults()->fillThirdPartyApps()) return;
  observer_ = true;
  setupNotification();
}

void VTAXProcess::setupNotification() {
  assertOnThread();
  // The events of every application arrive through one listener; what can fail here is that the
  // application has not put its accessibility tree on the bus yet.
  application_ = VTAXUIElement::wrap(context_.accessibility->application(pid()));
  if (application_) {
    additionalNotificationSetupCompleted_ = true;
    checkWindow();
    return;
  }
  const int before = failedCount_++;
  if (before < kMaxNotificationRetries) {
    std::weak_ptr<VTAXProcess> weak = weak_from_this();
    context_.accessibility->queue()->asyncAfter(kNotificationRetryDelay, [weak] {
      if (auto self = weak.lock()) self->setupNotification();
    });
    return;
  }
  QN_log(kModule, "Too many error, abort");
}

void VTAXProcess::observerCallback() {
  assertOnThread();
  if (additionalNotificationSetupCompleted_) checkWindow();
}

bool VTAXProcess::isActive() {
  assertOnThread();
  return application_ && application_->focusedWindow() != nullptr;
}

void VTAXProcess::checkWindow() {
  assertOnThread();
  if (mode_ != kVTAXProcessModeThirdParty || !application_) return;
  std::shared_ptr<VTAXUIElement> focused = application_->focusedUIElement();
  if (!focused || focused->subrole() != kVTAXSubroleSecureTextField || !isActive() || isHidden()) {
    closeChooser();
    return;
  }
  // The user-name field: the first text field beside the password field (the password field itself and
  // other password fields are never taken for it).
  std::shared_ptr<VTAXUIElement> usernameField;
  if (auto parent = focused->parent()) {
    if (auto children = parent->children()) {
      for (const auto& child : *children) {
        if (child->role() == kVTAXRoleTextField && child->subrole() != kVTAXSubroleSecureTextField) {
          usernameField = child;
          break;
        }
      }
    }
  }
  chooserRequested_ = true;
  followedField_ = focused;
  followedFrame_ = placeOnScreen(focused->frame());
  scheduleFollow();
  std::weak_ptr<VTAXProcess> weak = weak_from_this();
  orv::runOnMain([weak, usernameField, focused] {
    if (auto self = weak.lock()) self->showChooser(usernameField, focused);
  });
}

void VTAXProcess::scheduleFollow() {
  assertOnThread();
  if (followScheduled_) return;
  followScheduled_ = true;
  std::weak_ptr<VTAXProcess> weak = weak_from_this();
  context_.accessibility->queue()->asyncAfter(kChooserFollowInterval, [weak] {
    if (auto self = weak.lock()) self->followField();
  });
}

void VTAXProcess::followField() {
  assertOnThread();
  followScheduled_ = false;
  if (!chooserRequested_ || !followedField_) return;
  placeAtField();
  scheduleFollow();
}

void VTAXProcess::placeAtField() {
  assertOnThread();
  if (!chooserRequested_ || !followedField_) return;
  const auto frame = placeOnScreen(followedField_->frame());
  const bool moved = frame && (!followedFrame_ || frame->x != followedFrame_->x || frame->y != followedFrame_->y ||
                               frame->height != followedFrame_->height);
  if (moved) {
    followedFrame_ = frame;
    std::weak_ptr<VTAXProcess> weak = weak_from_this();
    orv::runOnMain([weak, point = *frame] {
      auto self = weak.lock();
      if (self && self->chooser_) self->chooser_->setTopLeftPoint(point.x, point.y + point.height);
    });
  }
}

void VTAXProcess::showChooser(std::shared_ptr<VTAXUIElement> usernameField,
                              std::shared_ptr<VTAXUIElement> passwordField) {
  if (!context_.application) return;
  if (!chooser_) {
    std::weak_ptr<VTAXProcess> weak = weak_from_this();
    std::optional<std::string> existing = usernameField ? usernameField->value() : std::nullopt;
    chooser_ = context_.application->makeLoginChooser(
        domain_, existing, [weak, usernameField, passwordField](const std::shared_ptr<VTLoginItem>& chosen) {
          const std::shared_ptr<VTLoginItem> login = chosen;  // the chooser that holds it goes now
          auto self = weak.lock();
          if (!self) return;
          self->chooser_.reset();
          if (login) self->fill(login, usernameField, passwordField);
        });
    if (!chooser_) return;
  }
  // Directly below the field's left edge.
  if (auto frame = placeOnScreen(passwordField->frame())) chooser_->setTopLeftPoint(frame->x, frame->y + frame->height);
}

void VTAXProcess::closeChooser() {
  assertOnThread();
  if (!chooserRequested_) return;
  chooserRequested_ = false;
  followedField_.reset();
  followedFrame_.reset();
  std::weak_ptr<VTAXProcess> weak = weak_from_this();
  orv::runOnMain([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto chooser = std::move(self->chooser_)) {
      self->chooser_.reset();
      chooser->close();
    }
  });
}

void VTAXProcess::fill(const std::shared_ptr<VTLoginItem>& login, const std::shared_ptr<VTAXUIElement>& usernameField,
                       const std::shared_ptr<VTAXUIElement>& passwordField) {
  VTAXApplication* application = context_.application.get();
  if (usernameField && usernameField->enabled())
    fillPasswordToElement(usernameField, login->username().value_or(""), application);
  fillPasswordToElement(passwordField, login->password().value_or(""), application);
  if (login->otpURL() && !login->otpURL()->empty() && application) application->showOTPInputHelperWindowForItem(login);
}

void VTAXProcess::fillPasswordToElement(const std::shared_ptr<VTAXUIElement>& element, const std::string& content,
                                        VTAXApplication* application) {
  if (!element) return;
  QN_log(kModule, "Fill element: %s", element->roleDescription().value_or("").c_str());
  if (element->element()->setValue(content)) return;
  QN_log(kModule, "AXError: %d (%s:%d)", -25200, QNFileBaseName(__FILE__), __LINE__);
  // A toolkit without editable text: the keys are typed into the field instead.
  if (application && element->element()->grabFocus()) application->typeIntoFocusedElement(content);
}

void VTAXProcess::appDidActivate() {
  assertOnThread();
  checkWindow();
}

void VTAXProcess::appDidDeactivate() {
  assertOnThread();
  if (chooserRequested_) checkWindow();
}

void VTAXProcess::appDidMove() {
  assertOnThread();
  // Only placed again: a chooser the user has answered is not brought back by the fields' own changes.
  placeAtField();
}

void VTAXProcess::appDidTerminate() {
  assertOnThread();
  chooserRequested_ = true;
  closeChooser();
}
