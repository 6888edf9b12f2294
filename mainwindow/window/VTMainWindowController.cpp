/*
 * Runs the vault window, for the open vault or, read-only, for a backup. windowDidLoad builds the
 * sidebar, the list and the menus on one store, then either fills them (storeIsReady) or puts the
 * lock cover over them. A category chosen in the sidebar reaches the list through
 * categoryDidChange; a row selected there reaches the detail pane through switchSelectItemToIndex,
 * one turn of the event loop later, unless unsaved changes hold it back. Locking empties the
 * sidebar and the list, and the unlock starts again at storeIsReady. Frame and split sizes are
 * remembered for the main window, not for backups.
 */
#include "mainwindow/window/VTMainWindowController.h"
#include "kitui/QNASecretField.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "kit/QNDate.h"
#include "kit/QNLogger.h"
#include "kit/QNPublicSuffix.h"
#include "kit/QNStorageHelper.h"
#include "kitui/QNAPasswordSheet.h"
#include "kitui/QNAPresenters.h"
#include "kitui/QNASpinner.h"
#include "kitui/QNAViews.h"
#include "kitui/ZNMSheetModal.h"
#include "manager/VTDataManager.h"
#include "mainwindow/VTMColors.h"
#include "mainwindow/fields/VTMFieldButtons.h"
#include "mainwindow/generator/VTMPasswordGeneratorViewController.h"
#include "mainwindow/list/VTMItemListController.h"
#include "mainwindow/list/VTMMainItemTableView.h"
#include "mainwindow/menus/VTMItemContextMenu.h"
#include "mainwindow/menus/VTMMainMenu.h"
#include "mainwindow/panes/VTItemDetailViewController.h"
#include "mainwindow/panes/VTItemKindPanes.h"
#include "mainwindow/panes/VTMDetailPaneFactory.h"
#include "mainwindow/sidebar/VTMSidebarController.h"
#include "mainwindow/sidebar/VTMSidebarView.h"
#include "mainwindow/window/VTMSearchField.h"
#include "mainwindow/window/VTMWindowIcons.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/preferences/VTMPreferencesWindowController.h"
#include "shell/ShellDelegateLink.h"
#include "shell/VTMUnlockViewController.h"
#include "shell/VTMWindowHelpers.h"
#include "mainwindow/window/VTMItemStandaloneWindowController.h"
#include "shell/VTMSSHIntegrationWindow.h"
#include "sshagent/VTMSSHIntegration.h"
#include "ui_VTMainWindowController.h"
#include "vault/VTBackup.h"
#include "vault/VTItem.h"
#include "vault/VTItemDisplay.h"
#include "vault/VTItemKinds.h"
#include "vault/VTPersistentStoreDriverFilesystem.h"
#include "vault/VTStore.h"
#include "vault/VTUnlocker.h"
#include "vault/VTUserDefaults.h"

namespace {
constexpr const char* kModule = "VTMainWindowController";
// Key in the user defaults for the three pane widths that saveSplitSizes writes and
// restoreSplitSizes reads.
constexpr const char* kSplitAutosaveName = "MainSplitView";
// Beside the frame (which keeps its own text form): whether the window was maximised over that frame.
constexpr const char* kMaximizedAutosaveName = "MainWindowMaximized";
constexpr int kSidebarMinimumWidth = 160;
constexpr int kSidebarLargestMinimumWidth = 260;  // however large the font
constexpr int kListMinimumWidth = 220;
constexpr int kDetailMinimumWidth = 440;
constexpr int kSettlePasses = 6;  // a pane's rows, their stack, the scroll area, the pane, its container, the window
constexpr int kDefaultWidth = 1000;
constexpr int kDefaultHeight = 600;
constexpr double kReminderInterval = 2592000.0;  // 30 days

// A rectangle as text, the way the frame is stored: "{{x, y}, {w, h}}".
std::string rectString(const QRect& rect) {
  return QStringLiteral("{{%1, %2}, {%3, %4}}")
      .arg(rect.x())
      .arg(rect.y())
      .arg(rect.width())
      .arg(rect.height())
      .toStdString();
}

// Reads back what rectString wrote. Spaces and decimals are accepted and rounded, and x and y may
// be negative: "{{10.6, -20}, {1000, 600}}" gives 11, -20, 1000, 600. Text of another form, or a
// size that rounds to zero, gives no rectangle, and windowFrameAfterUnlock then falls back to its
// default.
std::optional<QRect> rectFromString(const std::string& text) {
  static const QRegularExpression pattern(
      QStringLiteral(R"(^\s*\{\s*\{\s*(-?[\d.]+)\s*,\s*(-?[\d.]+)\s*\}\s*,\s*\{\s*([\d.]+)\s*,\s*([\d.]+)\s*\}\s*\}\s*$)"));
  const auto match = pattern.match(QString::fromStdString(text));
  if (!match.hasMatch()) return std::nullopt;
  const QRect rect(qRound(match.captured(1).toDouble()), qRound(match.captured(2).toDouble()),
                   qRound(match.captured(3).toDouble()), qRound(match.captured(4).toDouble()));
  if (rect.width() <= 0 || rect.height() <= 0) return std::nullopt;
  return rect;
}

// A missing value or one of another type counts as no date, so that the master password reminder
// falls back to the day the store was created.
std::optional<orv::Date> dateOf(const orv::Value& value) {
  if (value.isDate()) return value.date();
  return std::nullopt;
}

// The title is the source text, marked for translation but not yet translated; buildToolbarMenus
// passes it through tr() when the menu is made.
struct NewItemEntry {
  VTMNewItemTag tag;
  const char* title;
};
// The order here is the order of the add menu. The context named in each entry has to stay the
// class name, because tr() looks the text up under it.
constexpr NewItemEntry kNewItemEntries[] = {
    {VTMNewItemTag::login, QT_TRANSLATE_NOOP("VTMainWindowController", "Login")},
    {VTMNewItemTag::password, QT_TRANSLATE_NOOP("VTMainWindowController", "Password")},
    {VTMNewItemTag::secureNote, QT_TRANSLATE_NOOP("VTMainWindowController", "Secure Note")},
    {VTMNewItemTag::bankCard, QT_TRANSLATE_NOOP("VTMainWindowController", "Credit Card")},
    {VTMNewItemTag::bankAccount, QT_TRANSLATE_NOOP("VTMainWindowController", "Bank Account")},
    {VTMNewItemTag::identification, QT_TRANSLATE_NOOP("VTMainWindowController", "Identification")},
    {VTMNewItemTag::softwareLicense, QT_TRANSLATE_NOOP("VTMainWindowController", "Software License")},
    {VTMNewItemTag::server, QT_TRANSLATE_NOOP("VTMainWindowController", "Server")},
};
}  // namespace

// ---- Services ----

std::shared_ptr<VTMMainWindowServices> VTMDefaultMainWindowServices(std::shared_ptr<const ShellContext> context,
                                                   std::shared_ptr<ShellDelegateLink> application,
                                                   std::shared_ptr<VTMPaneServices> panes) {
  auto made = std::make_shared<VTMMainWindowServices>();
  VTMMainWindowServices& services = *made;
  services.context = context;
  services.panes = panes;
  // The getters are copied, not their results, so each service asks for the manager or the
  // unlocker at the moment it is called. Without a context both are empty functions, and the
  // services built on them must then not be called.
  std::function<std::shared_ptr<VTDataManager>()> manager = context ? context->manager : nullptr;
  std::function<std::shared_ptr<VTUnlocker>()> unlocker = context ? context->unlocker : nullptr;
  services.currentStore = [manager] { return manager()->currentStore(); };
  services.dbNeedRepair = [manager] { return manager()->dbNeedRepair(); };
  services.repair = [manager](std::function<void(std::optional<orv::Error>)> completion) {
    manager()->repairWithCompletionHandler(
        [completion = std::move(completion)](const std::optional<orv::Error>& error) { completion(error); });
  };
  services.verifyMasterPassword = [unlocker](orv::SecretString password, std::function<void(bool)> completion) {
    unlocker()->verifyMasterPassword(std::move(password), std::move(completion));
  };
  // With no application to show the question, the answer is an immediate false, so that the caller
  // is not left waiting.
  services.askMasterPassword = [application](QWidget* window, std::function<void(bool)> completion) {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) {
      delegate->verifyMasterPasswordWithCompletionBlock(std::move(completion), window);
      return;
    }
    completion(false);
  };
  services.lockMainStore = [unlocker] { unlocker()->lockStore(); };
  services.showPreferences = [application](const std::string& tab) {
    ShellApplication* delegate = ShellApplicationOf(application.get());
    if (!delegate) return;
    delegate->showPreferencesWindow();
    // An empty tab name opens the window on whatever tab it has; the Preferences entry of the
    // settings menu uses that.
    if (!tab.empty()) delegate->switchPreferencesWindowTo(tab);
  };
  services.syncChannelAvailable = [manager](VTSyncChannel channel) {
    return manager()->syncerForChannel(channel) != nullptr;
  };
  // The move runs in the preferences, as when the user chooses the service there: the CloudKit zone first,
  // behind the "Moving Data" sheet.
  services.changeSyncChannelTo = [application](VTSyncChannel channel) {
    ShellApplication* delegate = ShellApplicationOf(application.get());
    if (!delegate) return;
    // The window is shown before it is asked for, and the move goes through its controller; a
    // preferences window of another type leaves the channel as it is.
    delegate->showPreferencesWindow();
    if (auto* preferences = qobject_cast<VTMPreferencesWindowController*>(delegate->preferencesWindow()))
      preferences->changeSyncChannelTo(channel);
  };
  services.showWindowController = [application](QWidget* window) {
    if (ShellApplication* delegate = ShellApplicationOf(application.get()))
      delegate->showWindowController(window);
    else
      window->show();
  };
  services.previousBrowserURL = [application]() -> std::optional<std::string> {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) return delegate->previousBrowserURL();
    return std::nullopt;
  };
  services.rememberGeneratedPassword = [application](const std::shared_ptr<VTItem>& item) {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->rememberGeneratedPassword(item);
  };
  services.appLaunchedByExtension = [application] {
    ShellApplication* delegate = ShellApplicationOf(application.get());
    return delegate && delegate->appLaunchedByExtension();
  };
  services.clearAppLaunchedByExtension = [application] {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) delegate->setAppLaunchedByExtension(false);
  };
  services.isSSHIntegrationCompleted = [] { return VTMSSHIntegration::isSSHIntegrationCompleted(); };
  services.performSSHIntegration = [] { return VTMSSHIntegration::performSSHIntegration(); };
  // The function below is stored inside the services themselves. Holding them strongly there would
  // be a cycle that keeps the object alive for good, so it takes a weak pointer and does nothing
  // once they are gone.
  std::weak_ptr<VTMMainWindowServices> weakServices = made;
  services.openItemInNewWindow = [weakServices](const std::shared_ptr<VTItem>& item,
                                                const std::shared_ptr<VTStore>& store, bool backupViewMode) {
    (void)store;  // the window acts on the record's own store
    auto owner = weakServices.lock();
    if (!owner) return;
    // Nobody here keeps the pointer: the window is made without a parent and deletes itself when
    // it is closed.
    auto* window = new VTMItemStandaloneWindowController(item, owner->panes);
    window->setBackupViewMode(backupViewMode);
    if (owner->showWindowController)
      owner->showWindowController(window);
    else
      window->show();
  };
  services.helpMenu = [application]() -> QMenu* {
    ShellApplication* delegate = ShellApplicationOf(application.get());
    return delegate ? delegate->helpMenu() : nullptr;
  };
  services.process = [application]() -> std::shared_ptr<ShellProcess> {
    if (ShellApplication* delegate = ShellApplicationOf(application.get())) return delegate->process();
    return nullptr;
  };
  services.async = [](std::function<void()> block) { orv::runOnMain(std::move(block)); };
  return made;
}

// Names the category in which selectItem can find the record when the present list does not have
// it. A kind without a category of its own goes to the list of all items.
VTMCategory VTMCategoryForItem(const VTItem& item) {
  switch (item.itemClass().kind()) {
    case VTItemKind::Login: return VTMCategory::logins;
    case VTItemKind::BankCard: return VTMCategory::creditCards;
    case VTItemKind::Identification: return VTMCategory::identifications;
    case VTItemKind::SecureNote: return VTMCategory::secureNotes;
    case VTItemKind::Password: return VTMCategory::passwords;
    case VTItemKind::SoftwareLicense: return VTMCategory::softwareLicenses;
    case VTItemKind::BankAccount: return VTMCategory::bankAccounts;
    case VTItemKind::Server: return VTMCategory::servers;
    default: return VTMCategory::allItems;
  }
}

// ---- The answers for the context menu and the menu bar ----

class VTMainWindowController::Targets : public VTMMainMenuTarget {
 public:
  // Keeps a plain reference, which holds because the window owns this object through targets_. The
  // answers are read from the window at each call, so the menus built on it follow the present
  // selection and pane.
  explicit Targets(VTMainWindowController& owner) : owner_(owner) {}
  std::shared_ptr<VTStore> store() override { return owner_.store(); }
  QWidget* window() override { return &owner_; }
  std::shared_ptr<VTItem> itemAtRow(int row) override { return owner_.list_->itemAtRow(row); }
  std::vector<int> selectedRows() override { return owner_.list_->selectedRows(); }
  VTMCategory category() override { return owner_.category(); }
  bool inReadonlyModeAndShowAlert() override { return owner_.inReadonlyModeAndShowAlert(); }
  bool isEditing() override {
    return owner_.itemDetailViewController_ && owner_.itemDetailViewController_->isEditing();
  }
  void editItem() override {
    if (owner_.itemDetailViewController_) owner_.itemDetailViewController_->editItem();
  }
  void openItemInNewWindow(const std::shared_ptr<VTItem>& item) override {
    if (item && owner_.services().openItemInNewWindow)
      owner_.services().openItemInNewWindow(item, owner_.store(), owner_.backupViewMode());
  }
  // Answers the commands for the login on show, or null when the pane is of another kind or holds
  // no login, as while a new one is being typed. The object stays owned here: the pointer is good
  // until another login is asked for or dropLoginCommands runs, so callers must not keep it.
  VTMLoginPaneCommands* loginPane() override {
    auto* pane = owner_.itemDetailViewController_.data();
    if (!pane || pane->objectName() != QStringLiteral("VTLoginItemDetailViewController")) return nullptr;
    auto login = std::dynamic_pointer_cast<VTLoginItem>(pane->item());
    if (!login) return nullptr;
    // One commands object serves repeated questions about the same record. The weak pointer tells
    // which record it was made for; if that one has gone, lock() gives null, which differs from
    // the login on show, and new commands are made.
    if (!loginCommands_ || loginCommandsItem_.lock() != login) {
      // The menu's input helper is the pane's: the same entry of the panes' services, on this window.
      std::shared_ptr<VTMPaneServices> panes = owner_.services().panes;
      QPointer<QWidget> window(&owner_);
      auto inputHelper = [panes, window](const std::shared_ptr<VTLoginItem>& item) {
        if (panes && panes->showInputHelper) panes->showInputHelper(item, window);
      };
      loginCommands_ = std::make_unique<VTMLoginItemCommands>(login, &owner_, panes, VTMLoginItemCommands::Verify{},
                                                              std::move(inputHelper));
      loginCommandsItem_ = login;
    }
    return loginCommands_.get();
  }
  void verifyMasterPassword(std::function<void(bool verified)> completion) override {
    if (!owner_.services().askMasterPassword) return completion(false);
    owner_.services().askMasterPassword(&owner_, std::move(completion));
  }
  void performFindPanelAction() override { owner_.performFindPanelAction(); }
  // Called as the lock cover comes up: the commands were made from a login record, and none is to
  // be held here while the vault is locked.
  void dropLoginCommands() {
    loginCommands_.reset();
    loginCommandsItem_.reset();
  }

 private:
  VTMainWindowController& owner_;
  std::unique_ptr<VTMLoginItemCommands> loginCommands_;
  std::weak_ptr<VTItem> loginCommandsItem_;
};

// ---- Construction ----

VTMainWindowController::VTMainWindowController(std::shared_ptr<VTStore> store,
                                               std::shared_ptr<VTMMainWindowServices> services, bool backupViewMode,
                                               QWidget* parent)
    : VTMBaseWindowController(parent),
      ui_(std::make_unique<Ui::VTMainWindowController>()),
      store_(std::move(store)),
      services_(services ? std::move(services) : std::make_shared<VTMMainWindowServices>()) {
  // A caller may leave the pane services out. The default is written into the shared services
  // object, so item windows opened through those services use the same one.
  if (!services_->panes) {
    services_->panes = std::make_shared<VTMPaneServices>();
    services_->panes->context = services_->context;
  }
  // Has to come before windowDidLoad, which reads the mode for the titles, the saved sizes, the
  // menu entries and the frame. targets_ must be there by then as well, since the menus are built
  // on it.
  setBackupViewMode(backupViewMode);
  ui_->setupUi(this);
  targets_ = std::make_unique<Targets>(*this);
  windowDidLoad();
}

namespace {

// Unpacks the archive on a thread of its own while the main thread goes on painting and answering (user
// input waits), a spinner over the active window: a large or hostile archive never freezes the program.
orv::Result<void> unzipBackupBehindSpinner(const std::string& path, const std::string& folder) {
  // Both locals are used by the worker through references, so the function must not return before
  // join().
  QEventLoop loop;
  std::optional<orv::Result<void>> result;
  std::thread worker([&loop, &result, path, folder] {
    result = VTBackup::unzipArchive(path, folder, false);
    // Queued, so that the quit waits in the main thread's event queue. A direct call from a worker
    // that finished before exec() had started would be lost, and the loop would then run on with
    // nothing to end it.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  std::shared_ptr<QNASpinner> spinner;
  if (QWidget* window = QApplication::activeWindow()) spinner = QNASpinner::showSpinnerForView(window);
  // Returns early only when the application is quitting; the worker is then waited for here.
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  // After the join the result has been written and no other thread touches it, which is what
  // allows it to be moved out below.
  worker.join();
  if (spinner) spinner->hide();
  return std::move(*result);
}

}  // namespace

// Opens a backup in a read-only window that the caller receives and shows; null means that nothing
// was opened. The suffix alone, in any case, decides the way: "Vault.OrvaloBackup" is an archive
// and is unpacked into a temporary folder first, while an orvalodb path is opened where it lies.
// An archive that cannot be unpacked is only logged; a store that cannot be loaded also brings an
// alert.
VTMainWindowController* VTMainWindowController::initWithOvbackup(const std::string& path,
                                                                 std::shared_ptr<VTMMainWindowServices> services) {
  const QString extension = QFileInfo(QString::fromStdString(path)).suffix().toLower();
  std::string basePath;
  std::optional<std::string> unzipped;
  if (extension == QStringLiteral("orvalobackup")) {
    // A fresh UUID for each opening keeps two windows on the same archive from sharing, and later
    // deleting, one folder.
    const std::string folder = QNStorageHelper::temporaryDirectoryPath() + "/" +
                               QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    QNStorageHelper::mkdirIfNecessary(folder);
    if (auto unpacked = unzipBackupBehindSpinner(path, folder); !unpacked.ok()) {
      QN_log(kModule, "Cannot unzip the backup: %s", unpacked.error().localizedDescription.c_str());
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return nullptr;
    }
    basePath = folder;
    unzipped = folder;
  } else if (extension == QStringLiteral("orvalodb")) {
    basePath = path;
  } else {
    return nullptr;
  }
  auto store = VTStore::initWithPersistentStore(VTPersistentStoreDriverFilesystem::initWithBasePath(basePath));
  if (auto loaded = store->loadDatabaseWithError(); !loaded) {
    // No controller exists yet whose destructor would remove the folder, so it is removed here.
    // For a backup opened in place there is nothing to remove.
    if (unzipped) {
      std::error_code ignored;
      std::filesystem::remove_all(*unzipped, ignored);
    }
    // The store's own wording ("The vault is damaged.", ...), a moment later, on no window.
    QTimer::singleShot(0, qApp, [message = QString::fromStdString(loaded.error().localizedDescription)] {
      QNAAlert alert;
      alert.style = QNAAlert::Style::Warning;
      alert.messageText = message;
      alert.buttonTitles = {VTMainWindowController::tr("OK")};
      QNAPresenters::alerts().presentAlert(nullptr, alert, [](int) {});
    });
    return nullptr;
  }
  // Set before the controller is made, so that its components start on a store that is already
  // read-only.
  store->setReadonly(true);
  auto* controller = new VTMainWindowController(store, std::move(services), true);
  // From here the window owns the folder. The store's files lie in it, so it stays until the
  // destructor.
  controller->unzippedBackupPath_ = unzipped;
  return controller;
}

// The lifetime ends first: callbacks that check it do nothing from then on. The generator sheet
// and both panes, the shown one and the one put aside, are told to let go while the window's
// members still exist. The unpacked folder of a backup goes last, and a failure to remove it is
// ignored.
VTMainWindowController::~VTMainWindowController() {
  QN_log(kModule, "Dealloc");
  lifetime_.end();
  observers_.clear();
  if (passwordGeneratorModal_) passwordGeneratorModal_->cleanup();
  if (itemDetailViewController_) itemDetailViewController_->invalidate();
  if (hiddenDetailViewController_) hiddenDetailViewController_->invalidate();
  if (unzippedBackupPath_) {
    QN_log(kModule, "Remove unzipped backup file");
    std::error_code ignored;
    std::filesystem::remove_all(*unzippedBackupPath_, ignored);
  }
}

// Puts the window together in an order its parts depend on: sidebar and list first, then the
// menus, then the connections between them, and only then the data. An unlocked store is filled at
// once; any other state brings the cover, whose handlers do the filling later. The data must
// follow connectComponents, because the list is filled through the sidebar's signal.
void VTMainWindowController::windowDidLoad() {
  QN_log(kModule, "windowDidLoad");
  setObjectName(backupViewMode() ? QStringLiteral("backupWindow") : QStringLiteral("mainWindow"));
  setWindowTitle(backupViewMode() ? tr("Orvalo Backup") : QStringLiteral("Orvalo"));

  // The components: the sidebar and the list on the store, placed in their panes.
  sidebar_ = new VTMSidebarController(store_, services_->context, nullptr, this);
  ui_->sidebarContainerView->layout()->addWidget(sidebar_->view());
  list_ = new VTMItemListController(store_, services_->panes, this);
  ui_->listContainerView->layout()->addWidget(list_->listPane());
  // installDetailViewController adds panes to this layout, so the container needs one before the
  // first selection.
  auto* detailLayout = new QVBoxLayout(ui_->detailContainerView);
  detailLayout->setContentsMargins(0, 0, 0, 0);
  detailLayout->setSpacing(0);

  // Extra width goes to the detail pane; the sidebar and the list keep theirs when the window
  // grows.
  ui_->splitView->setStretchFactor(0, 0);
  ui_->splitView->setStretchFactor(1, 0);
  ui_->splitView->setStretchFactor(2, 1);
  ui_->splitView->setSizes({200, 300, 500});
  applySplitLimits();
  if (!backupViewMode()) restoreSplitSizes();

  // The menu bar takes a reference to the context menu, which is therefore made first and has to
  // stay.
  contextMenu_ = std::make_unique<VTMItemContextMenu>(*targets_);
  mainMenu_ = std::make_unique<VTMMainMenu>(*targets_, *contextMenu_);
  mainMenu_->setImportEntries(services_->importEntries);
  if (services_->helpMenu) mainMenu_->addHelpMenu(services_->helpMenu());
  setMenuBar(mainMenu_->menuBar());

  buildToolbarMenus();
  connectComponents();

  // The open vault's lock brings the cover (on the main thread, as the vault manager posts it).
  const auto alive = lifetime_.weak();
  observers_.push_back(context().notifications().addObserver(
      kVTDataManagerMainStoreLockedNotification, {}, [this, alive](const orv::Notification&) {
        if (alive) mainStoreLocked();
      }));
  observers_.push_back(context().notifications().addObserver(
      kVTUserDefaultsAppearanceSettingsDidChanged, {}, [this, alive](const orv::Notification&) {
        // The repaint is handed to the main thread together with the alive token, because the
        // cells are widgets.
        orv::runOnMain(alive, [this] { reloadVisibleCells(); });
      }));

  ui_->contentView->installEventFilter(this);

  applyAppearance();
  ui_->detailContainerView->installEventFilter(this);
  // The lock cover is made when it is first needed.
  if (store_ && store_->state() == VTStoreStateUnlocked) {
    storeIsReady();
    // The normal frame is set before the window is maximised, so that leaving the maximised state
    // returns to this frame and not to the size from the interface file.
    setGeometry(windowFrameAfterUnlock());
    restoreMaximizedState();
  } else {
    showUnlockViewAnimated(false);
  }
  // Set last: the moves and resizes made while the window was being built must not be written over
  // the remembered frame. Backup windows leave it false and record nothing.
  observesFrame_ = !backupViewMode();
}

void VTMainWindowController::buildToolbarMenus() {
  ui_->addButton->setPopupMode(QToolButton::DelayedPopup);
  addNewMenu_ = new QMenu(this);
  addNewMenu_->setObjectName(QStringLiteral("addNewMenu"));
  for (const NewItemEntry& entry : kNewItemEntries) {
    QAction* action = addNewMenu_->addAction(tr(entry.title));
    action->setData(static_cast<int>(entry.tag));
    // New item tags are negative, which is how switchSelectItemToIndex tells them from rows; the
    // minus keeps the sign out of the object name.
    action->setObjectName(QStringLiteral("addNew%1").arg(-static_cast<int>(entry.tag)));
    connect(action, &QAction::triggered, this, [this, tag = entry.tag] { addNew(tag); });
  }
  connect(ui_->addButton, &QToolButton::clicked, this, [this] { addButtonClick(); });

  settingsMenu_ = new QMenu(this);
  settingsMenu_->setObjectName(QStringLiteral("settingsMenu"));
  QAction* generate = settingsMenu_->addAction(tr("Generate Password…"), this, [this] { generatePassword(); });
  generate->setObjectName(QStringLiteral("generatePasswordAction"));
  QAction* preferences = settingsMenu_->addAction(tr("Preferences…"), this, [this] {
    services().showPreferences(std::string());
  });
  preferences->setObjectName(QStringLiteral("preferencesAction"));
  // A backup window has no way to the preferences from this menu; generating and locking stay
  // listed.
  preferences->setVisible(!backupViewMode());
  settingsMenu_->addSeparator();
  QAction* lock = settingsMenu_->addAction(tr("Lock"), this, [this] { lockStore(); });
  lock->setObjectName(QStringLiteral("lockAction"));
  ui_->settingsButton->setMenu(settingsMenu_);
  // Without this the button would get Qt's small arrow beside the icon, because it has a menu.
  ui_->settingsButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));

  // The window's own shortcuts: lock and new items. The menu's Lock is the one action behind Ctrl+L (added to
  // the window too, so the key works while the menu is closed); a second action with the same key would make
  // the key ambiguous and do nothing.
  lock->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  lock->setShortcutContext(Qt::WindowShortcut);
  addAction(lock);
  auto* newShortcut = new QAction(this);
  newShortcut->setShortcut(QKeySequence::New);
  newShortcut->setShortcutContext(Qt::WindowShortcut);
  connect(newShortcut, &QAction::triggered, this, [this] {
    // The shortcut belongs to the window and not to the menu bar, so disabling the menu bar at the
    // lock does not stop it; the check here does.
    if (!isLocked()) addButtonClick();
  });
  addAction(newShortcut);
}

void VTMainWindowController::connectComponents() {
  VTMSearchField* field = ui_->searchField;
  field->installEventFilter(this);
  // textEdited comes from the user's edits, not from setText() or clear() in code. Wherever this
  // class changes the field itself, it therefore has to tell the list too, as the calls of
  // setSearchText beside clear() do.
  connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { list_->searchFieldDidChange(text); });
  if (field->optionButton())
    connect(field->optionButton(), &QToolButton::clicked, this,
            [this] { list_->popUpSearchOptionMenu(ui_->searchField->optionButton()); });

  connect(sidebar_, &VTMSidebarController::categoryDidChange, this,
          [this](VTMCategory category, const QString& tag, VTMSortType sortType) {
            categoryDidChange(category, tag, sortType);
          });
  sidebar_->setReadonlyCheck([this] { return inReadonlyModeAndShowAlert(); });
  sidebar_->setCategoryTitleLabel(list_->categoryTitleLabel());
  connect(list_, &VTMItemListController::changeCategoryRequested, this,
          [this](VTMCategory category) { sidebar_->changeCategory(category); });
  connect(list_, &VTMItemListController::verificationRequested, this,
          [this](VTVerificationMethod method, std::function<void(bool)> completion) {
            const auto& panes = services().panes;
            VTMVerify(panes ? panes->verify : nullptr, method, this, std::move(completion));
          });
  connect(list_, &VTMItemListController::selectionDidChange, this,
          [this](int row) { tableViewSelectionDidChange(row); });
  connect(list_, &VTMItemListController::removeDetailViewControllerRequested, this,
          [this] { removeDetailViewController(); });
  connect(list_, &VTMItemListController::rowDoubleClicked, this, [this](int row) { doubleClick(row); });
  // The list asks for the record on show through this function, so it needs no knowledge of the
  // panes.
  list_->setDetailItemProvider([this] { return detailItem(); });
  tableView()->setMenuHook([this](int row) -> QMenu* { return contextMenu_->tableViewMenuForRow(row); });
  // The list's search text follows the field when the list changes it itself (a search from outside).
  connect(list_, &VTMItemListController::rowsDidReload, this, [this] {
    // Compared first because setText() moves the cursor to the end: while the user types in the
    // middle of a word the texts are equal and the field is left alone. setText() does not emit
    // textEdited, so no new search starts from here.
    if (ui_->searchField->text() != list_->searchText()) ui_->searchField->setText(list_->searchText());
  });

  connect(ui_->splitView, &QSplitter::splitterMoved, this, [this] {
    applySplitLimits();
    if (!backupViewMode()) saveSplitSizes();
  });
}

// Receives each change of category, by the user or through changeCategory. All that decides the
// rows (category, tag, order, search text) is set before reloadData, so the list is filled once
// with the final state; the selection of the first item then leads on to the detail pane.
void VTMainWindowController::categoryDidChange(VTMCategory category, const QString& selectedTag,
                                               VTMSortType sortType) {
  list_->setCategory(category);
  list_->setSelectedTag(selectedTag.toStdString());
  list_->setEffectiveSortType(sortType);
  // A search that came from outside ends with the change of category, while one the user typed
  // stays and filters the new category too.
  if (list_->searchWithTextByUserCurrentActivity()) {
    list_->setSearchWithTextByUserCurrentActivity(false);
    ui_->searchField->clear();
    list_->setSearchText(QString());
  }
  // Only the sort choices that fit the category are offered.
  for (QAction* action : list_->sortMenu()->actions())
    if (auto sort = action->data().isValid() ? VTMSortTypeFromStored(action->data().toInt()) : std::nullopt)
      action->setVisible(VTMSidebarController::isSortChoiceVisible(*sort, category));
  list_->reloadSortMenuCheckState();
  list_->configureNoDataView();
  list_->reloadData();
  list_->selectFirstItem();
}

// ---- Lock cover and unlock ----

bool VTMainWindowController::isLocked() const { return unlockerViewController_ && unlockerViewController_->isVisible(); }

// Brings the cover up for a store that is not unlocked, at the start or after a lock. The cover is
// made anew for each lock, since unlockAnimationDidComplete lets it go. It is shown and raised
// before the content is hidden, so the content is covered at every moment. After that the sheet,
// rows, menu commands and panes that hold records are emptied or dropped, and the cover plays its
// own change to the locked state last.
void VTMainWindowController::showUnlockViewAnimated(bool animated) {
  if (!unlockerViewController_) {
    unlockerViewController_ = new VTMUnlockViewController(store_, services_->context, ui_->contentView);
    if (services_->showBackups) unlockerViewController_->setShowBackups(services_->showBackups);
    if (services_->process) unlockerViewController_->setProcess(services_->process());
    unlockerViewController_->setObjectName(QStringLiteral("unlockerViewController"));
    // The handlers hold a guarded pointer: after the unlock the cover is cut loose from the window
    // and deleted later, so it can outlast the window.
    QPointer<VTMainWindowController> self(this);
    unlockerViewController_->setUnlockAnimationWillStartHandler([self] {
      if (self) self->unlockAnimationWillStart();
    });
    unlockerViewController_->setUnlockedHandler([self] {
      if (self) self->storeIsReady();
    });
    unlockerViewController_->setUnlockAnimationDidCompleteHandler([self] {
      if (self) self->unlockAnimationDidComplete();
    });
    unlockerViewController_->setWindowFrameAfterUnlock(
        [self] { return self ? self->windowFrameAfterUnlock() : QRect(); });
  }
  // Whatever sheet is up over the content goes with it.
  if (passwordGeneratorModal_) {
    passwordGeneratorModal_->dismiss();
    passwordGeneratorModal_.reset();
  }
  unlockerViewController_->setGeometry(ui_->contentView->rect());
  unlockerViewController_->show();
  unlockerViewController_->raise();
  ui_->mainContentView->hide();
  // Hidden cells still read as shown over accessibility: the sidebar keeps no row under the cover.
  sidebar_->clearSidebar();
  // No record outlives the lock here (the unlock fills the list again).
  list_->dropRecords();
  targets_->dropLoginCommands();
  // A pane with unsaved changes is the exception: it stays, hidden with the main content under the
  // cover, and unlockAnimationDidComplete shows it again, so that a lock does not cost the user
  // what was typed.
  if (itemDetailViewController_ && !itemDetailViewController_->isContentChanged()) removeDetailViewController();
  dropHiddenDetailViewController();
  // The menus act on the selection and the pane. They come back in unlockAnimationWillStart and in
  // storeIsReady.
  menuBar()->setEnabled(false);
  unlockerViewController_->chooseFirstResponder();
  // The cover is a small square: a maximised window gives up that state while locked (it is remembered
  // and comes back with the unlock).
  if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
  unlockerViewController_->resetToLockedStateAnimated(animated);
}

// Three cases are passed over: a backup window, whose store is not the open vault; a window that
// is already covered; and a window on another store than the manager's current one. Without the
// second check a lock announced twice would run the whole change again.
void VTMainWindowController::mainStoreLocked() {
  if (backupViewMode() || isLocked()) return;
  const auto current = services().currentStore();
  if (!current || current != store_) return;
  showUnlockViewAnimated(true);
}

// The content is shown again while the cover still lies on top, so that there is something under
// it when it goes. Until the animation ends, unlockAnimating_ keeps the sizes the window passes
// through from being recorded as its frame and keeps applySplitLimits from setting a minimum
// width.
void VTMainWindowController::unlockAnimationWillStart() {
  unlockAnimating_ = true;
  ui_->mainContentView->show();
  menuBar()->setEnabled(true);
  if (unlockerViewController_) unlockerViewController_->raise();
}

// Ends the locked state. Order matters: the flag is cleared and the cover let go first, because
// applySplitLimits stops short of the window's minimum width while either still stands. The
// maximised state comes after that, on a window that already has its normal frame.
void VTMainWindowController::unlockAnimationDidComplete() {
  unlockAnimating_ = false;
  if (unlockerViewController_) {
    // Out of the window at once (it would move the window when the application becomes active again), and
    // deleted once its own animation has ended.
    VTMUnlockViewController* cover = unlockerViewController_;
    // The member is emptied before the cover is taken apart, so isLocked() is false from here on
    // and the next lock makes a new cover.
    unlockerViewController_ = nullptr;
    cover->hide();
    cover->setParent(nullptr);
    cover->deleteLater();
  }
  applySplitLimits();
  restoreMaximizedState();
  if (itemDetailViewController_) itemDetailViewController_->show();
  if (services().appLaunchedByExtension()) {
    // Cleared before closing, so that the next unlock leaves the window open.
    services().clearAppLaunchedByExtension();
    close();
  }
}

// The frame the window takes with the unlock, also asked for by the cover. The main window uses
// the stored one if it can be read. Otherwise 1000 by 600 is centred by the screen's size: on 1920
// by 1080 that is x 960 - 500 = 460 and y 540 - 300 = 240. With no screen at all the frame is
// centred on the origin, at -500, -300.
QRect VTMainWindowController::windowFrameAfterUnlock() const {
  if (!backupViewMode()) {
    if (const auto stored = context().defaults()->mainWindowFrame())
      if (const auto rect = rectFromString(*stored)) return *rect;
  }
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return QRect(-kDefaultWidth / 2, -kDefaultHeight / 2, kDefaultWidth, kDefaultHeight);
  const QRect frame = screen->geometry();
  return QRect(frame.width() / 2 - kDefaultWidth / 2, frame.height() / 2 - kDefaultHeight / 2, kDefaultWidth,
               kDefaultHeight);
}

// Fills the window from an unlocked store. It is reached from windowDidLoad when the store is open
// from the start, and otherwise from the cover's handler. The sidebar is loaded first, since the
// split limits need its titles and the category is chosen in it; the questions to the user come
// last, over a window that is already filled.
void VTMainWindowController::storeIsReady() {
  ui_->mainContentView->show();
  menuBar()->setEnabled(true);
  ui_->searchField->setFocus(Qt::OtherFocusReason);
  sidebar_->reloadSidebar();
  applySplitLimits();  // the sidebar's floor follows its categories' titles
  // Every unlock starts on Favorites. A change of category fills the list; on Favorites already, it is
  // filled here (once: a second fill would sort all the rows again).
  // A search typed before the lock is not carried into Favorites, where it would hide every favourite.
  bool filled = false;
  // The connection lives only across changeCategory and notes whether that call filled the list.
  // After the first unlock the category may be Favorites already; then no change is signalled,
  // filled stays false and the list is loaded below.
  const auto fill = connect(list_, &VTMItemListController::rowsDidReload, this, [&filled] { filled = true; });
  {
    // The text is emptied in the field and in the list, because clear() alone does not reach the
    // list.
    list_->setSearchWithTextByUserCurrentActivity(false);
    ui_->searchField->clear();
    list_->setSearchText(QString());
  }
  sidebar_->changeCategory(VTMCategory::favorites);
  // Has to go before the function returns: the connection writes to a local variable.
  disconnect(fill);
  if (!filled) list_->reloadData();
  // At most one question comes with an unlock. Repair goes before the password reminder, and that
  // before the sync notice; the first check that shows something ends the function, and the others
  // wait for a later unlock.
  if (backupViewMode()) return;
  if (checkIfNeedRepairing()) return;
  if (helpRememberMasterPasswordIfNecessary()) return;
  // The move off the iCloud Drive folder is offered only where CloudKit syncs: without its syncer the vault
  // would stop syncing without a word.
  if (VTSyncChannelFromStored(context().defaults()->syncChannel()) == VTSyncChannel::iCloudDrive &&
      services().syncChannelAvailable(VTSyncChannel::cloudKit))
    showICloudDriveNotice();
}

// An open editor comes first: the user is asked about discarding it, and this call does not lock.
// Without one, a backup locks its own store and closes, since it cannot be unlocked in place again
// from here. For the main window the cover is not shown in this function: the unlocker locks the
// vault, and the notification of that lock leads to mainStoreLocked. With the store already locked
// nothing happens, so Ctrl+L does no harm under the cover.
void VTMainWindowController::lockStore() {
  if (itemDetailViewController_ && itemDetailViewController_->isEditing()) {
    itemDetailViewController_->discardEditingByAsking();
    return;
  }
  if (!store_ || store_->state() != VTStoreStateUnlocked) return;
  if (!backupViewMode()) {
    services().lockMainStore();
    return;
  }
  store_->lock();
  close();
}

// ---- Checks after an unlock ----

bool VTMainWindowController::checkIfNeedRepairing() {
  // A true answer means that the question is on its way, not that the repair is done. The repair
  // starts from the alert's single button and ends in the completion below, while storeIsReady has
  // long returned.
  if (backupViewMode() || !services().dbNeedRepair()) return false;
  QNAAlert alert;
  alert.style = QNAAlert::Style::Warning;
  alert.messageText = tr("The vault might be damaged");
  alert.informativeText = tr(
      "Orvalo found some issues in your vault data files. Repair is required to continue.\nDon't worry. Orvalo "
      "backup your data periodically. If anything goes wrong, you can always retrieve your data from the backup "
      "archive.");
  alert.buttonTitles = {tr("Repair Now")};
  QPointer<VTMainWindowController> self(this);
  QNAPresenters::alerts().presentAlert(this, alert, [self](int) {
    if (!self) return;
    self->repairSheet_ = ZNMSheetModal::indeterminateProgressSheetModalWithTitle(
        tr("Repairing"), tr("Please wait until completed and do not close this window"), std::nullopt, nullptr);
    QNAPresenters::sheets().presentSheet(self, self->repairSheet_);
    self->services().repair([self](std::optional<orv::Error> error) {
      orv::runOnMain([self, error] {
        // The completion handles widgets, so it is moved to the main thread. By then the window
        // may have gone, or its sheet may have been taken away; either ends the matter here.
        if (!self || !self->repairSheet_) return;
        self->repairSheet_->dismiss();
        self->repairSheet_.reset();
        // Nothing was repaired (the vault stays marked): the next unlock asks again.
        if (error)
          VTMShowAlertMessage(self, tr("The vault could not be repaired."),
                              QString::fromStdString(error->localizedDescription));
      });
    });
  });
  return true;
}

// Asks once more than 30 days have passed since the master password was last entered, or since the
// store was created if no entry is recorded. 31 days are 2678400 seconds, more than 2592000, and
// bring the sheet; exactly 30 days do not. With neither date known nothing is asked, and a clock
// set back gives a negative span, which does not ask either.
bool VTMainWindowController::helpRememberMasterPasswordIfNecessary() {
  if (backupViewMode() || !store_ || store_->state() != VTStoreStateUnlocked) return false;
  auto defaults = context().defaults();
  if (defaults->disableMasterPasswordReminder()) return false;
  std::optional<orv::Date> reference = dateOf(defaults->lastTimeInputMasterPassword());
  if (!reference) reference = store_->storeCreatedDate();
  if (!reference) return false;
  const double elapsed = orv::Date::now().unixTime() - reference->unixTime();
  if (elapsed <= kReminderInterval) return false;
  QN_log(kModule, "Ask user to input master password now: %s",
         QN_dateAndTimeStringWithStyle(reference->timePoint(), 2).c_str());
  helpRememberMasterPassword();
  return true;
}

// Two functions go to the sheet: the first checks what was typed through the services, the second
// acts on the outcome. The date is stored for a right password alone, so after a skip the old date
// stands and the next unlock asks again.
void VTMainWindowController::helpRememberMasterPassword() {
  QPointer<VTMainWindowController> self(this);
  QNAPasswordSheetOptions options;
  options.title = tr("Do you remember your Master Password?");
  options.subtitle =
      tr("To prevent you from forgetting your Master Password, Orvalo will periodically ask you to verify your "
         "Master Password to refresh your memory.");
  options.confirmButtonTitle = tr("Verify");
  options.cancelButtonTitle = tr("Skip");
  options.fieldTitle = tr("Master Password");
  options.fieldName = QStringLiteral("reminderPasswordField");
  options.width = 600;
  options.wrongPasswordSubtitle = tr("Wrong master password. Please try again.");
  auto sheet = QNAMakePasswordSheet(
      options,
      [self](orv::SecretString password, std::function<void(bool)> answer) {
        if (!self) return answer(false);
        self->services().verifyMasterPassword(std::move(password), std::move(answer));
      },
      [self](bool verified) {
        // Only a right password is acted on (a refusal may come while the window itself goes).
        if (verified && self) self->context().defaults()->setLastTimeInputMasterPassword(orv::Value(orv::Date::now()));
      });
  sheet->addButtonWithTitle(tr("Already Forgot?"), [self](ZNMSheetModal& modal) {
    QNAAlert alert;
    alert.style = QNAAlert::Style::Warning;
    alert.messageText = tr("Forgot your Master Password?");
    alert.informativeText = tr(
        "There is no way to recover the Master Password for security reasons. Please copy and backup all the data "
        "that you still have access to. Then delete the vault files to reset Orvalo.");
    // The alert belongs over the sheet the user is looking at; the main window is its parent only
    // when the sheet has no content view.
    QWidget* parent = modal.contentView() ? modal.contentView()->window() : static_cast<QWidget*>(self.data());
    QNAPresenters::alerts().presentAlert(parent, alert, [](int) {});
    return false;
  });
  QNAPresenters::sheets().presentSheet(this, sheet);
  // The field takes the cursor after the sheet has been presented, so that the user can type
  // straight away.
  if (QLineEdit* field = sheet->textField()) field->setFocus(Qt::OtherFocusReason);
}

void VTMainWindowController::showICloudDriveNotice() {
  QNAAlert alert;
  alert.style = QNAAlert::Style::Informational;
  alert.messageText = tr("Orvalo needs to perform an iCloud Sync upgrade to improve the stability and performance.");
  alert.informativeText =
      tr("After the upgrade, every other device that uses this vault has to be set up again to sync through iCloud.");
  alert.buttonTitles = {tr("OK"), tr("Not Now")};
  // The services are captured by themselves and not through the window, because the move has no
  // need of it and can go on if the window is closed. Button 0 is OK; any other answer changes
  // nothing and the notice can come again.
  QNAPresenters::alerts().presentAlert(this, alert, [services = services_](int button) {
    if (button != 0) return;
    services->showPreferences("sync");
    services->changeSyncChannelTo(VTSyncChannel::cloudKit);
  });
}

// ---- Focus, find, outside requests ----

void VTMainWindowController::chooseFirstResponder() {
  // The search field is hidden under the cover, so the cover chooses its own field.
  if (isLocked()) {
    unlockerViewController_->chooseFirstResponder();
    return;
  }
  makeFirstResponder(ui_->searchField);
}

void VTMainWindowController::performFindPanelAction() {
  if (isLocked()) return;
  makeFirstResponder(ui_->searchField);
  // The old text is selected, so the next key typed replaces it and a cursor key keeps it.
  ui_->searchField->selectAll();
}

// Runs a search asked for from outside the window. With the store locked it is dropped, not kept
// for later. setText() does not reach the list by itself, so the list is told separately, through
// its own entry for such searches.
void VTMainWindowController::searchWithText(const QString& text) {
  if (!store_ || store_->state() != VTStoreStateUnlocked) return;
  ui_->searchField->setText(text);
  list_->searchWithTextByUserCurrentActivityText(text);
}

// Brings a record into view. If the present list has it and no change of category is asked for,
// its row is simply selected. Otherwise the search is cleared, since it could hide the record, and
// the window goes to the category of the record's kind: a server looked for while Favorites is
// shown moves the window to the servers. A record that is still not found there leaves the
// selection to the category change.
void VTMainWindowController::selectItem(const std::shared_ptr<VTItem>& item, bool alwaysChangeCategory) {
  if (!item) return;
  int row = list_->rowOfItem(*item);
  QN_log(kModule, "selectItem: %s, %ld", item->title().value_or(std::string()).c_str(), static_cast<long>(row));
  if (row < 0 || alwaysChangeCategory) {
    ui_->searchField->clear();
    list_->setSearchText(QString());
    sidebar_->changeCategory(VTMCategoryForItem(*item));
    // Loaded again in any case: when the category was already the right one, changeCategory need
    // not fill the list, and a record just added would be missing from its rows.
    list_->reloadData();
    row = list_->rowOfItem(*item);
    if (row < 0) return;
  }
  list_->selectRow(row);
}

// ---- Selection and the detail pane ----

std::shared_ptr<VTItem> VTMainWindowController::detailItem() const {
  return itemDetailViewController_ ? itemDetailViewController_->item() : nullptr;
}

// Undoes a move of the selection that the user took back by choosing Cancel: the pane kept its
// record, so the list returns to that row. If the record has no row now, or the pane is adding a
// new one and has no record, the selection stays as it is.
void VTMainWindowController::restoreSelectionOfPaneItem() {
  const auto item = detailItem();
  if (!item) return;
  const int row = list_->rowOfItem(*item);
  if (row >= 0 && row != list_->selectedRow()) list_->selectRow(row, false);
}

// The gate through which the pane changes. The index is a row (0 and up), -1 for nothing, or the
// tag of a new item (-100 and below); a row that is not an item, or -2 to -99, is refused. With
// unsaved changes it answers false at once, and the alert's Discard calls it again with the same
// index. True means that the pane has been changed, so callers may set a completion on it.
bool VTMainWindowController::switchSelectItemToIndex(int index, bool changeTableSelection) {
  if (itemDetailViewController_ && itemDetailViewController_->isContentChanged()) {
    // While one question is open, a further selection or command does not put a second one over
    // it.
    if (discardQuestionShown_) return false;
    discardQuestionShown_ = true;
    QNAAlert alert;
    alert.style = QNAAlert::Style::Warning;
    alert.messageText = tr("Are you sure you want to discard your changes?");
    alert.informativeText = tr("The modifications won't be saved.");
    alert.buttonTitles = {tr("Discard"), tr("Cancel")};
    alert.defaultButton = QNAAlert::kSafeDefault;
    QPointer<VTMainWindowController> self(this);
    QNAPresenters::alerts().presentAlert(this, alert, [self, index](int button) {
      if (!self) return;
      self->discardQuestionShown_ = false;
      if (button == 0) {
        if (self->itemDetailViewController_) self->itemDetailViewController_->discardEditing();
        // Taken out of the member before the second call, so that it cannot be picked up by a
        // later question. A moved-from std::function may still hold something, hence the explicit
        // null.
        auto pending = std::move(self->pendingAddCompletion_);
        self->pendingAddCompletion_ = nullptr;
        // The changes are gone by now, so this call passes the check above and the completion can
        // go onto the new pane. The list has to follow as well, so its selection is asked for too,
        // whatever the first caller wanted.
        if (self->switchSelectItemToIndex(index, true) && pending) self->setAddCompletionOnPane(std::move(pending));
        return;
      }
      self->pendingAddCompletion_ = nullptr;
      self->restoreSelectionOfPaneItem();
    });
    return false;
  }
  const auto& rows = list_->tableItems();
  const bool itemRow = index >= 0 && index < static_cast<int>(rows.size()) && rows[static_cast<std::size_t>(index)].isItem();
  if (!itemRow && index != -1 && index > -100) return false;
  changeDetailViewToIndex(index);
  settleDetailPane();
  if (!changeTableSelection) return true;
  // Cleared first in every case: for a new item or for -1 it stays that way, as no row stands for
  // the pane.
  list_->selectRow(-1, false);
  if (itemRow) list_->selectRow(index, false);
  return true;
}

// Chooses between keeping a pane and making one. Panes are compared by the class name kept as
// their object name: going from one login to another keeps the pane and only sets the item, while
// going from a login to a bank card takes the old pane away and builds another. A valid tag starts
// the pane in adding mode with no item. An index with neither tag nor record ends with no pane at
// all.
void VTMainWindowController::changeDetailViewToIndex(int index) {
  if (index == -1) {
    hideDetailViewController();
    return;
  }
  std::shared_ptr<VTItem> item;
  std::string className;
  if (auto tag = VTMNewItemTagFromIndex(index)) {
    className = VTMDetailPaneClassNameForNewItemTag(*tag);
  } else if (index > -100) {
    item = list_->itemAtRow(index);
    if (item) className = VTMDetailPaneClassNameForItem(item.get());
  }
  // A pane put aside by hideDetailViewController comes back only if nothing is shown and it is of
  // the wanted class; one of another class is dropped with the removal below.
  if (!itemDetailViewController_ && hiddenDetailViewController_ &&
      hiddenDetailViewController_->objectName().toStdString() == className) {
    itemDetailViewController_ = hiddenDetailViewController_;
    hiddenDetailViewController_ = nullptr;
  }
  if (!itemDetailViewController_ || itemDetailViewController_->objectName().toStdString() != className) {
    removeDetailViewController();
    if (className.empty() || !installDetailViewController(className)) return;
  }
  if (item) {
    // A pane not shown yet (new, or put aside) takes its item first: its rows are filled unseen, without
    // the work a shown widget does on every change (layout requests, the pointer's enter and leave), and
    // are laid out and drawn once as the pane shows.
    itemDetailViewController_->setItem(item);
    itemDetailViewController_->show();
  } else {
    itemDetailViewController_->show();
    itemDetailViewController_->startAdding();
  }
}

// Makes a pane, gives it the store and places it, hidden, in the container. It overwrites
// itemDetailViewController_ without looking at it, so the caller must have removed the former
// pane, as changeDetailViewToIndex does, or know that there is none. Null for a class name that
// has no pane, and the member is then left alone.
VTItemDetailViewController* VTMainWindowController::installDetailViewController(const std::string& className) {
  VTItemDetailViewController* pane = VTMMakeDetailPaneOfClass(className, services_->panes, ui_->detailContainerView);
  if (!pane) return nullptr;
  pane->hide();  // until its owner shows it (the layout would show it on the next turn of the loop)
  pane->setStore(store_);
  ui_->detailContainerView->layout()->addWidget(pane);
  itemDetailViewController_ = pane;
  return pane;
}

// Builds a login pane ahead of time while the cover is up, so that the first login shown after the
// unlock finds its pane made and its rows laid out. changeDetailViewToIndex recognises it by its
// class name; if the first record is of another kind, the pane is thrown away. The sample record
// is not added to the store. Without a cover, or with a pane already there, nothing is done.
void VTMainWindowController::prepareItemPane() {
  if (itemDetailViewController_ || !isLocked()) return;
  VTItemDetailViewController* pane =
      installDetailViewController(VTMDetailPaneClassNameForNewItemTag(VTMNewItemTag::login));
  if (!pane) return;
  // A row of each kind a login shows: text, masked, domains, notes and tags. No domain, so no icon is fetched.
  auto sample = std::make_shared<VTLoginItem>();
  sample->setTitle("Login");
  sample->setUsername("username");
  sample->setPassword("password");
  sample->setNotes("Notes");
  sample->setTags(std::vector<std::string>{"tag"});
  const QSize size = ui_->detailContainerView->size();
  // A container that has not been laid out has no size to measure the rows against; 600 by 600
  // stands in for it.
  pane->prepareRowsWithSample(sample, size.isEmpty() ? QSize(600, 600) : size);
}

namespace {
// Takes the pane out of the window and lets it go once the events that may still name it are handled.
void discardPane(QPointer<VTItemDetailViewController>& slot) {
  VTItemDetailViewController* pane = slot;
  // Emptied first, so that code reached from hide() or invalidate() already finds no pane in the
  // member.
  slot = nullptr;
  if (!pane) return;
  pane->hide();
  pane->invalidate();
  // Leaves the layout and the window at once, although the object itself lives until the event
  // loop deletes it.
  pane->setParent(nullptr);
  pane->deleteLater();
}
}  // namespace

// Leaves the window with no pane, neither shown nor put aside. changeDetailViewToIndex relies on
// that before it installs another.
void VTMainWindowController::removeDetailViewController() {
  dropHiddenDetailViewController();
  discardPane(itemDetailViewController_);
}

// Runs when the selection becomes empty, for example while a search has no result, and saves
// building the pane again when a row is selected next.
void VTMainWindowController::hideDetailViewController() {
  // An editor (even one with nothing typed) goes with its pane, as before; a pane that only shows an item
  // waits hidden for the next selection, which then sets its item as on any pane of its kind.
  if (!itemDetailViewController_ || itemDetailViewController_->isEditing() || !itemDetailViewController_->item()) {
    removeDetailViewController();
    return;
  }
  // One pane at most waits hidden; an older one is let go before its member is overwritten.
  dropHiddenDetailViewController();
  hiddenDetailViewController_ = itemDetailViewController_;
  itemDetailViewController_ = nullptr;
  hiddenDetailViewController_->hide();
  // Set again while hidden: whatever was revealed is masked again, as a pane that went would have left it
  // (hidden widgets can still be read over accessibility).
  hiddenDetailViewController_->setItem(hiddenDetailViewController_->item());
}

void VTMainWindowController::dropHiddenDetailViewController() { discardPane(hiddenDetailViewController_); }

void VTMainWindowController::selectNextItemWithPreviousSelectedRow(int row) {
  list_->selectNextItemWithPreviousSelectedRow(row);
}

void VTMainWindowController::selectFirstItem() { list_->selectFirstItem(); }

// Three changes of the selection within one turn give one switch, to the row selected when the
// timer fires. The row passed in is not used, as it may be out of date by then.
void VTMainWindowController::tableViewSelectionDidChange(int row) {
  (void)row;
  // The pane follows on the next turn of the event loop, once, for the selection then: a keystroke in the
  // search field shows the list's new rows at once, and quick typing fills the pane only for its last result.
  if (selectionSwitchPending_) return;
  selectionSwitchPending_ = true;
  QPointer<VTMainWindowController> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    // Cleared before the switch, so that a change of selection caused by the switch can ask for a
    // turn of its own.
    self->selectionSwitchPending_ = false;
    // The user's selection is already in the list, so only the pane has to follow. If unsaved
    // changes stop it, the alert's Cancel puts the selection back.
    self->switchSelectItemToIndex(self->list_->selectedRow(), false);
  });
}

void VTMainWindowController::settleDetailPane() {
  VTItemDetailViewController* pane = itemDetailViewController_;
  // A pane that is hidden is not drawn, so its events can wait for the loop as usual.
  if (!pane || !pane->isVisible()) return;
  // What a shown pane posts as it takes a record comes in the next turn of the event loop, after the window
  // is drawn: it would be drawn twice, first with its rows where the previous record had them. So its layout
  // requests (each pass those of one level further up) are delivered now, and then what its strips
  // scheduled once their rows moved (where the pointer now rests).
  for (int pass = 0; pass < kSettlePasses; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // The layout requests above were delivered to every receiver; the queued calls are delivered to
  // the strips alone, so that other objects' calls do not run in the middle of this change.
  for (auto* strip : pane->findChildren<VTMListCellViewSegmentedButton*>())
    QCoreApplication::sendPostedEvents(strip, QEvent::MetaCall);
}

// Opens a window only for an item on the row that is selected, so a double click on a heading, or
// on a row the selection has left again, does nothing.
void VTMainWindowController::doubleClick(int row) {
  auto item = list_->itemAtRow(row);
  if (!item || row != list_->selectedRow()) return;
  services().openItemInNewWindow(item, store_, backupViewMode());
}

// ---- Adding, converting, generating ----

void VTMainWindowController::addButtonClick() {
  // Refused before the menu opens, so a backup window does not offer kinds it cannot add. addNew
  // asks again, because the menu bar can lead there without this button.
  if (inReadonlyModeAndShowAlert()) return;
  addNewMenu_->popup(ui_->addButton->mapToGlobal(QPoint(0, ui_->addButton->height())));
}

void VTMainWindowController::setAddCompletionOnPane(std::function<void(const std::shared_ptr<VTItem>&)> completion) {
  if (itemDetailViewController_) itemDetailViewController_->setAddNewCompletionHandler(std::move(completion));
}

// Opens an empty editor of the chosen kind. The tag travels as an index through
// switchSelectItemToIndex. If that succeeds, the completion is set on the new pane; if a question
// about unsaved changes is open, it waits in pendingAddCompletion_ until Discard opens the editor
// or Cancel drops it. The completion gets the saved record, or null when the adding was given up.
void VTMainWindowController::addNew(VTMNewItemTag tag) {
  if (inReadonlyModeAndShowAlert()) return;
  QPointer<VTMainWindowController> self(this);
  auto completion = [self](const std::shared_ptr<VTItem>& item) {
    if (!self) return;
    if (item) {
      // didAddItem may replace the pane that is calling here, so it is handed to services().async,
      // and the window is looked at again when the block runs.
      self->services().async([self, item] {
        if (self) self->didAddItem(item);
      });
      return;
    }
    // Adding was given up, so the empty editor is hidden. A pane that has since taken a record is
    // left in view.
    if (self->itemDetailViewController_ && !self->itemDetailViewController_->item())
      self->itemDetailViewController_->hide();
  };
  if (switchSelectItemToIndex(static_cast<int>(tag), true))
    setAddCompletionOnPane(completion);
  else if (discardQuestionShown_)
    pendingAddCompletion_ = completion;
}

// Follows up a record that was just saved. The sidebar goes first, because its answer tells
// whether selectItem has to change the category even if the record already has a row. The rest
// concerns servers: the offer of the SSH integration is made unless the user has turned it off or
// the integration is in place.
void VTMainWindowController::didAddItem(const std::shared_ptr<VTItem>& item) {
  if (!item) return;
  const bool changed = sidebar_->reloadCategoryItemsIfNecessary();
  selectItem(item, changed);
  if (item->itemClass().kind() != VTItemKind::Server) return;
  if (context().defaults()->suppressSSHIntegrationMessage()) return;
  if (services().isSSHIntegrationCompleted()) return;
  showSSHIntegrationSheet();
}

void VTMainWindowController::showSSHIntegrationSheet() {
  VTMShowSSHIntegrationWindow(
      this, [this] { return services().performSSHIntegration(); }, nullptr,
      [defaults = services().context->defaults] { defaults()->setSuppressSSHIntegrationMessage(true); });
}

// Opens a login editor filled from the password record and ties the two together through the
// completion. The password is deleted only once a login has been saved, so giving up loses nothing
// and leads back to the password. The completion is set after the filling, on the pane that
// switchSelectItemToIndex has just made or reused.
void VTMainWindowController::convertPasswordToLogin(const std::shared_ptr<VTPasswordItem>& password) {
  if (!password || inReadonlyModeAndShowAlert()) return;
  if (!switchSelectItemToIndex(static_cast<int>(VTMNewItemTag::login), true)) return;
  auto* pane = qobject_cast<VTLoginItemDetailViewController*>(itemDetailViewController_.data());
  if (!pane) return;
  pane->configureEditingViewControllerWithPasswordItem(password);
  QPointer<VTMainWindowController> self(this);
  pane->setAddNewCompletionHandler([self, password](const std::shared_ptr<VTItem>& login) {
    if (!self) return;
    if (login) {
      self->store_->deleteItem(password);
      self->services().async([self, login] {
        if (self) self->didAddItem(login);
      });
      return;
    }
    self->selectItem(password);
  });
}

// Shows the generator over the window. passwordGeneratorModal_ doubles as the sign that a sheet is
// up, so a second request is ignored, and each way out of the sheet (saving, discarding,
// cancelling, closing the window, locking) has to reset it. The page's address, if given, serves
// to name the new record.
void VTMainWindowController::showGeneratePasswordModalWithPageURL(const std::optional<std::string>& pageURL) {
  if (isLocked() || passwordGeneratorModal_ || inReadonlyModeAndShowAlert()) return;
  auto* generator = new VTMPasswordGeneratorViewController(context().defaults());
  QPointer<VTMPasswordGeneratorViewController> guardedGenerator(generator);
  QPointer<VTMainWindowController> self(this);
  auto sheet = ZNMSheetModal::sheetModalWithTitle(
      // "&" would mark a mnemonic on the button.
      tr("Generate New Password"), QString(), generator, tr("Copy & Save").replace(QLatin1Char('&'), QStringLiteral("&&")),
      [self, guardedGenerator, pageURL](ZNMSheetModal&) {
        // The window or the generator can have gone while the sheet was closing; then there is no
        // value to take.
        if (!self || !guardedGenerator) return true;
        // The sheet is held until this block ends.
        auto keep = std::move(self->passwordGeneratorModal_);
        self->passwordGeneratorModal_.reset();
        const QString value = guardedGenerator->getValue();
        VTMCopyConcealedStringToPasteboard(value);
        auto item = std::make_shared<VTPasswordItem>();
        item->setPassword(value.toStdString());
        // The address given by the caller wins; the browser's last page is asked for only when
        // there is none. With neither, the record keeps the plain title and gets no URL field.
        std::optional<std::string> url = pageURL;
        if (!url) url = self->services().previousBrowserURL();
        std::string title = tr("Random Password").toStdString();
        if (url && !url->empty()) {
          std::optional<std::string> domain;
          if (const auto parsed = URLWithStringAllowsNumberSign(*url)) domain = registeredDomain(*parsed);
          if (domain && !domain->empty()) {
            const std::string name = VTTitleFromDomain(*domain);
            if (!name.empty()) title = tr("Random Password - %1").arg(QString::fromStdString(name)).toStdString();
          }
          // The whole address is kept, even when no registered domain could be read from it and
          // the title stays the plain one.
          item->setCustomFields(std::vector<VTItemCustomField>{VTItemCustomField(std::string("URL"), *url, false)});
        }
        item->setTitle(title);
        self->store_->addItem(item);
        self->services().rememberGeneratedPassword(item);
        self->services().async([self, item] {
          if (self) self->didAddItem(item);
        });
        return true;
      });
  // Nothing is stored or copied on this way out; resetting the member allows the generator to be
  // opened again.
  sheet->addButtonWithTitle(tr("Discard"), [self](ZNMSheetModal&) {
    if (self) self->passwordGeneratorModal_.reset();
    return true;
  });
  sheet->setCancelOperationBlock([self](ZNMSheetModal&) {
    if (self) self->passwordGeneratorModal_.reset();
    return true;
  });
  // Kept before the sheet is presented, so that the handlers above, a lock or a close find it from
  // the first moment.
  passwordGeneratorModal_ = sheet;
  QNAPresenters::sheets().presentSheet(this, sheet);
}

// ---- Keys ----

bool VTMainWindowController::controlTextViewDoCommandBySelector(QKeyEvent* event) {
  // Sends keys typed in the search field elsewhere; true means that the field does not see them.
  // Up and Down move through the list, while with Shift, Ctrl or Alt they stay with the field. The
  // keypad flag is let through, since some arrow keys carry it. Return goes to the pane's main
  // action and is swallowed even when there is no pane.
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
      if (event->modifiers() & ~Qt::KeypadModifier) return false;
      tableView()->keyDown(event);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (itemDetailViewController_) itemDetailViewController_->executeReturnAction();
      return true;
    default:
      return false;
  }
}

// Watches three widgets. Key presses of the search field are answered directly. A resize of the
// content view stretches the cover with it, as the cover is not in a layout. Geometry or layout
// events of the detail container renew the split limits. The last two are not consumed: the event
// goes on to the base class and its widget.
bool VTMainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->searchField && event->type() == QEvent::KeyPress)
    return controlTextViewDoCommandBySelector(static_cast<QKeyEvent*>(event));
  if (watched == ui_->contentView && event->type() == QEvent::Resize && unlockerViewController_)
    unlockerViewController_->setGeometry(ui_->contentView->rect());
  // A pane or editor that needs more room asks for it through its layout.
  if (watched == ui_->detailContainerView &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::LayoutRequest))
    applySplitLimits();
  return VTMBaseWindowController::eventFilter(watched, event);
}

// ---- Frame and split limits ----

void VTMainWindowController::recordWindowFrame() {
  // Writes the frame down only when it is one the user chose: not while the window is being built,
  // not the small square under the cover, not the sizes passed through during the unlock, and not
  // before the window is shown or while it is minimised. Backup windows leave the main window's
  // frame alone.
  if (!observesFrame_ || backupViewMode() || isLocked() || unlockAnimating_ || !isVisible()) return;
  if (isMinimized()) return;
  // A maximised window keeps the frame it had before (the one it returns to) and says it is maximised.
  const bool maximized = isMaximized() || isFullScreen();
  // geometry() leaves out the title bar, which matches the setGeometry() that restores it. A
  // window at 100, 80 measuring 1000 by 600 is stored as "{{100, 80}, {1000, 600}}".
  if (!maximized) context().defaults()->setMainWindowFrame(rectString(geometry()));
  orv::UserDefaults::standard()->setBool(kMaximizedAutosaveName, maximized);
}

bool VTMainWindowController::restoresMaximized() const {
  return !backupViewMode() && orv::UserDefaults::standard()->boolForKey(kMaximizedAutosaveName);
}

// Leaves a window that is already maximised alone; the other state flags are kept as they are.
void VTMainWindowController::restoreMaximizedState() {
  if (restoresMaximized() && !isMaximized()) setWindowState(windowState() | Qt::WindowMaximized);
}

void VTMainWindowController::moveEvent(QMoveEvent* event) {
  VTMBaseWindowController::moveEvent(event);
  recordWindowFrame();
}

void VTMainWindowController::resizeEvent(QResizeEvent* event) {
  VTMBaseWindowController::resizeEvent(event);
  recordWindowFrame();
}

// Sets the least width of each pane and from these the least width of the window. The sidebar
// needs what its category titles need, within 160 and 260: titles of 180 give 180, titles of 300
// give 260. It runs after a pane or the cover changes, on a drag of the dividers and on events of
// the detail container, so it has to give the same result when nothing has changed.
void VTMainWindowController::applySplitLimits() {
  QSplitter* split = ui_->splitView;
  if (split->count() < 3) return;
  // The sidebar never cuts a category's title ("Software Licenses" in a wide font); tags may be cut.
  const int sidebarMinimum = std::clamp(sidebar_ ? sidebar_->view()->widthFittingCategoryTitles() : 0,
                                        kSidebarMinimumWidth, kSidebarLargestMinimumWidth);
  // Set only when it differs, because a new minimum posts layout requests, and those of the detail
  // container lead back here.
  if (split->widget(0)->minimumWidth() != sidebarMinimum) split->widget(0)->setMinimumWidth(sidebarMinimum);
  split->widget(1)->setMinimumWidth(kListMinimumWidth);
  // The detail container is at least 440 wide, and wide enough for the pane or editor it shows.
  QWidget* detail = split->widget(2);
  const int detailMinimum = std::max(
      kDetailMinimumWidth, itemDetailViewController_ ? itemDetailViewController_->requiredWidth() : 0);
  if (detail->minimumWidth() != detailMinimum) detail->setMinimumWidth(detailMinimum);
  // The panes' own minimums are set by now, but a floor for the window would keep it from
  // shrinking to the cover's small size, so that waits until the unlock is complete.
  if (isLocked() || unlockAnimating_) return;
  // The window is never narrower than the detail container's left edge plus its minimum.
  const int detailX = detail->mapTo(this, QPoint(0, 0)).x();
  // The splitter itself moves the dividers to give a wider editor its room (it keeps every pane at its
  // minimum); the window's floor is the three minimums side by side.
  // (The margins around the split view count once the window is laid out; before that its widths mean
  // nothing.)
  const int margins = isVisible() && split->isVisible() ? std::clamp(width() - split->width(), 0, 40) : 0;
  // With panes of 160, 220 and 440, two handles of 1 pixel and no margins the floor is 822. An
  // editor that needs 600 raises it to 982. If the user has dragged the sidebar and the list to
  // 300 each, the detail container starts at 602 and the second term, 602 + 440 = 1042, decides.
  const int chrome = margins + 2 * split->handleWidth();
  const int minimumWidth =
      std::max(sidebarMinimum + kListMinimumWidth + detailMinimum + chrome, detailX + kDetailMinimumWidth);
  if (minimumWidth != this->minimumWidth()) setMinimumWidth(minimumWidth);
}

// Takes the saved widths only if exactly three integers are found. An entry of another type is
// skipped, which leaves two and so fails the count; the 200, 300 and 500 set by windowDidLoad then
// stay. Those have to be set before this call, not after it.
void VTMainWindowController::restoreSplitSizes() {
  const orv::Value saved = orv::UserDefaults::standard()->objectForKey(kSplitAutosaveName);
  if (!saved.isArray()) return;
  QList<int> sizes;
  for (const orv::Value& value : saved.array())
    if (value.isInteger()) sizes << static_cast<int>(value.toInt());
  if (sizes.size() == 3) ui_->splitView->setSizes(sizes);
}

// Stored from left to right in the splitter's own order, the order in which restoreSplitSizes
// hands them back.
void VTMainWindowController::saveSplitSizes() {
  orv::Array sizes;
  for (int size : ui_->splitView->sizes()) sizes.push_back(orv::Value(static_cast<std::int64_t>(size)));
  orv::UserDefaults::standard()->setObject(kSplitAutosaveName, orv::Value(std::move(sizes)));
}

// An open generator sheet is dismissed before the window closes, and its value is dropped without
// being saved.
void VTMainWindowController::closeEvent(QCloseEvent* event) {
  if (passwordGeneratorModal_) {
    passwordGeneratorModal_->dismiss();
    passwordGeneratorModal_.reset();
  }
  VTMBaseWindowController::closeEvent(event);
}

void VTMainWindowController::changeEvent(QEvent* event) {
  VTMBaseWindowController::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyAppearance();
  // Maximising is also recorded from here, since the change of state is what the stored flag
  // depends on; recordWindowFrame keeps the normal frame in that case.
  if (event->type() == QEvent::WindowStateChange) recordWindowFrame();
}

// The icons are finished pixmaps and the style sheet holds a literal colour, so neither follows
// the palette by itself; everything is made again at each change. HexArgb keeps the alpha of the
// separator colour, which the plain form of the name would lose.
void VTMainWindowController::applyAppearance() {
  const QColor iconColor = palette().color(QPalette::ButtonText);
  ui_->addButton->setIcon(VTMWindowIconImage(VTMWindowIcon::Add, iconColor));
  ui_->settingsButton->setIcon(VTMWindowIconImage(VTMWindowIcon::Menu, iconColor));
  auto* line = qobject_cast<QNALineView*>(ui_->toolbarLineView);
  if (line) {
    line->setLineColor(VTM_separatorColor(this));
    line->setLineWidth(1);
    line->update();
  }
  ui_->splitView->setStyleSheet(
      QStringLiteral("QSplitter::handle { background: %1; }").arg(VTM_separatorColor(this).name(QColor::HexArgb)));
}

// Only repaints the rows in view: the records are not read again, and selection and scroll
// position stay.
void VTMainWindowController::reloadVisibleCells() {
  if (auto* view = tableView()) view->viewport()->update();
}

// ---- Widgets and members ----

VTMSearchField* VTMainWindowController::searchField() const { return ui_->searchField; }
QSplitter* VTMainWindowController::splitView() const { return ui_->splitView; }
QWidget* VTMainWindowController::toolbarView() const { return ui_->toolbarView; }
QWidget* VTMainWindowController::detailContainerView() const { return ui_->detailContainerView; }
QToolButton* VTMainWindowController::addButton() const { return ui_->addButton; }
QToolButton* VTMainWindowController::settingsButton() const { return ui_->settingsButton; }
VTMMainItemTableView* VTMainWindowController::tableView() const { return list_ ? list_->tableView() : nullptr; }
// Answers even before windowDidLoad has made the list, as tableView() does with null.
VTMCategory VTMainWindowController::category() const { return list_ ? list_->category() : VTMCategory::group; }
VTItemDetailViewController* VTMainWindowController::hiddenDetailViewController() const {
  return hiddenDetailViewController_.data();
}

VTItemDetailViewController* VTMainWindowController::itemDetailViewController() const {
  return itemDetailViewController_.data();
}
VTMUnlockViewController* VTMainWindowController::unlockerViewController() const {
  return unlockerViewController_.data();
}
