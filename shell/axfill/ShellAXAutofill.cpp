/*
 * Connects the autofill to the shell's windows and keyboard by passing requests on to callables
 * and a controller. The store, the keyboard helper and the manager are looked up at each call and
 * not kept, so a request works with whatever those callables return at that moment. The chooser
 * window belongs to the handle given back to the autofill and lasts no longer than that handle.
 */
#include "shell/axfill/ShellAXAutofill.h"

#include <QPointer>

#include "autofill/VTMAXManager.h"
#include "shell/axfill/VTMAppLoginSelectionWindowController.h"
#include "shell/axfill/VTMKeyboardHelper.h"

namespace {
// The chooser as the autofill holds it; dropping it closes the window.
class Chooser : public VTAXLoginChooser {
 public:
  explicit Chooser(VTMAppLoginSelectionWindowController* controller) : controller_(controller) {}
  // Later: the chooser may be dropped from inside its own click.
  ~Chooser() override {
    if (controller_) controller_->deleteLater();
  }
  void setTopLeftPoint(double x, double y) override {
    if (controller_) controller_->setTopLeftPoint(static_cast<int>(x), static_cast<int>(y));
  }
  void close() override {
    if (controller_) controller_->close();
  }

 private:
  // A QPointer turns null if the controller is destroyed elsewhere; the calls above then do
  // nothing.
  QPointer<VTMAppLoginSelectionWindowController> controller_;
};
}  // namespace

ShellAXApplication::ShellAXApplication(StoreSource store, OTPPanel otpPanel, Keyboard keyboard)
    : store_(std::move(store)), otpPanel_(std::move(otpPanel)), keyboard_(std::move(keyboard)) {}

std::shared_ptr<VTStore> ShellAXApplication::currentStore() { return store_ ? store_() : nullptr; }

std::shared_ptr<VTAXLoginChooser> ShellAXApplication::makeLoginChooser(
    const std::string& domain, const std::optional<std::string>& existingUsername, ChooserCompletion completion) {
  // The controller has no parent, so the returned Chooser is what ends its life. Domain, user name
  // and handler go in before showWindow, which builds the list.
  auto* controller = new VTMAppLoginSelectionWindowController(currentStore());
  controller->setDomain(domain);
  controller->setExistingUsername(existingUsername);
  controller->setCompletionHandler(std::move(completion));
  controller->showWindow();
  return std::make_shared<Chooser>(controller);
}

void ShellAXApplication::showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) {
  if (otpPanel_) otpPanel_(login);
}

bool ShellAXApplication::typeIntoFocusedElement(const std::string& text) {
  return keyboard_().typeOrPasteString(text);
}

ShellAXAccessibility::ShellAXAccessibility(std::function<VTMAXManager&()> manager) : manager_(std::move(manager)) {}

void ShellAXAccessibility::setupIfGranted() { manager_().setupIfGranted(); }
