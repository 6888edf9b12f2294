#pragma once
// The small floating window that offers to keep a login a browser extension saw being submitted: save it as
// a new login (title, user name, one of the page's domains), update one of the logins of the page's
// registered domain (its user name and/or password), or never ask again for one of the page's domains. After
// a save or an update it offers to merge with a password generated since the start that has the same
// password.
//
// Main thread only.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/ShellContext.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/autofill/VTMAutofillViews.h"

class VTItem;
class VTLoginItem;
class VTStore;
class QToolButton;
class VTMFloatingWindow;
namespace Ui {
class VTMNewLoginWindowController;
}

// Action-menu tags: 0 save as new, 10000 + i update existingItems[i], 20000 + i never ask for a domain.
inline constexpr int kVTMNewLoginUpdateTag = 10000;
inline constexpr int kVTMNewLoginDomainTag = 20000;

class VTMNewLoginWindowController : public VTMWindowController {
  Q_OBJECT
 public:
  // What the prompt needs of the application; the delegate fills it in the application.
  struct Services {
    // The domains never offered for saving are kept in its defaults.
    std::shared_ptr<const ShellContext> context;
    std::function<std::shared_ptr<VTStore>()> currentStore;
    // Passwords generated since the start (merge candidates); removing one after a merge.
    std::function<std::vector<std::shared_ptr<VTItem>>()> generatedPasswordItems;
    std::function<void(const std::shared_ptr<VTItem>&)> forgetGeneratedPasswordItem;
    // Shows the saved or updated login in the main window when that window is loaded.
    std::function<void(const std::shared_ptr<VTItem>&)> newItemDidCreatedByUserAction;
    // The item icon.
    VTMAutofillViews views = VTMPlainAutofillViews();
  };

  VTMNewLoginWindowController(Services services, std::optional<std::string> username, std::string password,
                              std::string url);
  ~VTMNewLoginWindowController() override;

  // NO when the URL has no registered domain, or a login of that domain has exactly this user name and
  // password.
  static bool shouldPromptNewLoginWindowForUsername(const std::shared_ptr<VTStore>& store,
                                                    const std::optional<std::string>& username,
                                                    const std::string& password, const std::string& url);

  // ---- For the window's actions (and tests) ----
  void typeButtonClicked(int index);
  void updatingOptionButtonClicked();
  void maskButtonClicked();
  void updatingMaskButtonClicked();
  void done();
  void cancelOperation();
  void configureUpdatingView();

  const std::vector<std::shared_ptr<VTLoginItem>>& existingItems() const { return existingItems_; }
  const std::shared_ptr<VTLoginItem>& editingItem() const { return editingItem_; }
  const std::vector<std::string>& possibleDomains() const { return possibleDomains_; }
  Ui::VTMNewLoginWindowController* ui() const { return ui_.get(); }
  int targetHeight() const { return targetHeight_; }

 private:
  void windowDidLoad();
  void showMaskState(QToolButton* button);
  void finish(const std::shared_ptr<VTItem>& saved);

  std::unique_ptr<Ui::VTMNewLoginWindowController> ui_;
  Services services_;
  std::optional<std::string> username_;
  std::string password_;
  std::string url_;
  std::string defaultTitle_;
  std::vector<std::shared_ptr<VTLoginItem>> existingItems_;
  std::shared_ptr<VTLoginItem> editingItem_;
  std::vector<std::string> possibleDomains_;
  QWidget* iconView_ = nullptr;
  int targetHeight_ = 285;
};
