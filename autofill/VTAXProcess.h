#pragma once
// One application the accessibility autofill has seen: whether it qualifies (its mode), its observation,
// the search for a focused password field, the login chooser below that field and the fill of the chosen
// login. Everything but the chooser and the fill lives on the accessibility thread; the chooser and the
// fill live on the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "autofill/VTAXRunningApplication.h"
#include "autofill/VTAXUIElement.h"

class VTAXApplication;
class VTAXLoginChooser;
class VTLoginItem;
namespace orv::ax {
class Accessibility;
}

// Modes: no autofill, or a password field of another application. (The Apple ID sheet mode has no
// counterpart on this desktop.)
inline constexpr std::int64_t kVTAXProcessModeNone = 0;
inline constexpr std::int64_t kVTAXProcessModeThirdParty = 3;

class VTAXProcess : public std::enable_shared_from_this<VTAXProcess> {
 public:
  struct Context {
    std::shared_ptr<orv::ax::Accessibility> accessibility;
    std::shared_ptr<VTAXApplication> application;
  };

  // Accessibility thread: keeps the application and its domain; call recheckMode() next.
  VTAXProcess(Context context, VTAXRunningApplication runningApplication, std::string domain);
  ~VTAXProcess();

  int pid() const { return runningApplication_.pid; }
  const std::string& name() const { return runningApplication_.localizedName; }
  const std::string& domain() const { return domain_; }
  const VTAXRunningApplication& runningApplication() const { return runningApplication_; }
  // Accessibility thread.
  std::int64_t mode() const;
  bool observed() const;

  // Accessibility thread.
  void recheckMode();
  void setupNotification();
  // A focus change in the application.
  void observerCallback();
  void checkWindow();
  void appDidActivate();
  void appDidDeactivate();
  // A window or element of the application moved: a shown chooser is placed below its field again.
  void appDidMove();
  void appDidTerminate();
  bool isActive();
  bool isHidden() { return false; }

  // Main thread: writes the text into the field.
  static void fillPasswordToElement(const std::shared_ptr<VTAXUIElement>& element, const std::string& content,
                                    VTAXApplication* application);

 private:
  void assertOnThread() const;
  void showChooser(std::shared_ptr<VTAXUIElement> usernameField, std::shared_ptr<VTAXUIElement> passwordField);
  void closeChooser();
  // While a chooser shows, its field's frame is looked at again every so often and the chooser moved with it:
  // toolkits tell no move of a whole window (GTK 3 and Qt send no bounds-changed for one).
  void scheduleFollow();
  void followField();
  // Moves a shown chooser below its field when the field's frame changed.
  void placeAtField();
  void fill(const std::shared_ptr<VTLoginItem>& login, const std::shared_ptr<VTAXUIElement>& usernameField,
            const std::shared_ptr<VTAXUIElement>& passwordField);

  Context context_;
  VTAXRunningApplication runningApplication_;
  std::string domain_;
  // Accessibility thread.
  bool observer_ = false;
  std::shared_ptr<VTAXUIElement> application_;
  int failedCount_ = 0;
  bool additionalNotificationSetupCompleted_ = false;
  std::int64_t mode_ = kVTAXProcessModeNone;
  // Accessibility thread: whether a chooser is (being) shown, so that deactivation knows to look again.
  bool chooserRequested_ = false;
  // Accessibility thread: the field the chooser sits below and its frame when last placed.
  std::shared_ptr<VTAXUIElement> followedField_;
  std::optional<orv::ax::Rect> followedFrame_;
  bool followScheduled_ = false;
  // Main thread.
  std::shared_ptr<VTAXLoginChooser> chooser_;
};
