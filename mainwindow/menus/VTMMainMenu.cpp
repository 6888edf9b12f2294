/*
 * Builds the application's menu bar and routes its commands, and also holds the copy commands for
 * a single login item. Each menu entry or shortcut ends in perform, which checks the command
 * against the present state and passes it to the item actions, the login pane, an import entry or
 * an export. An export runs as a chain of callbacks: master password, file chooser, exporter, then
 * finishExport on the main thread. The callbacks hold a weak lifetime token and stop once the menu
 * object has gone, because each of those steps can finish much later.
 */
#include "mainwindow/menus/VTMMainMenu.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

#include "importexport/VTStore+Export.h"
#include "kit/QNLogger.h"
#include "kitui/QNASpinner.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/FileUtil.h"
#include "mainwindow/panes/VTMPaneServices.h"
#include "shell/VTMWindowHelpers.h"
#include "vault/VTItemKinds.h"
#include "vault/VTOneTimePassword.h"
#include "vault/VTStore.h"

namespace {

constexpr const char* kModule = "VTMMainMenu";

// Counts 0 and 1 share the first wording: 1 gives "1 item" and 2 gives "2 items".
QString itemCountString(long count) {
  return count < 2 ? VTMMainMenu::tr("%1 item").arg(count) : VTMMainMenu::tr("%1 items").arg(count);
}

}  // namespace

// ---- The login pane's commands

VTMLoginItemCommands::VTMLoginItemCommands(std::shared_ptr<VTLoginItem> login, QWidget* window,
                                           std::shared_ptr<VTMPaneServices> panes, Verify verify, InputHelper inputHelper)
    : login_(std::move(login)), window_(window), verify_(std::move(verify)), inputHelper_(std::move(inputHelper)) {
  // Without a verifier from the caller, a default one is built from the pane services. It looks up
  // the method for the item at each call, so it follows the policy in force then, and it captures
  // panes by shared pointer, which keeps the services alive as long as the verifier. A null panes
  // is passed on as null.
  if (!verify_) {
    verify_ = [window = window_, panes = std::move(panes)](const VTItem& item, std::function<void(bool)> completion) {
      VTMVerify(panes ? panes->verify : nullptr, verificationMethodForItem(panes.get(), item), window,
                std::move(completion));
    };
  }
}

VTVerificationMethod VTMLoginItemCommands::verificationMethodForItem(const VTMPaneServices* panes, const VTItem& item) {
  return VTMPolicyForItem(panes, item).sensitiveFieldsVerification();
}

void VTMLoginItemCommands::verifyThen(std::function<void()> action) {
  if (!login_) return;
  // The action runs only on a passed check; a failed one drops it without a message from here.
  verify_(*login_, [action = std::move(action)](bool passed) {
    if (passed) action();
  });
}

void VTMLoginItemCommands::copyUsername() {
  if (login_) VTMCopyStringToPasteboard(QString::fromStdString(login_->username().value_or("")));
}

void VTMLoginItemCommands::copyPassword() {
  if (!login_) return;
  // Both callbacks share this one pointer, so the item that is verified is also the one whose
  // password is copied. The password is read in the second callback and not up front.
  auto login = login_;
  VTMCopyConcealedAfterVerification(
      [this, login](std::function<void(bool)> completion) { verify_(*login, std::move(completion)); },
      [login] { return std::optional<QString>(QString::fromStdString(login->password().value_or(""))); });
}

void VTMLoginItemCommands::copyOTPCode() {
  auto login = login_;
  // The code is computed after the check, so time spent on verification does not leave an outdated
  // one on the clipboard. The lambda can use login without a test because verifyThen returns early
  // when it is null. If no code can be made from the URL, the clipboard stays as it is.
  verifyThen([login] {
    if (auto code = VTOneTimePassword::otpCodeWithURL(login->otpURL()))
      VTMCopyStringToPasteboard(QString::fromStdString(*code));
  });
}

void VTMLoginItemCommands::showInputHelper() {
  if (!login_) return;
  if (inputHelper_)
    inputHelper_(login_);
  else
    QN_log(kModule, "No input helper installed");
}

// Tests only that a URL is present and not empty; whether it yields a code shows first in
// copyOTPCode.
bool VTMLoginItemCommands::canCopyOTPCode() { return login_ && login_->otpURL() && !login_->otpURL()->empty(); }

// ---- The menu

VTMMainMenu::VTMMainMenu(VTMMainMenuTarget& target, VTMItemContextMenu& itemActions, QObject* parent)
    : QObject(parent), target_(target), itemActions_(itemActions) {
  // The bar starts without a parent. Once a window takes it, the window owns it, and the
  // destructor here deletes it only if that never happened.
  menuBar_ = new QMenuBar();
  menuBar_->setObjectName(QStringLiteral("mainMenu"));
  menuBar_->setAccessibleName(tr("Main menu"));
  buildMenus();
}

VTMMainMenu::~VTMMainMenu() {
  // Ended first, so callbacks from a password prompt, file chooser or export still under way find
  // the token dead and do not touch this object.
  lifetime_.end();
  if (spinner_) spinner_->hide();
  // A menu bar no window took is ours.
  if (menuBar_ && !menuBar_->parent()) delete menuBar_.data();
}

void VTMMainMenu::setImportEntries(VTMImportEntries entries) { importEntries_ = std::move(entries); }

void VTMMainMenu::addHelpMenu(QMenu* helpMenu) {
  // The constructor has already added the other menus, so this one lands after them.
  if (helpMenu) menuBar_->addMenu(helpMenu);
}

QAction* VTMMainMenu::action(Command command) const {
  auto it = actions_.find(command);
  return it == actions_.end() ? nullptr : it->second.data();
}

QAction* VTMMainMenu::addCommand(QMenu* menu, Command command, const QString& title, const QKeySequence& shortcut,
                                 const QString& name) {
  QAction* action = menu->addAction(title);
  action->setObjectName(name);
  if (!shortcut.isEmpty()) action->setShortcut(shortcut);
  // The handler keeps the command, not the action, and goes through perform, so a click and a
  // shortcut take the same path.
  connect(action, &QAction::triggered, this, [this, command] { perform(command); });
  actions_[command] = action;
  return action;
}

void VTMMainMenu::buildMenus() {
  QMenu* file = menuBar_->addMenu(tr("&File"));
  file->setObjectName(QStringLiteral("fileMenu"));
  QMenu* import = file->addMenu(tr("&Import"));
  import->setObjectName(QStringLiteral("importMenu"));
  addCommand(import, Command::importFromOVDEC, tr("Orvalo Export Format…"), {}, QStringLiteral("importFromOVDEC"));
  addCommand(import, Command::importFrom1P, tr("1Password Interchange Format…"), {}, QStringLiteral("importFrom1P"));
  addCommand(import, Command::importFromCSV, tr("CSV File…"), {}, QStringLiteral("importFromCSV"));
  QMenu* exportMenu = file->addMenu(tr("&Export"));
  exportMenu->setObjectName(QStringLiteral("exportMenu"));
  addCommand(exportMenu, Command::exportToOVDEC, tr("Selected Items to Orvalo Export Format…"),
             QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E), QStringLiteral("exportToOVDEC"));
  addCommand(exportMenu, Command::exportToOVDECAll, tr("All Items to Orvalo Export Format…"), {},
             QStringLiteral("exportToOVDECAll"));
  exportMenu->addSeparator();
  addCommand(exportMenu, Command::exportToCSV, tr("Selected Items to CSV…"), {}, QStringLiteral("exportToCSV"));
  addCommand(exportMenu, Command::exportToSafariCSV, tr("Selected Logins to Safari CSV…"), {},
             QStringLiteral("exportToSafariCSV"));

  QMenu* edit = menuBar_->addMenu(tr("&Edit"));
  edit->setObjectName(QStringLiteral("editMenu"));
  addCommand(edit, Command::find, tr("Find"), QKeySequence::Find, QStringLiteral("find"));

  QMenu* item = menuBar_->addMenu(tr("I&tem"));
  item->setObjectName(QStringLiteral("itemMenu"));
  addCommand(item, Command::editItem, tr("Edit"), QKeySequence(Qt::CTRL | Qt::Key_E), QStringLiteral("editItem"));
  addCommand(item, Command::openInNewWindow, tr("Open in New Window"), QKeySequence(Qt::CTRL | Qt::Key_O),
             QStringLiteral("openInNewWindow"));
  addCommand(item, Command::duplicateItem, tr("Duplicate"), QKeySequence(Qt::CTRL | Qt::Key_D),
             QStringLiteral("duplicateItem"));
  item->addSeparator();
  addCommand(item, Command::favoriteAll, tr("Favorite"), {}, QStringLiteral("favoriteAll"));
  addCommand(item, Command::unfavoriteAll, tr("Unfavorite"), {}, QStringLiteral("unfavoriteAll"));
  addCommand(item, Command::archiveAll, tr("Archive"), {}, QStringLiteral("archiveAll"));
  addCommand(item, Command::unarchiveAll, tr("Unarchive"), {}, QStringLiteral("unarchiveAll"));
  // Plain Delete archives and can be taken back with Unarchive; removal for good needs
  // Shift+Delete and then a confirmation.
  addCommand(item, Command::deleteItem, tr("Move to Archive"), QKeySequence::Delete, QStringLiteral("delete"));
  addCommand(item, Command::deleteItemNow, tr("Delete Now…"), QKeySequence(Qt::SHIFT | Qt::Key_Delete),
             QStringLiteral("deleteItemNow"));
  item->addSeparator();
  addCommand(item, Command::copyUsername, tr("Copy Username"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U),
             QStringLiteral("copyUsername"));
  addCommand(item, Command::copyPassword, tr("Copy Password"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
             QStringLiteral("copyPassword"));
  addCommand(item, Command::copyOTPCode, tr("Copy One-Time Code"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T),
             QStringLiteral("copyOTPCode"));
  addCommand(item, Command::showInputHelper, tr("Input Helper"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_I),
             QStringLiteral("showInputHelper"));

  // The Import and Export submenus are listed too, since validateMenu handles only the entries
  // directly in the menu that opens. Removing the ampersand turns "I&tem" into "Item" for the
  // accessible name.
  for (QMenu* menu : {file, import, exportMenu, edit, item}) {
    menu->setAccessibleName(menu->title().remove(QLatin1Char('&')));
    // Shown enabled or not as the commands stand when the menu opens; a shortcut is checked when pressed.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { validateMenu(menu); });
    // Qt ignores the shortcut of a disabled action. Entries greyed out for one opening are
    // therefore enabled again on hiding, or their shortcuts would stay dead after the state
    // changes; perform does the real check.
    connect(menu, &QMenu::aboutToHide, this, [menu] {
      for (QAction* action : menu->actions()) action->setEnabled(true);
    });
  }
}

void VTMMainMenu::validateMenu(QMenu* menu) {
  for (auto& [command, action] : actions_)
    if (action && menu->actions().contains(action.data())) action->setEnabled(validate(command));
}

bool VTMMainMenu::validate(Command command) {
  auto store = target_.store();
  if (!store || store->state() != VTStoreStateUnlocked) return false;
  const bool hasSelection = !target_.selectedRows().empty();
  switch (command) {
    case Command::exportToOVDEC:
    case Command::exportToCSV:
    case Command::archiveAll:
    case Command::unarchiveAll:
    case Command::duplicateItem:
    case Command::deleteItem:
    case Command::deleteItemNow: return hasSelection && !target_.isEditing();
    case Command::editItem: return hasSelection;
    case Command::copyUsername:
    case Command::copyPassword:
    case Command::showInputHelper: return target_.loginPane() != nullptr;
    case Command::copyOTPCode: {
      VTMLoginPaneCommands* pane = target_.loginPane();
      return pane && pane->canCopyOTPCode();
    }
    // Imports, Find, exporting all items, the Safari export, opening and favouriting need only an
    // unlocked store. With nothing selected, the Safari export is refused later with an alert,
    // while opening and favouriting simply have no items to work on.
    default: return true;
  }
}

void VTMMainMenu::perform(Command command) {
  // Checked again because a shortcut arrives without a menu opening, when all entries are enabled.
  // A command that does not apply is dropped silently.
  if (!validate(command)) return;
  const std::vector<int> rows = target_.selectedRows();
  switch (command) {
    case Command::importFromOVDEC: importFromOVDEC(); break;
    case Command::importFrom1P: importFrom1P(); break;
    case Command::importFromCSV: importFromCSV(); break;
    case Command::exportToOVDEC: exportToOVDEC(); break;
    case Command::exportToOVDECAll: exportToOVDECAll(); break;
    case Command::exportToCSV: exportToCSV(); break;
    case Command::exportToSafariCSV: exportToSafariCSV(); break;
    case Command::find: target_.performFindPanelAction(); break;
    case Command::editItem: target_.editItem(); break;
    case Command::openInNewWindow: itemActions_.openInNewWindow(rows); break;
    case Command::duplicateItem: itemActions_.duplicateItem(rows); break;
    case Command::favoriteAll: itemActions_.favoriteAll(rows); break;
    case Command::unfavoriteAll: itemActions_.unfavoriteAll(rows); break;
    case Command::archiveAll: itemActions_.archiveAll(rows); break;
    case Command::unarchiveAll: itemActions_.unarchiveAll(rows); break;
    case Command::deleteItem: itemActions_.deleteItem(rows); break;
    case Command::deleteItemNow: itemActions_.deleteItemNow(rows); break;
    case Command::copyUsername: copyUsername(); break;
    case Command::copyPassword: copyPassword(); break;
    case Command::copyOTPCode: copyOTPCode(); break;
    case Command::showInputHelper: showInputHelper(); break;
  }
}

// ---- Imports: the shell's entries

void VTMMainMenu::importFromOVDEC() {
  // The entries are empty until setImportEntries is called, and calling an empty std::function
  // would throw, so each import tests its own first.
  if (importEntries_.importFromOVDEC)
    importEntries_.importFromOVDEC(target_.window());
  else
    QN_log(kModule, "No import entry installed for the own export format");
}

void VTMMainMenu::importFromCSV() {
  if (importEntries_.importFromCSV)
    importEntries_.importFromCSV(target_.window());
  else
    QN_log(kModule, "No import entry installed for CSV");
}

void VTMMainMenu::importFrom1P() {
  if (importEntries_.importFrom1P)
    importEntries_.importFrom1P(target_.window());
  else
    QN_log(kModule, "No import entry installed for 1PIF");
}

// ---- Exports

QNAFileChooserOptions VTMMainMenu::exportSavePanelWithType(const QString& extension, long count) {
  QNAFileChooserOptions options;
  options.mode = QNAFileChooserOptions::Mode::SaveFile;
  // The chooser's title carries the warning the save panel shows as its message.
  options.title = tr("Warning: The exported data file is unencrypted! Please deal with it cautiously.");
  // Three items with the extension "csv" give the name "3 items.csv" and the filter "*.csv".
  options.suggestedName = itemCountString(count) + QLatin1Char('.') + extension;
  options.nameFilters = {QStringLiteral("*.") + extension};
  return options;
}

std::vector<std::shared_ptr<VTItem>> VTMMainMenu::selectedItems() {
  std::vector<std::shared_ptr<VTItem>> items;
  // Rows without an item are dropped, so the result can be shorter than the selection.
  for (int row : target_.selectedRows())
    if (auto item = target_.itemAtRow(row)) items.push_back(std::move(item));
  return items;
}

namespace {
// The chosen path with the extension the chooser allows, added when the user left it out.
std::string withExtension(const std::string& path, const QString& extension) {
  // Only the text after the last dot counts, and its case matters: for "csv", "a.csv" stays,
  // "v1.2" becomes "v1.2.csv" and "a.CSV" becomes "a.CSV.csv".
  if (QFileInfo(QString::fromStdString(path)).suffix() == extension) return path;
  return path + "." + extension.toStdString();
}
}  // namespace

void VTMMainMenu::exportToOVDEC() { exportOwnFormat(false); }
void VTMMainMenu::exportToOVDECAll() { exportOwnFormat(true); }
void VTMMainMenu::exportToCSV() { exportCSV(false); }
void VTMMainMenu::exportToSafariCSV() { exportCSV(true); }

void VTMMainMenu::showExportSpinner() {
  // At most one spinner is kept, so one left from an earlier export is hidden before it is
  // replaced.
  if (spinner_) spinner_->hide();
  spinner_ = QNASpinner::showSpinnerForView(target_.window());
  spinner_->setText(tr("Exporting..."));
}

void VTMMainMenu::finishExport(const std::optional<orv::Error>& error, const std::optional<orv::Error>& warning) {
  // The spinner goes before any alert appears. An error takes precedence over a warning, and a
  // warning still counts as success: exportDidFinish is emitted in every case, with false only for
  // an error.
  if (spinner_) spinner_->hide();
  spinner_.reset();
  if (error)
    VTMShowError(target_.window(), *error);
  else if (warning)
    VTMShowAlertMessage(target_.window(), tr("Export Completed"), QString::fromStdString(warning->localizedDescription));
  Q_EMIT exportDidFinish(!error);
}

void VTMMainMenu::exportOwnFormat(bool all) {
  // The token is copied into each callback and tested before any member is used. It has to be
  // captured by value, since reading it through this would already need the object to exist.
  const auto alive = lifetime_.weak();
  target_.verifyMasterPassword([this, alive, all](bool verified) {
    if (!verified || !alive) return;
    auto store = target_.store();
    if (!store) return;
    // All items are taken right after the password was proved; the selection when the file is chosen.
    std::vector<std::shared_ptr<VTItem>> everything;
    if (all) everything = store->allItemsIncludedArchived();
    // For a selection this is only the count in the suggested file name; the items are read again
    // once a file is chosen, so the two can differ.
    const long count = all ? static_cast<long>(everything.size()) : static_cast<long>(target_.selectedRows().size());
    const QString extension = QString::fromLatin1(kVTExportFileExtension);
    QNAPresenters::fileChoosers().chooseFile(
        target_.window(), exportSavePanelWithType(extension, count),
        [this, alive, all, store, everything, extension](std::optional<std::string> chosen) {
          if (!chosen || !alive) return;
          auto items = all ? everything : selectedItems();
          const std::string path = withExtension(*chosen, extension);
          showExportSpinner();
          QN_log(kModule, "Exporting %zu items to the own format", items.size());
          exportItems(store, std::move(items), path, true,
                      [this, alive](const std::optional<orv::Error>& error, const std::optional<orv::Error>& warning) {
                        // The exporter completes on the store's queue.
                        orv::runOnMain(alive, [this, error, warning] { finishExport(error, warning); });
                      });
        });
  });
}

void VTMMainMenu::exportCSV(bool safari) {
  const auto alive = lifetime_.weak();
  target_.verifyMasterPassword([this, alive, safari](bool verified) {
    if (!verified || !alive) return;
    auto store = target_.store();
    if (!store) return;
    // Here the items are fixed before the chooser opens, so the checks below hold for exactly the
    // items that are exported, even if the selection changes meanwhile.
    auto items = selectedItems();
    if (safari) {
      // std::all_of accepts an empty list, so the extra test sends an empty selection to the alert
      // as well.
      const bool allLogins = !items.empty() && std::all_of(items.begin(), items.end(), [](const auto& item) {
        return item->itemClass().kind() == VTItemKind::Login;
      });
      if (!allLogins) {
        VTMShowAlertMessage(target_.window(), tr("You can only export login items to a Safari CSV file."));
        return;
      }
    } else {
      if (items.empty()) return;
      for (const auto& item : items) {
        // Classes are compared by address, which relies on items of one type sharing one class
        // object. They must agree because the exporter is given a single class, that of the first
        // item.
        if (&item->itemClass() != &items.front()->itemClass()) {
          VTMShowAlertMessage(target_.window(), tr("You can only export items in a same type to a CSV file."));
          return;
        }
      }
    }
    const QString extension = QStringLiteral("csv");
    QNAPresenters::fileChoosers().chooseFile(
        target_.window(), exportSavePanelWithType(extension, static_cast<long>(items.size())),
        [this, alive, safari, store, items, extension](std::optional<std::string> chosen) {
          if (!chosen || !alive) return;
          const std::string path = withExtension(*chosen, extension);
          showExportSpinner();
          // The bytes are written on the exporter's thread (the store's queue); a failure is shown on the window.
          auto write = [this, alive, path](const std::optional<orv::Error>& exportError,
                                           const std::optional<orv::Bytes>& data) {
            std::optional<orv::Error> error = exportError;
            // The data is unencrypted, so mode 0600 lets only the file's owner read and write it.
            // A failure to write takes the place of the missing export error and is reported the
            // same way.
            if (!error && data) error = orv::writeFileAtomically(path, *data, 0600).failure();
            if (error) QN_log(kModule, "The CSV export failed: %s", error->localizedDescription.c_str());
            // Only the report depends on the menu object: if that has gone, the file is still
            // written but no result is shown.
            orv::runOnMain(alive, [this, error] { finishExport(error); });
          };
          QN_log(kModule, "Exporting %zu items to CSV", items.size());
          if (safari)
            exportItems(store, items, std::move(write));
          else
            exportItems(store, items, items.front()->itemClass(), std::move(write));
        });
  });
}

// ---- The login pane's commands

void VTMMainMenu::copyUsername() {
  // The pane is asked for at the moment of use and may be null, in which case nothing happens. The
  // three commands below work the same way.
  if (VTMLoginPaneCommands* pane = target_.loginPane()) pane->copyUsername();
}
void VTMMainMenu::copyPassword() {
  if (VTMLoginPaneCommands* pane = target_.loginPane()) pane->copyPassword();
}
void VTMMainMenu::copyOTPCode() {
  if (VTMLoginPaneCommands* pane = target_.loginPane()) pane->copyOTPCode();
}
void VTMMainMenu::showInputHelper() {
  if (VTMLoginPaneCommands* pane = target_.loginPane()) pane->showInputHelper();
}
