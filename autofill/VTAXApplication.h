#pragma once
// What the accessibility autofill needs of the application above it: the open vault, the login chooser at
// a field, the one-time-code panel and typing into the focused field. The application installs an
// implementation at start-up (VTMAXManager::setApplication); tests install doubles.
#include <functional>
#include <memory>
#include <optional>
#include <string>

class VTStore;
class VTLoginItem;

// A chooser shown at a field. Main thread only.
class VTAXLoginChooser {
 public:
  virtual ~VTAXLoginChooser() = default;
  // Puts the chooser's top-left corner at the point (screen coordinates, origin top left).
  virtual void setTopLeftPoint(double x, double y) = 0;
  // Closes the chooser without an answer.
  virtual void close() = 0;
};

class VTAXApplication {
 public:
  // The chosen login, or null when the chooser was cancelled. Called at most once.
  using ChooserCompletion = std::function<void(const std::shared_ptr<VTLoginItem>& login)>;

  virtual ~VTAXApplication() = default;
  // The open vault (the data manager's current store), or null. Any thread.
  virtual std::shared_ptr<VTStore> currentStore() = 0;
  // Makes and shows the chooser of the domain's logins (the login with the user name first). Main thread.
  virtual std::shared_ptr<VTAXLoginChooser> makeLoginChooser(const std::string& domain,
                                                             const std::optional<std::string>& existingUsername,
                                                             ChooserCompletion completion) = 0;
  // Opens the one-time-code panel for the login. Main thread.
  virtual void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) = 0;
  // Types the text into the element that has the keyboard focus (for fields whose toolkit offers no
  // editable text); false when the keyboard cannot be driven. Main thread.
  virtual bool typeIntoFocusedElement(const std::string& text) = 0;
};
