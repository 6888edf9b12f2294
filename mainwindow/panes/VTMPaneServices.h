#pragma once
// What the item panes ask of the rest of the application, in one place: verification before sensitive
// actions, the security policy of a level, previewing and opening decrypted attachments, the input helper,
// the browser fill, the password history, the conversion of a password into a login, the security
// preferences, the clock of the one-time codes and the item icon. The composition root makes one set
// (VTMInstallApplicationWindows) and hands it to the windows, which hand it to their lists and panes; tests
// make their own the same way and may replace any entry.
//
// Main thread only.
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/ShellContext.h"
#include "shell/VTMWindowHelpers.h"
#include "vault/VTItemFields.h"

class ShellDelegateLink;
class VTBrowserHelper;
class VTItem;
class VTItemIconServices;

struct VTMPaneServices {
  // The settings, the notification centre and the recently-used list the panes and the list work on.
  std::shared_ptr<const ShellContext> context;
  // Verifies the user with a method on the window; none answers true at once, before returning.
  VTMVerification verify;
  // The stored policy of a security level.
  std::function<std::optional<VTItemSecurityPolicy>(std::int32_t level)> securityPolicy;
  // Shows a decrypted file in the preview (the desktop's viewer here); the source view is the subcell.
  std::function<void(const std::string& path, QWidget* sourceView)> previewFile;
  // Opens a decrypted file with its default application.
  std::function<void(const std::string& path)> openFile;
  // The input helper window for the item, verified by the item's policy.
  std::function<void(const std::shared_ptr<VTItem>& item, QWidget* window)> showInputHelper;
  // Whether a browser extension has a page open in the previously active browser, and filling it.
  std::function<bool()> canFillLoginToActiveBrowser;
  std::function<void(const std::shared_ptr<VTItem>& login)> fillActiveBrowser;
  // The name of the application the user came from, and bringing it to the front.
  std::function<std::optional<QString>()> previousFrontmostApplicationName;
  std::function<void()> activatePreviousFrontmostApplication;
  // The password history sheet of a password or login item.
  std::function<void(const std::shared_ptr<VTItem>& item, QWidget* window)> showPasswordHistory;
  // Converting a password item into a login (the main window's).
  std::function<void(const std::shared_ptr<VTItem>& item, QWidget* window)> convertPasswordToLogin;
  // The preferences on the security tab.
  std::function<void()> showSecuritySettings;
  // Now, for the one-time codes.
  std::function<std::chrono::system_clock::time_point()> now;
  // What the item icons (the list's and the views') draw from; null: kind images only.
  std::shared_ptr<VTItemIconServices> itemIcons;
  // The item icon of the header: making the view, and showing an item in it.
  std::function<QWidget*(QWidget* parent)> makeItemIconView;
  std::function<void(QWidget* iconView, const std::shared_ptr<VTItem>& item)> configureItemIconView;
};

// The defaults: what the panes ask of the application reaches the delegate the link points at (verification,
// the previous application and bringing it back, the security preferences; without one, verification other
// than none fails), the browser fill is not offered (VTMJoinPaneServicesToBridge joins it),
// the context's settings answer the stored policies, the item icons draw from the favicons and custom icons
// of the window layer with the context's first-letter setting, the rest is done here (the desktop's viewer,
// the password history sheet).
VTMPaneServices VTMDefaultPaneServices(std::shared_ptr<const ShellContext> context,
                                       std::shared_ptr<ShellDelegateLink> application = nullptr);

// Joins the login pane's "Fill to" to the browser bridge the function answers (null or none: nothing to fill):
// it is offered while the application the user came from is a connected browser that reported its page, and
// fills that page.
void VTMJoinPaneServicesToBridge(VTMPaneServices& services, std::function<std::shared_ptr<VTBrowserHelper>()> bridge);

// The policy of the item's level; when none is stored (or there are no services), one that asks for the
// master password and masks.
VTItemSecurityPolicy VTMPolicyForItem(const VTMPaneServices* services, const VTItem& item);
