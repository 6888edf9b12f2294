#pragma once
// The main menu of the vault window: the imports (handed to the application shell's import entries), the
// exports (master password first, then a save chooser that warns the file is unencrypted; the exporters run
// on the store's queue behind a spinner), the item actions of the context menu on the selected rows, the
// copy commands and the input helper of the shown login, and the rules that enable each command.
//
// The main window controller answers VTMMainMenuTarget and puts menuBar() on its window. Every command is
// checked when it is about to run, from the menu or by its shortcut, as the menus check it when they open;
// while the store is not unlocked every command is disabled. Main thread only.
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kitui/QNAPresenters.h"
#include "mainwindow/menus/VTMItemContextMenu.h"
#include "platform/dispatch/MainThread.h"
#include "platform/foundation/Error.h"
#include "vault/VTVerificationMethod.h"

class QAction;
class QMenu;
class QMenuBar;
class QNASpinner;
class VTLoginItem;
struct VTMPaneServices;

// The copy commands and the input helper of the login pane.
class VTMLoginPaneCommands {
 public:
  virtual ~VTMLoginPaneCommands() = default;
  virtual void copyUsername() = 0;
  virtual void copyPassword() = 0;
  virtual void copyOTPCode() = 0;
  virtual void showInputHelper() = 0;
  // Whether the login has a one-time password.
  virtual bool canCopyOTPCode() = 0;
};

// The login pane's commands over one login, for a pane that leaves them to this object: the user name is
// copied as plain text; the password (concealed) and the current one-time code (plain text) only after the
// verification the login's security level asks for.
class VTMLoginItemCommands : public VTMLoginPaneCommands {
 public:
  // Verifies the user for a sensitive field of the item; the completion gets true when the user passed.
  // Default: the verification method of the item's security level (verificationMethodForItem) run by the
  // panes' services on the window.
  using Verify = std::function<void(const VTItem& item, std::function<void(bool)> completion)>;
  // Opens the input helper window on the login (the application delegate's entry).
  using InputHelper = std::function<void(const std::shared_ptr<VTLoginItem>& login)>;

  // panes: the stored policies and the verification of the window's panes.
  VTMLoginItemCommands(std::shared_ptr<VTLoginItem> login, QWidget* window, std::shared_ptr<VTMPaneServices> panes,
                       Verify verify = {}, InputHelper inputHelper = {});
  void copyUsername() override;
  void copyPassword() override;
  void copyOTPCode() override;
  void showInputHelper() override;
  bool canCopyOTPCode() override;

  // The verification method of the item's security level (the master password when no policy is stored).
  static VTVerificationMethod verificationMethodForItem(const VTMPaneServices* panes, const VTItem& item);

 private:
  void verifyThen(std::function<void()> action);

  std::shared_ptr<VTLoginItem> login_;
  QPointer<QWidget> window_;
  Verify verify_;
  InputHelper inputHelper_;
};

// What the main window controller answers for the menu commands, besides the item actions.
class VTMMainMenuTarget : public VTMItemActionTarget {
 public:
  // The item pane's commands when the pane is exactly the login pane, else null.
  virtual VTMLoginPaneCommands* loginPane() = 0;
  // Asks for the master password on the window, asking again after a wrong one; false when the user gave up.
  virtual void verifyMasterPassword(std::function<void(bool verified)> completion) = 0;
  // Puts the focus in the search field.
  virtual void performFindPanelAction() = 0;
};

// The application shell's import entries, each given the window; installed once by the application.
struct VTMImportEntries {
  std::function<void(QWidget* window)> importFromOVDEC;
  std::function<void(QWidget* window)> importFrom1P;
  std::function<void(QWidget* window)> importFromCSV;
};

class VTMMainMenu : public QObject {
  Q_OBJECT
 public:
  enum class Command {
    importFromOVDEC,
    importFrom1P,
    importFromCSV,
    exportToOVDEC,
    exportToOVDECAll,
    exportToCSV,
    exportToSafariCSV,
    find,
    editItem,
    openInNewWindow,
    duplicateItem,
    favoriteAll,
    unfavoriteAll,
    archiveAll,
    unarchiveAll,
    deleteItem,
    deleteItemNow,
    copyUsername,
    copyPassword,
    copyOTPCode,
    showInputHelper,
  };

  // The item actions run through itemActions (the list's context menu), on the selected rows.
  VTMMainMenu(VTMMainMenuTarget& target, VTMItemContextMenu& itemActions, QObject* parent = nullptr);
  ~VTMMainMenu() override;

  // The menu bar (File, Edit, Item); the window takes it (QMainWindow::setMenuBar) or it is deleted with this.
  QMenuBar* menuBar() const { return menuBar_; }
  QAction* action(Command command) const;

  // validateMenuItem: whether the command may run now.
  bool validate(Command command);
  // Shows each command of the menu enabled or disabled as validate says (when a menu opens).
  void validateMenu(QMenu* menu);
  // Runs the command when validate allows it (what choosing it or its shortcut does).
  void perform(Command command);

  // ---- The commands ----
  void importFromOVDEC();
  void importFromCSV();
  void importFrom1P();
  void exportToOVDEC();
  void exportToOVDECAll();
  void exportToCSV();
  void exportToSafariCSV();
  void copyUsername();
  void copyPassword();
  void copyOTPCode();
  void showInputHelper();

  // The save chooser of every export: only the extension, the unencrypted-file warning, and the proposed
  // name "%ld item" / "%ld items" with the count.
  static QNAFileChooserOptions exportSavePanelWithType(const QString& extension, long count);
  // The shell's import entries; until set the import commands only log.
  void setImportEntries(VTMImportEntries entries);
  // The application's Help menu, last in the bar.
  void addHelpMenu(QMenu* helpMenu);

  // The spinner of a running export, or null.
  QNASpinner* exportSpinner() const { return spinner_.get(); }

 Q_SIGNALS:
  // An export ended: ok is false after an error (shown on the window) or when the CSV data could not be made
  // or written.
  void exportDidFinish(bool ok);

 private:
  void buildMenus();
  QAction* addCommand(QMenu* menu, Command command, const QString& title, const QKeySequence& shortcut,
                      const QString& name);
  std::vector<std::shared_ptr<VTItem>> selectedItems();
  void exportOwnFormat(bool all);
  void exportCSV(bool safari);
  void showExportSpinner();
  // The error alert for a failed export; a warning (the export was written with something left out) is
  // shown the same way, and the export counts as finished.
  void finishExport(const std::optional<orv::Error>& error, const std::optional<orv::Error>& warning = std::nullopt);

  VTMMainMenuTarget& target_;
  VTMItemContextMenu& itemActions_;
  QPointer<QMenuBar> menuBar_;
  std::map<Command, QPointer<QAction>> actions_;
  VTMImportEntries importEntries_;
  std::shared_ptr<QNASpinner> spinner_;
  orv::LifetimeToken lifetime_;
};
