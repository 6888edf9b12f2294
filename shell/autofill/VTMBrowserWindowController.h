#pragma once
// The fill picker: a floating chooser at the mouse that lists the logins of the page (or, while searching,
// all logins), ranked for the page and the typed user name, and answers the bridge with the chosen login,
// whether the one-time code may follow, and an override of the page's submitting. Arrows move the choice
// while the search field keeps the keyboard, Return chooses, Escape or a click in another application
// closes it without a choice; a row's context menu copies fields, opens the input helper or fills with the
// other options.
//
// Main thread only.
#include <QAbstractListModel>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "autofill/VTBrowserApplication.h"
#include "shell/ShellContext.h"
#include "shell/VTMWindowHelpers.h"
#include "shell/autofill/VTMAutofillViews.h"
#include "vault/VTVerificationMethod.h"

class QLabel;
class QMenu;
class QModelIndex;
class VTItem;
class VTLoginItem;
class VTStore;
namespace Ui {
class VTMBrowserWindowController;
}

// The rows: the logins in display order.
class VTMBrowserItemModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  void setItems(std::vector<std::shared_ptr<VTLoginItem>> items);
  const std::vector<std::shared_ptr<VTLoginItem>>& items() const { return items_; }
  int rowCount(const QModelIndex& parent) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<std::shared_ptr<VTLoginItem>> items_;
};

class VTMBrowserWindowController : public VTMWindowController {
  Q_OBJECT
 public:
  struct Services {
    // The stored policies, the auto-submit default and the recently-used list.
    std::shared_ptr<const ShellContext> context;
    std::function<std::shared_ptr<VTStore>()> currentStore;
    // Runs the verification a security policy asks for.
    VTMVerification verify;
    std::function<void(const std::shared_ptr<VTItem>& item)> showMainWindowWithItem;
    std::function<void(const std::shared_ptr<VTItem>& item)> showInputHelper;
    // The main window's password generator for the page; unset: no generator button.
    std::function<void(const std::string& pageURL)> generatePassword;
    // Hides the main window while the picker is up, so that only the picker shows.
    std::function<void()> orderOutMainWindow;
    // Shows again, once the picker has gone, the main window orderOutMainWindow hid.
    std::function<void()> orderInMainWindow;
    // The rows' painter.
    VTMAutofillViews views = VTMPlainAutofillViews();
  };

  // The category tags.
  static constexpr int kCategoryThisPage = 0;
  static constexpr int kCategoryAllLogins = 1;

  explicit VTMBrowserWindowController(Services services);
  ~VTMBrowserWindowController() override;

  void setDomains(const std::set<std::string>& domains) { domains_ = domains; }
  void setPageDomain(const std::optional<std::string>& pageDomain) { pageDomain_ = pageDomain; }
  void setExistingUsername(const std::optional<std::string>& username) { existingUsername_ = username; }
  void setPageURL(const std::string& pageURL) { pageURL_ = pageURL; }
  void setCompletionHandler(VTBrowserFillPicker::Completion completion) { completionHandler_ = std::move(completion); }

  // Builds the list and shows the window at the mouse.
  void showWindow();
  // Closes without a choice.
  void cancel();

  // ---- Actions (and tests) ----
  void reapplySearch();
  void categoryButton(int tag);
  void itemSelected(const std::shared_ptr<VTLoginItem>& login);
  void expandButtonClick(int row);
  // The context menu of a row (shown at the position when show is true).
  QMenu* contextMenuForRow(int row);
  int category() const;
  int preferredHeight() const;
  VTMBrowserItemModel* model() const { return model_; }
  QWidget* tableView() const;
  // The hint over an empty list (null before the list was first empty).
  QLabel* emptyHint() const { return emptyHint_; }
  QWidget* searchTextField() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void windowDidLoad();
  void choose(const std::shared_ptr<VTLoginItem>& login, bool markUsed);
  void moveSelection(int delta);
  void resizeForRows();
  void showEmptyHint();

  std::unique_ptr<Ui::VTMBrowserWindowController> ui_;
  Services services_;
  VTMBrowserItemModel* model_ = nullptr;
  std::set<std::string> domains_;
  std::optional<std::string> pageDomain_;
  std::optional<std::string> existingUsername_;
  std::string pageURL_;
  VTBrowserFillPicker::Completion completionHandler_;
  bool showed_ = false;
  bool shouldShowOTPHelper_ = true;
  std::optional<bool> submittingOverride_;
  bool wasActive_ = false;
  QLabel* emptyHint_ = nullptr;  // over the list while it has no rows
};

// The bridge's picker: makes the window when shown.
class VTMBrowserFillPicker : public VTBrowserFillPicker {
 public:
  explicit VTMBrowserFillPicker(VTMBrowserWindowController::Services services);
  ~VTMBrowserFillPicker() override;
  void setDomains(const std::set<std::string>& domains) override { domains_ = domains; }
  void setPageDomain(const std::optional<std::string>& pageDomain) override { pageDomain_ = pageDomain; }
  void setExistingUsername(const std::optional<std::string>& username) override { username_ = username; }
  void setPageURL(const std::string& pageURL) override { pageURL_ = pageURL; }
  void setCompletion(Completion completion) override { completion_ = std::move(completion); }
  void showWindow() override;
  void close() override;
  VTMBrowserWindowController* controller() const;

 private:
  VTMBrowserWindowController::Services services_;
  std::set<std::string> domains_;
  std::optional<std::string> pageDomain_;
  std::optional<std::string> username_;
  std::string pageURL_;
  Completion completion_;
  QPointer<VTMBrowserWindowController> controller_;
};
