#pragma once
// The application's side of the accessibility autofill: the chooser window, the one-time-code panel and the
// keyboard the autofill asks for (ShellAXApplication, installed with VTMAXManager::setApplication), and the
// shell's accessibility service that sets the autofill up at launch.
#include <functional>
#include <memory>

#include "autofill/VTAXApplication.h"
#include "shell/ShellServices.h"

class VTMAXManager;
class VTMKeyboardHelper;

class ShellAXApplication : public VTAXApplication {
 public:
  using StoreSource = std::function<std::shared_ptr<VTStore>()>;
  using OTPPanel = std::function<void(const std::shared_ptr<VTLoginItem>&)>;
  using Keyboard = std::function<VTMKeyboardHelper&()>;
  // keyboard: what types into the focused element (the context's keyboard helper).
  ShellAXApplication(StoreSource store, OTPPanel otpPanel, Keyboard keyboard);

  std::shared_ptr<VTStore> currentStore() override;
  std::shared_ptr<VTAXLoginChooser> makeLoginChooser(const std::string& domain,
                                                     const std::optional<std::string>& existingUsername,
                                                     ChooserCompletion completion) override;
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) override;
  bool typeIntoFocusedElement(const std::string& text) override;

 private:
  StoreSource store_;
  OTPPanel otpPanel_;
  Keyboard keyboard_;
};

// Accessibility autofill on the desktop's accessibility bus, through the autofill manager the composition
// root hands over (taken when set up).
class ShellAXAccessibility : public ShellAccessibility {
 public:
  explicit ShellAXAccessibility(std::function<VTMAXManager&()> manager);
  void setupIfGranted() override;

 private:
  std::function<VTMAXManager&()> manager_;
};
