#pragma once
// The vault window: a toolbar (search field, "+" with its menu of new items, settings) above a split view of
// three panes: the sidebar of categories and tags, the item list, and the detail container holding the pane
// of the selected item. One window serves the open vault; further ones show a backup archive or a vault
// folder read-only (backup windows).
//
// The window lays the lock cover over its content while its store is locked and hands over to the content
// after the unlock, then runs the checks that follow an unlock of the open vault (repair, the master-password
// reminder, the iCloud Drive notice). It switches the detail pane with the list's selection (through the
// discard question when the pane has unsaved changes), adds items, converts passwords into logins, shows the
// password generator, answers the item context menu and the menu bar, and remembers its frame and its pane
// widths (the open vault only).
//
// Main thread only. Answers from other queues (the master-password check, the repair) are moved to the main
// thread before they touch a view; blocks handed to the panes and the unlock view hold the window weakly.
#include <QPointer>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/window/VTMBaseWindowController.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Secret.h"
#include "shell/ShellContext.h"

class QKeyEvent;
class QLineEdit;
class QMenu;
class QSplitter;
class QToolButton;
class ShellDelegateLink;
class ShellProcess;
class VTDataManager;
enum class VTSyncChannel : std::int64_t;
class VTItem;
class VTPasswordItem;
class VTUnlocker;
struct VTMPaneServices;
class VTStore;
class VTItemDetailViewController;
class VTMItemContextMenu;
class VTMItemListController;
class VTMMainItemTableView;
class VTMMainMenu;
class VTMSearchField;
class VTMSidebarController;
class VTMSidebarView;
class VTMUnlockViewController;
class ZNMSheetModal;
enum class VTMCategory : std::int32_t;
enum class VTMSortType : std::int32_t;
namespace Ui {
class VTMainWindowController;
}

// What the window asks of the rest of the application. The composition root makes one set
// (VTMInstallApplicationWindows, from VTMDefaultMainWindowServices) and hands it to every vault and backup
// window; tests make theirs the same way and replace entries.
struct VTMMainWindowServices {
  // The settings, the notification centre, the recently-used list, the vault manager and the unlock service.
  std::shared_ptr<const ShellContext> context;
  // What the window's list and panes ask of the application.
  std::shared_ptr<VTMPaneServices> panes;
  // The open vault.
  std::function<std::shared_ptr<VTStore>()> currentStore;
  // Whether the open vault needs repairing, and the repair (its completion, with the error when nothing was
  // repaired, may come on any thread).
  std::function<bool()> dbNeedRepair;
  std::function<void(std::function<void(std::optional<orv::Error> error)> completion)> repair;
  // Checks a master password against the open vault (the completion may come on any thread).
  std::function<void(orv::SecretString password, std::function<void(bool valid)> completion)> verifyMasterPassword;
  // The application's master-password sheet on the window (the menu bar's commands that reveal secrets).
  std::function<void(QWidget* window, std::function<void(bool verified)> completion)> askMasterPassword;
  // Locks the open vault (its lock notification brings the cover).
  std::function<void()> lockMainStore;
  // Shows the preferences window on a tab ("sync", "security", ...; empty for the last one shown).
  std::function<void(const std::string& tab)> showPreferences;
  // Whether this computer can sync through the channel (it has the channel's syncer).
  std::function<bool(VTSyncChannel channel)> syncChannelAvailable;
  // Moves the open vault to another sync channel.
  std::function<void(VTSyncChannel channel)> changeSyncChannelTo;
  // Holds and shows a top-level window (released when it closes).
  std::function<void(QWidget* window)> showWindowController;
  // The page the previously active browser showed, for the generator's new item.
  std::function<std::optional<std::string>()> previousBrowserURL;
  // Remembers a password made by the generator (the save-login prompt offers it).
  std::function<void(const std::shared_ptr<VTItem>& item)> rememberGeneratedPassword;
  // Whether a browser extension's launch opened the application; clearing it.
  std::function<bool()> appLaunchedByExtension;
  std::function<void()> clearAppLaunchedByExtension;
  // Whether the include line for the SSH agent is in the user's ssh configuration, and writing it.
  std::function<bool()> isSSHIntegrationCompleted;
  std::function<bool()> performSSHIntegration;
  // A window of its own on one item (double click, "Open in New Window").
  std::function<void(const std::shared_ptr<VTItem>& item, const std::shared_ptr<VTStore>& store, bool backupViewMode)>
      openItemInNewWindow;
  // The backup list (the damaged-vault alert of the lock cover); unset: one that reaches no delegate.
  std::function<void()> showBackups;
  // The menu bar's import entries (unset: the import commands only log) and the application's Help menu
  // (unset or null: none).
  VTMImportEntries importEntries;
  std::function<QMenu*()> helpMenu;
  // The delegate's process service, with which the damaged-vault alert ends the process (unset or null: at
  // once).
  std::function<std::shared_ptr<ShellProcess>()> process;
  // Runs a block on the main thread later (after the current event).
  std::function<void(std::function<void()> block)> async;
};
// The defaults: the context's vault manager and unlock service and the delegate the link points at (without
// one, the entries that need it do nothing or answer no), with the panes' services given. "Open in New
// Window" shows its window through the set's showWindowController as it stands when called.
// The vault manager and the unlock service are taken when first used (the manager makes its syncers when it
// is made, which waits for the delegate's start-up).
std::shared_ptr<VTMMainWindowServices> VTMDefaultMainWindowServices(std::shared_ptr<const ShellContext> context,
                                                   std::shared_ptr<ShellDelegateLink> application,
                                                   std::shared_ptr<VTMPaneServices> panes);

// Category per item kind when an item is shown from outside the current list.
VTMCategory VTMCategoryForItem(const VTItem& item);

class VTMainWindowController : public VTMBaseWindowController {
  Q_OBJECT
 public:
  // The window on a store (the open vault, or a read-only backup store with backupViewMode); services: what
  // it asks of the application, with the context it works on.
  VTMainWindowController(std::shared_ptr<VTStore> store, std::shared_ptr<VTMMainWindowServices> services,
                         bool backupViewMode = false, QWidget* parent = nullptr);
  // A backup window on an "orvalobackup" archive (unzipped into a new temporary folder, removed when the
  // window goes) or on an "orvalodb" vault folder (read in place); null when it cannot be opened (an alert
  // tells why when the vault does not load).
  static VTMainWindowController* initWithOvbackup(const std::string& path,
                                                  std::shared_ptr<VTMMainWindowServices> services);
  ~VTMainWindowController() override;

  std::shared_ptr<VTStore> store() const override { return store_; }
  VTMMainWindowServices& services() const { return *services_; }
  // The services' settings, notification centre and vault manager.
  const ShellContext& context() const { return *services_->context; }

  // ---- Lock cover and unlock ----
  // The cover over the content. The window lets go of every record it holds: the list's, the pane's (an
  // editor with unsaved changes stays, with its record, for the unlock to ask about) and the menu's.
  void showUnlockViewAnimated(bool animated);
  // "VTDataManagerMainStoreLocked": the cover, when this window shows the open vault.
  void mainStoreLocked();
  // After the unlock: the sidebar and the list, then (open vault only) the first check that applies.
  void storeIsReady();
  // While locked with no item pane: makes the pane a login shows and its rows, hidden and empty, so the first
  // item shown after the unlock (most often a login) fills rows instead of making the pane and its rows.
  void prepareItemPane();
  // The frame the window takes after an unlock.
  QRect windowFrameAfterUnlock() const;
  bool isLocked() const;
  // The lock command: asks to discard an open edit (and does not lock), else locks the open vault, or locks
  // a backup window's store and closes the window.
  void lockStore();

  // ---- Checks after an unlock ----
  bool checkIfNeedRepairing();
  bool helpRememberMasterPasswordIfNecessary();
  void helpRememberMasterPassword();
  void showICloudDriveNotice();

  // ---- Focus, find, outside requests ----
  void chooseFirstResponder();
  void performFindPanelAction();
  void showItem(const std::shared_ptr<VTItem>& item) { selectItem(item); }
  void selectItem(const std::shared_ptr<VTItem>& item) { selectItem(item, false); }
  void selectItem(const std::shared_ptr<VTItem>& item, bool alwaysChangeCategory);
  // A search handed over by the application.
  void searchWithText(const QString& text);

  // ---- Selection and the detail pane ----
  // index: a list row, -1 (no pane) or a new-item tag (-100 ... -107). False when nothing was switched (the
  // discard question is up, or the index is a title row, the footer or out of range).
  bool switchSelectItemToIndex(int index, bool changeTableSelection);
  void changeDetailViewToIndex(int index);
  void removeDetailViewController();
  // The pane of the last selection, hidden while nothing is selected (a search without a match), or null.
  VTItemDetailViewController* hiddenDetailViewController() const;
  void selectNextItemWithPreviousSelectedRow(int row);
  void selectFirstItem();
  // The list's selection changed: the pane follows the selection on the next turn of the event loop.
  void tableViewSelectionDidChange(int row);
  // Delivers now what the shown pane posted as it took its record, so that it is drawn once, settled
  // (whichever path set it: the selection, a new item, the answer to the discard question).
  void settleDetailPane();
  // A double click on a row: the item in a window of its own.
  void doubleClick(int row);

  // ---- Adding, converting, generating ----
  // The "+" button: the read-only alert in a backup window, else its menu of new items.
  void addButtonClick();
  // A new-item entry.
  void addNew(VTMNewItemTag tag);
  void didAddItem(const std::shared_ptr<VTItem>& item);
  void convertPasswordToLogin(const std::shared_ptr<VTPasswordItem>& item);
  void generatePassword() { showGeneratePasswordModalWithPageURL(std::nullopt); }
  void showGeneratePasswordModalWithPageURL(const std::optional<std::string>& pageURL);

  // ---- Search field keys ----
  // Up and Down move the list's selection, Return runs the pane's return action; true when consumed.
  bool controlTextViewDoCommandBySelector(QKeyEvent* event);

  // ---- Widgets and members, for the application, tests, screenshots and benchmarks ----
  VTMSearchField* searchField() const;
  QSplitter* splitView() const;
  QWidget* toolbarView() const;
  QWidget* detailContainerView() const;
  QToolButton* addButton() const;
  QToolButton* settingsButton() const;
  QMenu* addNewMenu() const { return addNewMenu_; }
  QMenu* settingsMenu() const { return settingsMenu_; }
  VTMItemListController* listController() const { return list_; }
  VTMSidebarController* sidebarController() const { return sidebar_; }
  VTMMainItemTableView* tableView() const;
  VTItemDetailViewController* itemDetailViewController() const;
  VTMUnlockViewController* unlockerViewController() const;
  VTMItemContextMenu* itemContextMenu() const { return contextMenu_.get(); }
  VTMMainMenu* mainMenu() const { return mainMenu_.get(); }
  const std::shared_ptr<ZNMSheetModal>& passwordGeneratorModal() const { return passwordGeneratorModal_; }
  VTMCategory category() const;
  // The folder an archive was unzipped into (removed with the window), if any.
  const std::optional<std::string>& unzippedBackupPath() const { return unzippedBackupPath_; }
  // Repaints the list (after the appearance settings changed).
  void reloadVisibleCells();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Makes the pane of the class, hidden, in the detail area on this window's vault, as the window's pane.
  VTItemDetailViewController* installDetailViewController(const std::string& className);
  class Targets;
  void windowDidLoad();
  void buildToolbarMenus();
  void connectComponents();
  void applySplitLimits();
  void restoreSplitSizes();
  void saveSplitSizes();
  void recordWindowFrame();
  // Whether the window was maximised when its frame was last recorded; maximises it again if so.
  bool restoresMaximized() const;
  void restoreMaximizedState();
  void unlockAnimationWillStart();
  void unlockAnimationDidComplete();
  void categoryDidChange(VTMCategory category, const QString& selectedTag, VTMSortType sortType);
  void showSSHIntegrationSheet();
  void applyAppearance();
  std::shared_ptr<VTItem> detailItem() const;
  // Selects the pane's item's row again without switching (the discard question was cancelled).
  void restoreSelectionOfPaneItem();
  // Hands an add completion to the pane now shown.
  void setAddCompletionOnPane(std::function<void(const std::shared_ptr<VTItem>&)> completion);

  std::unique_ptr<Ui::VTMainWindowController> ui_;
  std::shared_ptr<VTStore> store_;
  std::shared_ptr<VTMMainWindowServices> services_;
  std::unique_ptr<Targets> targets_;
  VTMItemListController* list_ = nullptr;
  VTMSidebarController* sidebar_ = nullptr;
  std::unique_ptr<VTMItemContextMenu> contextMenu_;
  std::unique_ptr<VTMMainMenu> mainMenu_;
  QMenu* addNewMenu_ = nullptr;
  QMenu* settingsMenu_ = nullptr;
  QPointer<VTItemDetailViewController> itemDetailViewController_;
  // The pane put aside while the selection is empty: the next selection of its kind shows it again with its
  // rows instead of making a new pane. Dropped with the pane (a lock, another kind, the window closing).
  QPointer<VTItemDetailViewController> hiddenDetailViewController_;
  void hideDetailViewController();
  void dropHiddenDetailViewController();
  QPointer<VTMUnlockViewController> unlockerViewController_;
  std::shared_ptr<ZNMSheetModal> passwordGeneratorModal_;
  std::shared_ptr<ZNMSheetModal> repairSheet_;
  std::optional<std::string> unzippedBackupPath_;
  std::vector<std::shared_ptr<orv::NotificationCenter::Token>> observers_;
  bool discardQuestionShown_ = false;
  bool selectionSwitchPending_ = false;
  // An add completion waiting for the discard question (given to the new pane after "Discard").
  std::function<void(const std::shared_ptr<VTItem>&)> pendingAddCompletion_;
  bool unlockAnimating_ = false;
  bool observesFrame_ = false;
  orv::LifetimeToken lifetime_;
};
