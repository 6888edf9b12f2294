#pragma once
// The application's side of the accessibility autofill: the chooser window, the one-time-code panel and the
// keyboard the autofill asks for (ShellAXApplication, installed with VTMAXManager::setApplication), and the
// shell's accessibility service that sets the autofill up at launch.
#include <functional>
#include <memory>

#include "autofill/VTAXApplication.h"
#include "shell/ShellServices.h"

class ShellAXApplication : public VTAXApplication {
 public:
  using StoreSource = std::function<std::shared_ptr<VTStore>()>;
  using OTPPanel = std::function<void(const std::shared_ptr<VTLoginItem>&)>;
  ShellAXApplication(StoreSource store, OTPPanel otpPanel);

  std::shared_ptr<VTStore> currentStore() override;
  std::shared_ptr<VTAXLoginChooser> makeLoginChooser(const std::string& domain,
                                                     const std::optional<std::string>& existingUsername,
                                                     ChooserCompletion completion) override;
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) override;
  bool typeIntoFocusedElement(const std::string& text) override;

 private:
  StoreSource store_;
  OTPPanel otpPanel_;
};

// Accessibility autofill on the desktop's accessibility bus.
class ShellAXAccessibility : public ShellAccessibility {
 public:
  void setupIfGranted() override;
};
