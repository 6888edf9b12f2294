#pragma once
// What the browser bridge needs of the application above it. The bridge is headless; the application
// installs an implementation at start-up (VTBrowserHelper::setApplication) and tests install doubles.
// Every call comes on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

class VTStore;
class VTLoginItem;

// A running application as the bridge tells browsers apart: its bundle folder (the folder its executable
// lives in, compared as a prefix of a connected extension's executable path) and its identifier.
struct VTRunningApplication {
  std::optional<std::string> bundlePath;
  std::optional<std::string> bundleIdentifier;
};

// The fill picker: the user chooses the login for a page.
class VTBrowserFillPicker {
 public:
  // login: the chosen login, or null when cancelled; otpAction: run the one-time-password action after the
  // fill; submit: the picker's own answer to whether the page submits, when it gives one.
  using Completion =
      std::function<void(const std::shared_ptr<VTLoginItem>& login, bool otpAction, std::optional<bool> submit)>;

  virtual ~VTBrowserFillPicker() = default;
  virtual void setDomains(const std::set<std::string>& domains) = 0;
  virtual void setPageDomain(const std::optional<std::string>& pageDomain) = 0;
  virtual void setExistingUsername(const std::optional<std::string>& username) = 0;
  virtual void setPageURL(const std::string& pageURL) = 0;
  virtual void setCompletion(Completion completion) = 0;
  // Brings the application forward and shows the picker at the mouse pointer.
  virtual void showWindow() = 0;
  virtual void close() = 0;
};

// A pairing sheet the application showed, as the bridge holds it.
class VTPairingCodeEntry {
 public:
  virtual ~VTPairingCodeEntry() = default;
  // Whether the sheet is still up: false once a code was typed, it was cancelled or closed.
  virtual bool isShown() const = 0;
  // Closes the sheet without an answer; nothing once it is gone.
  virtual void close() = 0;
};

class VTBrowserApplication {
 public:
  using PairingCodeHandler = std::function<void(const std::string& code)>;

  virtual ~VTBrowserApplication() = default;

  // The open vault (the data manager's current store), or null.
  virtual std::shared_ptr<VTStore> currentStore() = 0;
  // Asks the user to unlock the main vault.
  virtual void tryUnlockMainVault() = 0;
  // A new fill picker; the bridge sets it up and shows it.
  virtual std::shared_ptr<VTBrowserFillPicker> makeFillPicker() = 0;
  // Shows the save-login prompt (which saves or updates the login itself) and brings it to the front.
  virtual void showSaveLoginPrompt(const std::optional<std::string>& username, const std::string& password,
                                   const std::string& url) = 0;
  // Shows the pairing sheet for a new extension of that name on the main window. onCode is called once,
  // with the six characters typed; never when the user cancels or the sheet is closed. Null when there is
  // no window to show it.
  virtual std::shared_ptr<VTPairingCodeEntry> showPairingCodeEntry(const std::string& clientName,
                                                                   PairingCodeHandler onCode) = 0;
  // Posts a user notification, removed after the given seconds.
  virtual void sendNotification(const std::string& title, const std::string& subtitle, const std::string& body,
                                const std::string& identifier, double autoDismissAfter) = 0;
  // Opens the one-time-code panel for the login.
  virtual void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>& login) = 0;
  // Copies text marked as concealed.
  virtual void copyConcealedString(const std::string& text) = 0;
  // The application that was in front before this one, or nullopt.
  virtual std::optional<VTRunningApplication> previousFrontmostApplication() = 0;
};

// An application that shows nothing and holds no vault: the bridge's stand-in while none is installed, and
// the base of programs that need only some of the calls (a benchmark serving fills from its own vault).
class VTNullBrowserApplication : public VTBrowserApplication {
 public:
  std::shared_ptr<VTStore> currentStore() override { return nullptr; }
  void tryUnlockMainVault() override {}
  std::shared_ptr<VTBrowserFillPicker> makeFillPicker() override { return nullptr; }
  void showSaveLoginPrompt(const std::optional<std::string>&, const std::string&, const std::string&) override {}
  std::shared_ptr<VTPairingCodeEntry> showPairingCodeEntry(const std::string&, PairingCodeHandler) override {
    return nullptr;
  }
  void sendNotification(const std::string&, const std::string&, const std::string&, const std::string&,
                        double) override {}
  void showOTPInputHelperWindowForItem(const std::shared_ptr<VTLoginItem>&) override {}
  void copyConcealedString(const std::string&) override {}
  std::optional<VTRunningApplication> previousFrontmostApplication() override { return std::nullopt; }
};
